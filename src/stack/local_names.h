// Same-named file-local functions. Static functions of different translation units may
// share a name (a.c and b.c each define a static init); keyed by name alone they would
// collapse into one node. A local function has two names: its bare symbol name (init) and
// its key, the base name of its source file, "_" and the bare name (a.c_init), which is how
// the main analysis heads it in its listing and names it in its dot file. These operations
// keep twins apart and bridge the two namings:
//   - `ambiguous_locals`: the bare names that local functions of two or more places share,
//     with the number of places under each key (two units of one file name give keys that
//     the second tells apart with "#2", as the main analysis names them);
//   - `split_twin_headers`: listing headers that name two or more addresses are renamed to
//     the keys of the local functions there;
//   - `stb_local_aliases` / `apply_stb_local_aliases`: bare name -> key and folded copy's key
//     -> surviving copy's key, applied to frames, edges and indirect-call owners;
//   - `warn_ambiguous_entries`: an entry named by an ambiguous bare name is told so.
// In a Rust image none of the corrections for twins applies.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

#include "stack/depth.h"
#include "stack/elf_facts.h"

namespace hollenby {

using AmbiguityTable = tsl::ordered_map<std::string, tsl::ordered_map<std::string, int64_t>>;

AmbiguityTable ambiguous_locals(const LocalFunctions& functions);

// The listing with twin headers renamed, or `asm_text` unchanged. `symbols` null: read
// from `elf_path`. Without an ELF path nothing is rewritten.
std::string split_twin_headers(std::string asm_text, const std::string& elf_path,
                               const LocalFunctions* symbols = nullptr);

NameMap stb_local_aliases(const std::string& elf_path, const LocalFunctions* symbols = nullptr);

// Adds frames, edges and owners for each alias pair (never replacing an entry) and returns
// alias -> node. The owner step runs only when both owner structures are given.
NameMap apply_stb_local_aliases(const NameMap& aliases, FrameSizes& frame_sizes, CallGraph& call_graph,
                                const IndirectWarnings* all_indirect_warnings = nullptr,
                                NameMap* indirect_owner = nullptr);

// Puts a warning in front of the warnings of every entry of `output` named by an ambiguous
// bare name that has no frame of its own, and keeps the summary's count of entries with
// warnings in step.
void warn_ambiguous_entries(nlohmann::ordered_json& output, const LocalFunctions& symbols,
                            const FrameSizes& frame_sizes, const std::string& elf_path);

}  // namespace hollenby
