// The kind of node an input names, checked before the input is opened.
//
// Opening a named pipe for reading blocks until a writer comes (for ever, when none does),
// a device may never end and a socket cannot be opened at all: every input a program reads
// as a file must be a regular file, or a folder where a folder is asked for. The check
// follows links, as opening does.
#pragma once

#include <optional>
#include <string>

namespace support {

enum class InputKind { file, file_or_folder };

// What keeps `path` from being read as `kind`: "not a regular file" (a pipe, a device, a
// socket) or "a folder, not a file"; none when it may be read, and none when nothing can
// be examined there (the reader's own open then names the missing or unreadable file).
std::optional<std::string> input_kind_problem(const std::string& path, InputKind kind = InputKind::file);

}  // namespace support
