// Graphviz dot text: identifiers come from outside (symbol names of any ELF, a C++
// operator's `"` or `\`), so every ID is quoted and escaped before it is written; an
// unescaped quote would end the ID early and let the rest of a name read as attributes.
#pragma once

#include <string>
#include <string_view>

namespace dot {

// `id` as a quoted dot ID: `\` and `"` escaped with a backslash, line breaks as `\n`/`\r`.
std::string quote(std::string_view id);
// The ID a quoted dot ID's text (between its quotes) stands for: `\\`, `\"`, `\n` and
// `\r` as `quote` writes them; a backslash before any other character stays.
std::string unquote(std::string_view body);

}  // namespace dot
