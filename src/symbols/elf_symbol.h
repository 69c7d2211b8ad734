// ELFSymbol: the one record that stands for a symbol of the analysed ELF everywhere.
//
// Besides the facts of its symbol-table entry (name, effective address, size, binding,
// type, visibility) a record carries names derived once at construction: `key` (decimal
// address, "_", name), `name_id` (the name qualified by its source file for locals, with
// Rust build hashes and codegen-unit parts removed for Rust programs) and the demangled and
// short names. The record kept at an address owns `aliases`, the other symbols at that
// address. Records are owned by the symbol manager (or by the result model for synthetic
// ones) and shared by pointer; since `name_id` can be rewritten, no unordered container is
// ever keyed by a record's value. A program has a record per symbol, most of them (a C
// program's global functions and objects) with no name but their own: the short, unique and
// demangled names are the name, the key is the address and the name, and the namespace is
// empty. Such a record holds its name and object file alone; the other names are kept beside
// them only where one of them differs.
//
// This header also holds the name operations that go with the record: version-suffix
// candidates of a name and the Rust name keys that survive rebuilds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "support/log.h"

namespace corvalent {

class ELFSymbol;
using ELFSymbolPtr = std::shared_ptr<ELFSymbol>;

// A symbol-table fact of a record as the table holds it: its STT_* type, STB_* binding or
// STV_* visibility value (core/elf_file.h). A synthetic stub-target symbol, which no table
// entry stands behind, has none. The ELF names ("STB_GLOBAL", ...) are made only where a
// record is written.
using SymbolFact = std::optional<uint8_t>;

class ELFSymbol {
 public:
  ELFSymbol(std::string name, std::string short_name, std::string demangled_name_no_args,
            uint64_t addr, uint64_t size, SymbolFact bind, SymbolFact sym_type,
            SymbolFact visibility, std::string associated_object, std::string namespace_,
            bool generated, bool is_import, bool is_rust);

  ELFSymbol(const ELFSymbol& o);
  ELFSymbol& operator=(const ELFSymbol& o);
  ELFSymbol(ELFSymbol&&) noexcept = default;
  ELFSymbol& operator=(ELFSymbol&&) noexcept = default;
  ~ELFSymbol();

  // A copy of every field value with an empty alias list.
  ELFSymbol copy_without_aliases() const;

  std::string _create_symbol_key() const;
  std::string _uniquify_name(const std::string& name, bool is_rust, bool keep_hash = false) const;
  // Renames all four name variants, or none when one of them lacks `old_substr`.
  void _replace_substr_in_names(std::string_view old_substr, std::string_view new_substr,
                                logging::Logger& logger);

  // Field-wise, `is_import` excluded, aliases compared element by element.
  bool operator==(const ELFSymbol& other) const;
  // Hash of "name_id addr size", taken from the current field values.
  std::size_t hash() const;

  // The binding's ELF name as written in the outputs ("STB_LOCAL", ...; "" for none).
  std::string bind_name() const;

  const std::string& name() const { return name_; }
  uint64_t addr() const { return addr_; }
  // Decimal address, "_", name, as made at construction: renames leave it.
  std::string key() const { return other_ ? other_->key : _create_symbol_key(); }
  uint64_t size() const { return size_; }
  const SymbolFact& bind() const { return bind_; }
  const SymbolFact& type() const { return type_; }
  const SymbolFact& visibility() const { return visibility_; }
  const std::string& short_name() const { return other_ ? other_->short_name : name_; }
  const std::string& associated_object() const { return associated_object_; }
  const std::string& namespace_() const { return other_ ? other_->namespace_name : no_name(); }
  bool generated() const { return generated_; }
  bool is_import() const { return is_import_; }
  const std::string& name_id() const { return other_ ? other_->name_id : name_; }
  const std::string& demangled_name() const { return other_ ? other_->demangled_name : name_; }
  const std::vector<ELFSymbolPtr>& aliases() const { return aliases_; }

  // The demangled forms of the name, where they were worked out after construction.
  void set_demangled_names(std::string demangled_name, std::string short_name, std::string namespace_);
  // The unique name as decided among several symbols (Rust build hashes kept or dropped).
  void set_name_id(std::string name_id);
  // Every name variant (name, unique, short and demangled name) becomes `name`.
  void rename(const std::string& name);
  // A placeholder that stands for an undefined symbol takes its name as unique and short name.
  void name_after_import(const std::string& import_name);

  void add_alias(ELFSymbolPtr alias) { aliases_.push_back(std::move(alias)); }
  void set_aliases(std::vector<ELFSymbolPtr> aliases) { aliases_ = std::move(aliases); }
  void clear_aliases() { aliases_.clear(); }

 private:
  // The names besides `name_`, held only where one of them is not the plain one.
  struct OtherNames {
    std::string key;
    std::string short_name;
    std::string namespace_name;
    std::string name_id;
    std::string demangled_name;
  };
  static const std::string& no_name();
  static std::string uniquify(const std::string& name, const std::string& associated_object, SymbolFact bind,
                              bool is_rust, bool keep_hash);
  OtherNames other_names() const;
  // Whether `key` is what _create_symbol_key() makes of the name as it is.
  bool is_key_of_name(std::string_view key) const;
  // Takes `names` as the record's other names, dropping them where all are the plain ones.
  void keep(OtherNames names);

  std::string name_;
  uint64_t addr_ = 0;
  uint64_t size_ = 0;
  SymbolFact bind_;
  SymbolFact type_;
  SymbolFact visibility_;
  bool generated_ = false;
  bool is_import_ = false;
  std::string associated_object_;
  std::vector<ELFSymbolPtr> aliases_;
  std::unique_ptr<OtherNames> other_;
};

// The name, then the name cut before its last "@", again and again, down to the first
// candidate without "@": "foo@@V1" gives "foo@@V1", "foo@", "foo".
std::vector<std::string> get_matching_symbol_names(std::string_view symbol_name);

// A legacy Rust name without its codegen-unit suffixes and, unless keep_hash, without its
// trailing hash component ("$17h...E" or "17h...E").
std::string normalize_rust_symbol(std::string_view symbol_name, bool keep_hash = false);

struct RustNameKeys {
  tsl::ordered_map<std::string, std::string> keys;  // name -> key
  tsl::ordered_set<std::string> colliding;          // stripped keys with several hashed forms
};

// Keys for a set of names: the hashed form where the stripped key collides or is in
// `also`, else the stripped key. `colliding` never holds keys that only `also` brought.
RustNameKeys disambiguate_rust_names(const std::vector<std::string>& names,
                                     const tsl::ordered_set<std::string>& also = {});

// Writes the keys of the members' unique names (decided together with `externs`) into
// their name_id; returns the colliding keys.
tsl::ordered_set<std::string> disambiguate_rust_name_ids(
    const std::vector<ELFSymbol*>& members, const tsl::ordered_set<std::string>& also = {},
    const tsl::ordered_set<std::string>& externs = {});

}  // namespace corvalent
