// The two entries of the stack depth analysis. Both run one pipeline over an assembly
// listing: same-named local functions given their keys in the headers, functions split
// and frames measured, call edges from the listing then from the call-graph dot file,
// local-function aliases applied, entries walked and judged, ambiguity warnings added.
//   - `analyze_hollenby` has the main analysis write the listing and the dot file of an
//     ELF into a temporary folder ("hollenby_" prefix) that is removed when it returns;
//   - `analyze_from_files` starts from a listing (and optionally a dot file and the ELF)
//     that already exist and writes nothing.
// The architecture is named as the rest of the toolkit names it (corvalent::
// architecture_from_name: "aarch64", "cortexm" or "armcortexm", "tricore"; exact and
// case-sensitive) and read once, at the entry. One outside the three is
// std::invalid_argument, as is a budget of 0 or less; both are raised before anything is
// read or created.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/process.h"
#include "core/options.h"
#include "stack/listing_frames.h"
#include "stack/report.h"

namespace hollenby {

// The architecture a name stands for; std::invalid_argument (unsupported_architecture_message)
// for none or one outside the three.
corvalent::Architecture resolve_architecture(const std::optional<std::string>& architecture);

nlohmann::ordered_json analyze_from_files(const std::string& asm_path, const std::optional<std::string>& architecture,
                                          const std::optional<std::string>& callgraph_dot_path = std::nullopt,
                                          const StackOptions& options = {}, const std::string& elf_path = "");

// `analysis` holds the options of the main analysis that writes the listing and the dot
// file; the entry sets its ELF, its outputs and its architecture.
nlohmann::ordered_json analyze_hollenby(const std::string& elf_path,
                                        const std::optional<std::string>& architecture = std::nullopt,
                                        const StackOptions& options = {},
                                        const corvalent::AnalyserOptions& analysis = {});

namespace detail {

// Runs the main analysis.
using ProcessRunner = std::function<void(const corvalent::ProcessOptions&)>;

// The entries with the frame measurement and the main analysis supplied by the caller.
nlohmann::ordered_json analyze_from_files(const std::string& asm_path, const std::optional<std::string>& architecture,
                                          const std::optional<std::string>& callgraph_dot_path,
                                          const StackOptions& options, const std::string& elf_path,
                                          const ListingMeasurer& measure);
nlohmann::ordered_json analyze_hollenby(const std::string& elf_path, const std::optional<std::string>& architecture,
                                        const StackOptions& options, const corvalent::AnalyserOptions& analysis,
                                        const ListingMeasurer& measure, const ProcessRunner& process);

}  // namespace detail

}  // namespace hollenby
