/*
 * Holds one ELF symbol with its name variants, and normalizes Rust names so that builds differing
 * only in hashes or codegen units can share an id. A symbol whose variants all equal its name
 * stores just that name; other_ is allocated once one of them differs. Each change of names
 * therefore takes a full set from other_names(), edits it and gives it back to keep(), which
 * decides whether storage is still needed. The free functions at the end work over groups of
 * names, keeping the hash where dropping it would merge different symbols.
 */
#include "symbols/elf_symbol.h"

#include <charconv>
#include <functional>

#include "core/constants.h"
#include "core/elf_file.h"

namespace corvalent {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Length of a codegen-unit suffix ("." [b] hex+ "-cgu." digit+) starting at i, or 0.
size_t cgu_match(std::string_view s, size_t i, bool with_b) {
  size_t n = s.size();
  if (i >= n || s[i] != '.') return 0;
  size_t j = i + 1;
  if (with_b) {
    if (j >= n || s[j] != 'b') return 0;
    ++j;
  }
  // With with_b, ".b12f-cgu.3" gives 11: the dot, the "b", three hexadecimal digits, "-cgu." and
  // one digit.
  size_t hex_start = j;
  while (j < n && is_lower_hex(s[j])) ++j;
  if (j == hex_start) return 0;
  // j is at most n, so substr cannot throw; a tail that is too short just compares unequal.
  if (s.substr(j, 5) != "-cgu.") return 0;
  j += 5;
  size_t digit_start = j;
  while (j < n && is_digit(s[j])) ++j;
  if (j == digit_start) return 0;
  return j - i;
}

// Drops each suffix wherever it stands, not only at the end: "foo.12ab-cgu.0.llvm" becomes
// "foo.llvm". It is a single pass, so text joined by a removal is not looked at again.
std::string remove_cgu(std::string_view s, bool with_b) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = cgu_match(s, i, with_b);
    if (len) {
      i += len;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// Removes the trailing hash component: digits+ "h" hex+ "E" at the end (or, as a regular
// expression's "$" allows, right before a final line feed), with a "$" before the digits
// when with_dollar.
std::string remove_hash(const std::string& s, bool with_dollar) {
  // "$" matches at the very end, or before a final line feed.
  size_t stop = (!s.empty() && s.back() == '\n') ? s.size() - 1 : s.size();
  // The scan runs backwards from the "E", and any part that is missing returns the name unchanged.
  // For "_ZN3foo17h01abE" it passes "01ab", then "h", then "17", and leaves "_ZN3foo".
  if (stop == 0 || s[stop - 1] != 'E') return s;
  size_t j = stop - 1;
  size_t hex_end = j;
  while (j > 0 && is_lower_hex(s[j - 1])) --j;
  // The "h" is not a hexadecimal digit, so it must sit right before the maximal run.
  if (j == hex_end || j == 0 || s[j - 1] != 'h') return s;
  size_t h = j - 1;
  size_t k = h;
  while (k > 0 && is_digit(s[k - 1])) --k;
  if (k == h) return s;
  if (with_dollar) {
    if (k == 0 || s[k - 1] != '$') return s;
    --k;
  }
  // The second piece is the final line feed when there was one, otherwise empty.
  return s.substr(0, k) + s.substr(stop);
}

}  // namespace

ELFSymbol::ELFSymbol(std::string name, std::string short_name,
                     std::string demangled_name_no_args, uint64_t addr, uint64_t size,
                     SymbolFact bind, SymbolFact sym_type, SymbolFact visibility,
                     std::string associated_object, std::string namespace_name, bool generated,
                     bool is_import, bool is_rust)
    : name_(std::move(name)),
      addr_(addr),
      size_(size),
      bind_(bind),
      type_(sym_type),
      visibility_(visibility),
      generated_(generated),
      is_import_(is_import),
      associated_object_(std::move(associated_object)) {
  // Reads the members rather than the parameters, since name and associated_object have been moved
  // from by now.
  std::string name_id = uniquify(name_, associated_object_, bind_, is_rust, false);
  if (short_name == name_ && name_id == name_ && demangled_name_no_args == name_ && namespace_name.empty())
    return;  // the plain names, its key that of its name
  other_ = std::make_unique<OtherNames>(OtherNames{_create_symbol_key(), std::move(short_name),
                                                   std::move(namespace_name), std::move(name_id),
                                                   std::move(demangled_name_no_args)});
}

// other_ is uniquely owned, so its contents are copied by hand and a null stays null. A field
// added to the class must be added to this list too, or copies lose it.
ELFSymbol::ELFSymbol(const ELFSymbol& o)
    : name_(o.name_),
      addr_(o.addr_),
      size_(o.size_),
      bind_(o.bind_),
      type_(o.type_),
      visibility_(o.visibility_),
      generated_(o.generated_),
      is_import_(o.is_import_),
      associated_object_(o.associated_object_),
      aliases_(o.aliases_),
      other_(o.other_ ? std::make_unique<OtherNames>(*o.other_) : nullptr) {}

ELFSymbol& ELFSymbol::operator=(const ELFSymbol& o) {
  // The copy is complete before anything here changes. The temporary must bind to a move
  // assignment; with this operator alone the line would call itself without end.
  if (this != &o) *this = ELFSymbol(o);
  return *this;
}

ELFSymbol::~ELFSymbol() = default;

const std::string& ELFSymbol::no_name() {
  static const std::string none;
  return none;
}

// When other_ is null, builds the set it stands for: every variant is the name, the namespace is
// empty and the key is made from the current name and address.
ELFSymbol::OtherNames ELFSymbol::other_names() const {
  if (other_) return *other_;
  return {_create_symbol_key(), name_, {}, name_, name_};
}

void ELFSymbol::keep(OtherNames names) {
  // Compares against name_, so a caller that changes the name must do so before calling keep().
  // The key counts as well: "foo" at address 4096 renamed to "bar" keeps its key with "foo", so
  // other_ stays allocated although all the other variants equal "bar".
  const bool plain = names.short_name == name_ && names.name_id == name_ && names.demangled_name == name_ &&
                     names.namespace_name.empty() && is_key_of_name(names.key);
  if (plain) other_.reset();
  else if (other_) *other_ = std::move(names);
  else other_ = std::make_unique<OtherNames>(std::move(names));
}

ELFSymbol ELFSymbol::copy_without_aliases() const {
  ELFSymbol copy = *this;
  copy.aliases_.clear();
  return copy;
}

void ELFSymbol::set_demangled_names(std::string demangled, std::string short_name,
                                    std::string namespace_name) {
  OtherNames names = other_names();
  names.demangled_name = std::move(demangled);
  names.short_name = std::move(short_name);
  names.namespace_name = std::move(namespace_name);
  keep(std::move(names));
}

void ELFSymbol::set_name_id(std::string name_id) {
  OtherNames names = other_names();
  names.name_id = std::move(name_id);
  keep(std::move(names));
}

// The set must be taken before name_ is assigned: with other_ null, the key is computed from name_
// at that moment and would otherwise follow the new name.
void ELFSymbol::rename(const std::string& name) {
  OtherNames names = other_names();  // the key stays that of the name before
  name_ = names.short_name = names.demangled_name = names.name_id = name;
  keep(std::move(names));
}

// The name itself, the demangled name and the key stay as they were.
void ELFSymbol::name_after_import(const std::string& import_name) {
  OtherNames names = other_names();
  names.name_id = names.short_name = import_name;
  keep(std::move(names));
}

// Tests the key without building it, so its cases must stay in step with _create_symbol_key():
// empty for no name, the bare name at address 0, otherwise decimal address, separator, name. The
// exact length is checked first; it makes the three parts cover the whole key and keeps substr in
// range.
bool ELFSymbol::is_key_of_name(std::string_view key) const {
  if (name_.empty() || addr_ == 0) return key == (name_.empty() ? std::string_view() : std::string_view(name_));
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, addr_).ptr;
  const std::string_view address(digits, static_cast<size_t>(end - digits));
  return key.size() == address.size() + SYMBOL_KEY_SEPARATOR.size() + name_.size() && key.starts_with(address) &&
         key.substr(address.size()).starts_with(SYMBOL_KEY_SEPARATOR) && key.ends_with(name_);
}

std::string ELFSymbol::_create_symbol_key() const {
  if (name_.empty()) return "";
  if (addr_ == 0) return name_;
  // The largest 64-bit address has 20 decimal digits, so to_chars cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, addr_).ptr;
  std::string key;
  key.reserve(static_cast<size_t>(end - digits) + SYMBOL_KEY_SEPARATOR.size() + name_.size());
  key.append(digits, end).append(SYMBOL_KEY_SEPARATOR).append(name_);
  return key;
}

std::string ELFSymbol::uniquify(const std::string& name, const std::string& associated_object, SymbolFact bind,
                                bool is_rust, bool keep_hash) {
  std::string result = name;
  // Only local symbols get the prefix, as equal local names may occur in several objects: "foo"
  // from "a.o" becomes "a.o_foo". It is added before normalizing, so a codegen-unit suffix inside
  // the object name is removed as well.
  if (!associated_object.empty() && bind == elf::STB_LOCAL) result = associated_object + "_" + result;
  if (is_rust) result = normalize_rust_symbol(result, keep_hash);
  return result;
}

std::string ELFSymbol::_uniquify_name(const std::string& name, bool is_rust,
                                      bool keep_hash) const {
  return uniquify(name, associated_object(), bind_, is_rust, keep_hash);
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving pos forward, so the loop would not
  // end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // Continues behind the match in the source text, so a replacement that contains the pattern is
    // not replaced again.
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}
}  // namespace

void ELFSymbol::_replace_substr_in_names(std::string_view old_substr, std::string_view new_substr,
                                         logging::Logger& logger) {
  auto has = [&](const std::string& s) { return s.find(old_substr) != std::string::npos; };
  // All or nothing: if one of the four variants lacks the substring, none is changed, so they
  // cannot drift apart. The namespace is neither tested nor changed.
  if (has(name_) && has(name_id()) && has(short_name()) && has(demangled_name())) {
    OtherNames names = other_names();  // the key stays that of the name before
    replace_all(name_, old_substr, new_substr);
    replace_all(names.name_id, old_substr, new_substr);
    replace_all(names.short_name, old_substr, new_substr);
    replace_all(names.demangled_name, old_substr, new_substr);
    keep(std::move(names));
  } else {
    LOG_WARNING(logger, "Won't substitute non-common substr in symbol name variants");
  }
}

bool ELFSymbol::operator==(const ELFSymbol& o) const {
  if (name_ != o.name_ || addr_ != o.addr_ || size_ != o.size_ || bind_ != o.bind_ || type_ != o.type_ ||
      visibility_ != o.visibility_ || generated_ != o.generated_ || short_name() != o.short_name() ||
      associated_object() != o.associated_object() || namespace_() != o.namespace_() ||
      name_id() != o.name_id() || demangled_name() != o.demangled_name() || key() != o.key())
    return false;
  if (aliases_.size() != o.aliases_.size()) return false;
  for (size_t i = 0; i < aliases_.size(); ++i) {
    // Aliases are compared in order, first as pointers and then by value. Two nulls are equal; a
    // null and a symbol are not.
    if (aliases_[i] == o.aliases_[i]) continue;
    if (!aliases_[i] || !o.aliases_[i] || !(*aliases_[i] == *o.aliases_[i])) return false;
  }
  return true;
}

std::string ELFSymbol::bind_name() const { return bind_ ? ElfFile::symbol_bind_name(*bind_) : ""; }

// Uses only values that operator== also compares, so equal symbols hash alike. Changing the name
// id changes the hash, so a symbol must not be renamed while it is a key in a hashed container.
std::size_t ELFSymbol::hash() const {
  return std::hash<std::string>{}(name_id() + " " + std::to_string(addr_) + " " +
                                  std::to_string(size_));
}

// Cuts at the last "@" each time, longest form first: "foo@@V1" gives "foo@@V1", "foo@" and "foo".
std::vector<std::string> get_matching_symbol_names(std::string_view symbol_name) {
  std::vector<std::string> names;
  std::string current(symbol_name);
  names.push_back(current);
  while (true) {
    size_t at = current.rfind('@');
    if (at == std::string::npos) break;
    current.resize(at);
    names.push_back(current);
  }
  return names;
}

std::string normalize_rust_symbol(std::string_view symbol_name, bool keep_hash) {
  std::string s = remove_cgu(symbol_name, true);
  s = remove_cgu(s, false);
  if (!keep_hash) {
    // The "$" form goes first: the plain form would turn "x$17h01E" into "x$" and leave the dollar
    // behind.
    s = remove_hash(s, true);
    s = remove_hash(s, false);
  }
  return s;
}

RustNameKeys disambiguate_rust_names(const std::vector<std::string>& names,
                                     const tsl::ordered_set<std::string>& also) {
  // Maps each distinct name to its form without hash; the ordered containers keep the order of
  // first appearance, so results do not depend on hashing.
  tsl::ordered_map<std::string, std::string> stripped;
  for (const auto& n : names) {
    if (stripped.find(n) == stripped.end()) stripped.emplace(n, normalize_rust_symbol(n));
  }
  tsl::ordered_map<std::string, tsl::ordered_set<std::string>> forms;
  for (const auto& [n, key] : stripped) forms[key].insert(normalize_rust_symbol(n, true));
  RustNameKeys result;
  for (const auto& [key, hashed] : forms) {
    // "f17h01E" and "f17h02E" both strip to "f" but keep two hashed forms, so "f" collides. Names
    // that differ only in a codegen-unit suffix have one hashed form and go on sharing the short
    // key.
    if (hashed.size() > 1) result.colliding.insert(key);
  }
  for (const auto& [n, key] : stripped) {
    // Entries of also are stripped keys; they force the hash to be kept here but are not reported
    // as colliding.
    bool kept = result.colliding.count(key) || also.count(key);
    result.keys.emplace(n, kept ? normalize_rust_symbol(n, true) : key);
  }
  return result;
}

tsl::ordered_set<std::string> disambiguate_rust_name_ids(
    const std::vector<ELFSymbol*>& members, const tsl::ordered_set<std::string>& also,
    const tsl::ordered_set<std::string>& externs) {
  std::vector<std::pair<ELFSymbol*, std::string>> unique;
  unique.reserve(members.size());
  tsl::ordered_set<std::string> all_names;
  for (ELFSymbol* m : members) {
    // Passing false for is_rust adds just the object prefix; the hash must survive until the
    // collisions have been decided.
    unique.emplace_back(m, m->_uniquify_name(m->name(), false));
    all_names.insert(unique.back().second);
  }
  // Externs can cause a collision, but only the members are given new ids.
  for (const auto& e : externs) all_names.insert(e);
  std::vector<std::string> names(all_names.begin(), all_names.end());
  RustNameKeys decided = disambiguate_rust_names(names, also);
  // at() finds each name, because every unique name went into names and each of those receives a
  // key.
  for (auto& [member, unique_name] : unique) member->set_name_id(decided.keys.at(unique_name));
  return decided.colliding;
}

}  // namespace corvalent
