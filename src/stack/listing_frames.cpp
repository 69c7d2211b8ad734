#include "stack/listing_frames.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "stack/byte_memory.h"
#include "stack/elf_facts.h"
#include "stack/frame_size.h"

namespace hollenby {

namespace {

// Where symbols nest (an entry whose size spans the next function, as libgcc's __gedf2
// spans __cmpdf2 and __subdf3 runs on into __adddf3), each function's listing ends where
// the next one starts, and the outer function goes on in the code listed under the inner
// one: by a branch to a place inside it, or by running on into it where the outer
// symbol's size says it does. That code is the outer function's too: its frame, calls
// and hazards count for it as they would had its whole size been listed under it.
class NestedCode {
 public:
  // `elf_path` (may be empty) gives the symbols' sizes, read only if a function's last
  // instruction runs on.
  NestedCode(const std::vector<ListingFunction>& functions, const std::string& elf_path, corvalent::Architecture arch)
      : functions_(functions), elf_path_(elf_path), arch_(arch) {
    for (size_t i = 0; i < functions.size(); ++i)
      if (!functions[i].addresses.empty()) ranges_.push_back(i);
    std::sort(ranges_.begin(), ranges_.end(), [&](size_t a, size_t b) {
      return std::tie(functions[a].addresses.front(), a) < std::tie(functions[b].addresses.front(), b);
    });
  }

  // Function `i` with the code of the other functions it goes on in appended, each from
  // the first place it enters, followed as far as that code goes on in others; none when
  // it goes on in no other. `room` is how many instructions may still be appended; past
  // it the functions entered are named as called instead, so that a listing whose
  // functions all enter one large function costs no more than its own size a few times.
  std::optional<ListingFunction> extended(size_t i, size_t& room) const {
    const ListingFunction& function = functions_[i];
    if (function.addresses.empty()) return std::nullopt;
    std::map<size_t, size_t> from;  // function -> the first of its instructions entered
    std::vector<std::pair<size_t, size_t>> work;
    auto enter = [&](size_t f, size_t index) {
      if (f == i) return;
      auto [it, fresh] = from.try_emplace(f, index);
      if (!fresh && index >= it->second) return;
      it->second = index;
      work.emplace_back(f, index);
    };
    auto scan = [&](size_t f, size_t begin) {
      const ListingFunction& code = functions_[f];
      const uint64_t first = code.addresses[begin], last = code.addresses.back();
      for (size_t k = begin; k < code.instructions.size(); ++k) {
        // Only branches name a place: b..., cb(n)z, tb(n)z.
        const std::string& text = code.instructions[k];
        const char head = text.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        if (head != 'b' && head != 'c' && head != 't') continue;
        const std::optional<uint64_t> place = instruction_flow(code.instructions, k, arch_).target;
        if (!place || (first <= *place && *place <= last)) continue;
        if (auto at = holding(*place)) enter(at->first, at->second);
      }
      // Running on past the last instruction, into the function the symbol's size spans.
      if (!instruction_flow(code.instructions, code.instructions.size() - 1, arch_).falls_through) return;
      const auto& ends = declared_ends();
      auto end = ends.find(code.addresses.front());
      if (end == ends.end()) return;
      if (auto next = after(last); next && functions_[*next].addresses.front() < end->second) enter(*next, 0);
    };
    scan(i, 0);
    if (from.empty()) return std::nullopt;
    while (!work.empty()) {
      auto [f, index] = work.back();
      work.pop_back();
      if (from.at(f) == index) scan(f, index);  // else entered earlier since
    }
    ListingFunction out{function.name, function.instructions, 0, function.addresses, {}};
    size_t appended = 0;
    for (const auto& [f, index] : from) appended += functions_[f].instructions.size() - index;
    if (appended > room) {
      for (const auto& [f, index] : from) out.calls_into.push_back(functions_[f].name);
      return out;
    }
    room -= appended;
    for (const auto& [f, index] : from) {
      const ListingFunction& other = functions_[f];
      out.goes_on_in.push_back(other.name);
      const auto skip = static_cast<std::ptrdiff_t>(index);
      out.instructions.insert(out.instructions.end(), other.instructions.begin() + skip, other.instructions.end());
      out.addresses.insert(out.addresses.end(), other.addresses.begin() + skip, other.addresses.end());
    }
    return out;
  }

 private:
  // The first function whose first instruction lies past `address`.
  std::vector<size_t>::const_iterator first_after(uint64_t address) const {
    return std::upper_bound(ranges_.begin(), ranges_.end(), address,
                            [&](uint64_t a, size_t f) { return a < functions_[f].addresses.front(); });
  }
  // The function whose instructions hold `address` past its first, and the index there.
  std::optional<std::pair<size_t, size_t>> holding(uint64_t address) const {
    auto it = first_after(address);
    if (it == ranges_.begin()) return std::nullopt;
    const std::vector<uint64_t>& addresses = functions_[*std::prev(it)].addresses;
    if (address <= addresses.front() || address > addresses.back()) return std::nullopt;
    auto at = std::lower_bound(addresses.begin(), addresses.end(), address);
    if (at == addresses.end() || *at != address) return std::nullopt;
    return std::pair(*std::prev(it), static_cast<size_t>(at - addresses.begin()));
  }
  // The function listed first after `address`.
  std::optional<size_t> after(uint64_t address) const {
    auto it = first_after(address);
    if (it == ranges_.end()) return std::nullopt;
    return *it;
  }
  // Function symbol start -> the end its size gives, read from the ELF once, when first asked.
  const std::map<uint64_t, uint64_t>& declared_ends() const {
    if (!declared_ends_) declared_ends_ = elf_path_.empty() ? std::map<uint64_t, uint64_t>{} : load_func_ends(elf_path_);
    return *declared_ends_;
  }

  const std::vector<ListingFunction>& functions_;
  const std::string& elf_path_;
  mutable std::optional<std::map<uint64_t, uint64_t>> declared_ends_;
  corvalent::Architecture arch_;
  std::vector<size_t> ranges_;  // functions with addresses, by their first
};

}  // namespace

MeasuredListing measure_listing(std::string_view asm_text, corvalent::Architecture arch, const std::string& elf_path,
                                logging::Logger& log, const corvalent::StackFrames* frames) {
  MeasuredListing out;
  AddrToName headers;
  FunctionAsm func_asm = parse_functions_with_addrs(asm_text, &headers);
  // The engine's frame of a function, by its name's first header.
  std::unordered_map<std::string_view, const corvalent::StackFrame*> engine_frame;
  if (frames) {
    for (const auto& [address, name] : headers) {
      auto it = frames->find(address);
      if (it != frames->end()) engine_frame.try_emplace(name, &it->second);
    }
  }
  auto frame_of = [&](const std::string& name) -> const corvalent::StackFrame* {
    auto it = engine_frame.find(name);
    return it == engine_frame.end() ? nullptr : it->second;
  };
  std::unique_ptr<ByteMemory> pool;
  if (arch == corvalent::Architecture::ARM_CORTEXM &&
      std::any_of(func_asm.begin(), func_asm.end(), [&](const auto& f) { return !frame_of(f.first); }))
    pool = build_pool(func_asm, asm_text, elf_path, log);
  out.functions.reserve(func_asm.size());
  for (auto it = func_asm.begin(); it != func_asm.end(); ++it) {
    ListingFunction function{it->first, {}, 0, {}, {}};
    std::vector<AsmLine>& lines = it.value();
    function.addresses.reserve(lines.size());
    function.instructions.reserve(lines.size());
    for (auto& line : lines) {
      if (line.unresolved_jump) function.unresolved_jumps.push_back(function.instructions.size());
      function.addresses.push_back(line.addr);
      function.instructions.push_back(std::move(line.text));
    }
    out.functions.push_back(std::move(function));
  }
  // Each function measured over its own code and the code of others it goes on in.
  const NestedCode nested(out.functions, elf_path, arch);
  size_t room = 1 << 16;
  for (const ListingFunction& function : out.functions) room += 3 * function.instructions.size();
  std::vector<std::pair<size_t, ListingFunction>> extended;
  // (The engine's functions hold what they go on in already: see below.)
  for (size_t i = 0; i < out.functions.size(); ++i)
    if (!frame_of(out.functions[i].name))
      if (auto f = nested.extended(i, room)) extended.emplace_back(i, std::move(*f));
  for (auto& [i, f] : extended) out.functions[i] = std::move(f);
  for (ListingFunction& function : out.functions) {
    // The engine's function holds the code it runs on in as its own blocks (its frame is
    // over those paths, its calls are among those it reaches) or leaves for it (that code's
    // function comes on top).
    if (const corvalent::StackFrame* own = frame_of(function.name)) {
      function.frame_size = own->frame;
      function.dynamic_allocations = own->dynamic;
      function.reaches = own->reaches;
      continue;
    }
    FrameMeasure measured = measure_frame(function.instructions, arch, &function.addresses, pool.get());
    function.frame_size = measured.frame;
    for (size_t idx : measured.dynamic) function.dynamic_allocations.push_back(function.addresses[idx]);
  }
  out.header_addresses = std::move(headers);
  return out;
}

}  // namespace hollenby
