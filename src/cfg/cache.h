// The CFG cache: a recovered model, before any repair, kept in the toolkit's versioned
// cache container (support/utility_cache.h) so that a later run on the same ELF with the
// same options skips recovery.
//
// The header binds the file to the ELF's xxh128 digest and to a fingerprint of every
// option that changes the result (architecture, regions, resolvers on or off, timeout,
// generated-symbol flag, debug ELF digest, scope) and to the engine's version. The
// payload holds functions (with their local blocks in insertion order, transition nodes
// and edges in insertion order, call sites), the model's nodes, the regions and the
// resolved and unresolved jumps; instructions are not stored, the lifter decodes them
// again. Any mismatch, truncation or damage is a miss. A model cut short by a resolver
// deadline is never written, so a later run without a limit never reuses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfg/recovery.h"

namespace corvalent::cfg {

// Bumped whenever recovery changes what it finds.
inline constexpr std::string_view ENGINE_VERSION = "cfg-engine-3";

struct CacheOptions {
  Architecture arch = Architecture::AARCH64;
  std::vector<Region> regions;   // as given to recovery (empty: the defaults)
  std::string scope;             // the scope's names, joined
  bool resolve_indirect_jumps = true;
  int timeout_seconds = 0;
  bool use_gen_symbols = false;
  std::string debug_elf_digest;  // empty: no debug ELF
};

std::string options_fingerprint(const CacheOptions& options);

// Writes `cfg` for the ELF of digest `elf_digest`; false (nothing written) for a model
// cut short by a deadline. Throws std::runtime_error when the file cannot be written.
bool save_cfg(const Cfg& cfg, const std::string& path, const std::string& elf_digest,
              const CacheOptions& options);
// The model in `path` when the file matches digest, options and engine; null otherwise.
std::unique_ptr<Cfg> load_cfg(const std::string& path, const std::string& elf_digest,
                              const CacheOptions& options);

}  // namespace corvalent::cfg
