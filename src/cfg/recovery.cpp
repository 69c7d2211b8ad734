#include "cfg/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "cfg/recovery_internal.h"
#include "support/errors.h"

namespace corvalent::cfg {

bool is_known_noreturn(const std::string& name) {
  static const std::set<std::string, std::less<>> names = {
      "abort", "exit", "_exit", "_Exit", "quick_exit", "__assert_fail", "__assert_func", "__assert",
      "__stack_chk_fail", "__chk_fail", "__fortify_fail", "longjmp", "siglongjmp", "_longjmp",
      "__longjmp_chk", "pthread_exit", "__cxa_throw", "__cxa_rethrow", "__cxa_bad_cast",
      "__cxa_bad_typeid", "__cxa_call_unexpected", "__cxa_throw_bad_array_new_length",
      "__cxa_pure_virtual", "__cxa_deleted_virtual", "_Unwind_Resume", "_ZSt9terminatev",
      "__libc_fatal", "err", "errx", "verr", "verrx", "__stack_chk_fail_local", "__libc_start_main",
      "__longjmp", "__libc_longjmp", "__libc_siglongjmp", "__cxa_end_cleanup"};
  std::string_view n = name;
  if (n.ends_with("@plt")) n.remove_suffix(4);
  return names.count(n) != 0;
}

namespace detail {

Function& Recovery::ensure_function(uint64_t addr) {
  if (Function* f = out_.functions.get(addr)) return *f;
  std::string name;
  const Symbol* sym = nullptr;
  if (auto it = func_symbols_.find(addr); it != func_symbols_.end()) sym = it->second;
  else if (auto jt = any_symbols_.find(addr); jt != any_symbols_.end()) sym = jt->second;
  name = sym ? sym->name : fmt::format("sub_{:x}", addr);
  Function& f = out_.functions.create(addr, name, image_.binary_name());
  absorbed_.erase(addr);  // a start after all: whoever took its code gets it back
  // A function without bounds that ran on into the new start is recovered again, so that
  // its code there is not taken for its own.
  if (auto it = code_owner_.upper_bound(addr); it != code_owner_.begin() && addr < std::prev(it)->second.first) {
    const uint64_t runner = std::prev(it)->second.second;
    auto st = state_.find(runner);
    if (runner != addr && st != state_.end() && st->second.status == FuncState::DONE && !st->second.range &&
        out_.functions.contains(runner))
      reset(runner);
  }
  if (sym) f.set_symbol(*sym);
  FuncState& fs = state_[addr];
  if (auto it = func_symbols_.find(addr); it != func_symbols_.end() && it->second->size > 0) {
    fs.range = Region{addr, addr + it->second->size};
  } else if (auto u = unwind_ranges_.find(addr); u != unwind_ranges_.end()) {
    fs.range = u->second;
    fs.range_from_unwind = true;
  }
  fs.noreturn_name = is_known_noreturn(name) || noreturn_addrs_.count(addr);
  queue_.push_back(addr);
  return f;
}

bool Recovery::callee_returns(uint64_t addr) const {
  auto it = state_.find(addr);
  if (it == state_.end()) return true;
  if (it->second.noreturn_name) return false;
  // Being recovered: what the last fixed point said (a recursive call of a function that
  // never returns), else, the first time, that it does.
  if (it->second.status != FuncState::DONE) return it->second.returns;
  const Function* f = out_.functions.get(addr);
  return f ? f->returning() : true;
}

void Recovery::analyse(uint64_t addr, int depth) {
  FuncState& fs = state_[addr];
  if (fs.status != FuncState::NEW) return;
  Function* f = out_.functions.get(addr);
  if (!f) return;
  fs.status = FuncState::IN_PROGRESS;
  analysed_.push_back(addr);
  // Traversals keep addresses, never instruction records, from one function to the next:
  // the lifter may let its oldest records go here.
  lifter_.trim();
  if (!in_regions(addr) || (f->is_plt() && !plt_decodable_.count(addr))) {
    // A block-less function: a callee outside the regions keeps its name; a stub the
    // lifter cannot decode is a call of the function it is named after.
    f->set_returning(!fs.noreturn_name);
    fs.has_ret = f->is_plt() && f->returning();
    fs.status = FuncState::DONE;
    return;
  }
  if (traversals_.size() <= static_cast<size_t>(depth)) traversals_.resize(depth + 1);
  if (!traversals_[depth]) traversals_[depth] = std::make_unique<Traversal>();
  Traversal& t = *traversals_[depth];
  t.clear();
  traverse(*f, fs, t, depth);
  // A resolution that relied on what the whole code does not bear out is dropped, and the
  // function traversed again without it; so is one whose range ended on the way.
  for (;;) {
    const bool dropped = !claims_hold(*f, fs, t);
    if (range_cut_.erase(addr) == 0 && !dropped) break;
    t.clear();
    fs.exits.clear();
    traverse(*f, fs, t, depth);
  }
  build_function(*f, t);
  // Done growing for now: the room it kept goes back for the functions after it.
  f->shrink_to_fit();
  fs.status = FuncState::DONE;
  if (!t.taken.empty()) absorb(addr, t.taken);
  // Its own base case; tail calls are settled by the fixed point.
  f->set_returning(!fs.noreturn_name &&
                   (fs.has_ret || fs.unresolved ||
                    std::any_of(fs.exits.begin(), fs.exits.end(), [&](uint64_t e) { return callee_returns(e); })));
}

void Recovery::build_function(Function& f, const Traversal& t) {
  std::vector<uint64_t> addrs;
  addrs.reserve(t.insns.size());
  for (const auto& [a, i] : t.insns) addrs.push_back(a);
  std::sort(addrs.begin(), addrs.end());
  // Blocks: runs of adjacent instructions, cut at leaders (never inside an IT block) and
  // after every instruction that ends a block.
  struct B {
    uint64_t start, end, last;
  };
  std::vector<B> blocks;
  bool cut = true;
  for (uint64_t a : addrs) {
    const auto& info = t.insns.at(a);
    bool leader = t.leaders.count(a) && !lifter_.in_it_block(a);
    if (cut || blocks.back().end != a || leader) {
      blocks.push_back({a, a + info.size, a});
    } else {
      blocks.back().end = a + info.size;
      blocks.back().last = a;
    }
    const Flow& fl = lifter_.flow_at(a);
    cut = fl.ends_block() && !lifter_.in_it_block(a + info.size);
  }
  std::unordered_set<uint64_t> starts;
  // Functions that a symbol or an unwind entry bounds need no index of their code.
  const bool bounded = state_[f.addr()].range.has_value();
  for (const auto& b : blocks) {
    f.register_local({b.start, b.end - b.start});
    starts.insert(b.start);
    if (!bounded) code_owner_.try_emplace(b.start, b.end, f.addr());
  }
  auto& g = f.edit_transition_graph();
  for (const auto& b : blocks) {
    const uint64_t L = b.last, E = b.end;
    const Flow& fl = lifter_.flow_at(L);
    auto fall = [&](EdgeType type) {
      if (starts.count(E)) g.add_edge({b.start, E, type, false, L});
      else if (auto it = t.fall_out.find(L); it != t.fall_out.end())
        g.add_edge({b.start, it->second, type, true, L});
    };
    if (auto it = t.local_targets.find(L); it != t.local_targets.end()) {
      for (uint64_t target : it->second) {
        if (starts.count(target)) g.add_edge({b.start, target, EdgeType::TRANSITION, false, L});
      }
    }
    if (auto it = t.out_targets.find(L); it != t.out_targets.end()) {
      for (uint64_t target : it->second) {
        g.add_node(target, NodeKind::FUNCTION);
        g.add_edge({b.start, target, EdgeType::TRANSITION, true, L});
      }
    }
    if (auto it = t.calls.find(L); it != t.calls.end()) {
      const CallInfo& ci = it->second;
      for (uint64_t target : ci.targets) g.add_edge({b.start, target, EdgeType::CALL, false, L});
      std::optional<uint64_t> target = ci.targets.empty() ? std::nullopt : std::optional(ci.targets.front());
      f.add_call_site(b.start, target, ci.returns ? std::optional(E) : std::nullopt);
      if (!ci.returns && !out_.dispatch_calls.count(L)) noreturn_fall_[E] = f.addr();
      if (ci.returns) {
        fall(EdgeType::FAKE_RETURN);
        if (target && starts.count(E)) g.add_edge({*target, E, EdgeType::RETURN, false, std::nullopt});
      }
      continue;
    }
    if (!fl.ends_block() || fl.conditional || t.fall_out.count(L) || (fl.kind == FlowKind::CALL && fl.target == E))
      fall(EdgeType::TRANSITION);
  }
}

void Recovery::drain(int depth) {
  while (!queue_.empty()) {
    std::vector<uint64_t> batch;
    batch.swap(queue_);
    std::sort(batch.begin(), batch.end());
    for (uint64_t a : batch) {
      corvalent::throw_if_stopped(opts_.stop);
      analyse(a, depth);
    }
  }
}

// Forgets what a traversal of the function found and queues it again.
void Recovery::reset(uint64_t a) {
  forget_code(a);
  Function* f = out_.functions.get(a);
  Function fresh(a, f->name());
  fresh.set_binary_name(f->binary_name());
  fresh.set_plt(f->is_plt());
  fresh.set_symbol(f->symbol());
  fresh.set_returning(f->returning());
  *f = std::move(fresh);
  FuncState& fs = state_[a];
  fs.status = FuncState::NEW;
  fs.exits.clear();
  fs.enters.clear();
  fs.branches_out.clear();
  queue_.push_back(a);
}

void Recovery::run() {
  out_.regions = opts_.regions ? *opts_.regions : image_.default_code_regions();
  std::sort(out_.regions.begin(), out_.regions.end());
  if (opts_.resolve_indirect_jumps) {
    resolvers_ = opts_.resolvers
                     ? *opts_.resolvers
                     : default_indirect_jump_resolvers(image_.arch(), opts_.jumptable_resolver_resolves_calls);
  }
  seed();
  drain(0);
  settle();
  if (opts_.function_prologues) {
    scan(true);
    settle();
  }
  if (opts_.force_complete_scan) {
    adopt_unreached();
    settle();
    if (image_.is_thumb()) {
      seed_code_pointers();
      settle();
    }
    scan(false);
    settle();
  }
  if (opts_.normalize) {
    for (Function* f : out_.functions.values()) f->normalize();
  }
  finish();
}

void Recovery::finish() {
  // The tables of the jumps that stay resolved are data among the code too.
  std::sort(out_.tables.begin(), out_.tables.end());
  out_.tables.erase(std::unique(out_.tables.begin(), out_.tables.end()), out_.tables.end());
  std::erase_if(out_.tables, [&](const auto& t) { return !out_.indirect_jumps.count(t.second); });
  for (const auto& [table, site] : out_.tables) out_.data.push_back(table);
  // Data found in pieces (a table, then the zero fill after it) is one stretch.
  std::sort(out_.data.begin(), out_.data.end());
  std::vector<Region> data;
  for (const Region& d : out_.data) {
    if (!data.empty() && d.start <= data.back().end) data.back().end = std::max(data.back().end, d.end);
    else data.push_back(d);
  }
  out_.data = std::move(data);
  std::sort(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end());
  out_.unresolved_jumps.erase(std::unique(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end()),
                              out_.unresolved_jumps.end());
  for (const auto& r : resolvers_) {
    if (auto* t = dynamic_cast<const TimeLimitedResolver*>(r.get()); t && t->expired()) out_.cut_by_deadline = true;
  }
  for (Function* f : out_.functions.values()) f->shrink_to_fit();
  out_.model.build(out_.functions);
}

}  // namespace detail

std::unique_ptr<Cfg> recover(const Image& image, Lifter& lifter, const RecoveryOptions& options) {
  if (image.arch() != Architecture::AARCH64 && image.arch() != Architecture::ARM_CORTEXM &&
      image.arch() != Architecture::ARM) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             image.filename() + ": the CFG engine recovers AArch64 and Arm code only, not " +
                                 std::string(to_string(image.arch())));
  }
  auto cfg = std::make_unique<Cfg>();
  detail::Recovery(image, lifter, options, *cfg).run();
  return cfg;
}

std::vector<OpenJump> open_jumps(const Cfg& cfg, Lifter& lifter) {
  // Every indirect jump a traversal met went to the resolvers: it is resolved, or it was
  // left unresolved (perhaps by a traversal done again since).
  std::vector<uint64_t> sites = cfg.unresolved_jumps;
  for (const auto& [site, targets] : cfg.indirect_jumps) sites.push_back(site);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  std::erase_if(sites, [&](uint64_t s) { return cfg.complete_jumps.count(s) != 0; });
  std::map<uint64_t, OpenJump> open;
  if (sites.empty()) return {};
  for (const auto& [fa, f] : cfg.functions.items()) {
    if (f->is_plt() || f->is_alignment()) continue;
    for (const auto& [b, size] : f->local_blocks()) {
      for (auto it = std::lower_bound(sites.begin(), sites.end(), b); it != sites.end() && *it < b + size; ++it) {
        if (open.count(*it) || !lifter.insn_at(*it)) continue;
        if (lifter.flow_at(*it).kind != FlowKind::INDIRECT_JUMP && !cfg.dispatch_calls.count(*it)) continue;
        auto known = cfg.indirect_jumps.find(*it);
        open.emplace(*it, OpenJump{*it, fa, known == cfg.indirect_jumps.end() ? 0 : known->second.size()});
      }
    }
  }
  std::vector<OpenJump> out;
  out.reserve(open.size());
  for (const auto& [site, j] : open) out.push_back(j);
  return out;
}

bool recover_untrusted(std::string_view bytes, Architecture arch) {
  std::unique_ptr<ElfFile> elf;
  try {
    elf = ElfFile::from_bytes(bytes, "<input>");
  } catch (const std::exception&) {
    return false;
  }
  try {
    auto image = Image::from_elf(*elf, arch);
    Lifter lifter(*image);
    recover(*image, lifter);
  } catch (const CorvalentException&) {
    return false;
  }
  return true;
}

}  // namespace corvalent::cfg
