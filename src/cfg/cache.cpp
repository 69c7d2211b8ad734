/*
 * Turns a recovered model into one flat run of bytes and rebuilds it from them. Saving passes the
 * model through encode and hands the bytes, with a header, to the cache container; loading builds
 * the same header from the caller's digest and options, and runs decode only on a payload the
 * container returns. The payload carries no field tags, so encode and decode must visit the same
 * fields in the same order and widths. Reader checks lengths as it goes, and the first bad value
 * abandons the whole model.
 */
#include "cfg/cache.h"

#include <fmt/format.h>

#include "support/utility_cache.h"

namespace corvalent::cfg {

namespace {

// Must change whenever the layout written by encode changes: the payload does not describe itself,
// so old bytes could otherwise be read as the wrong fields.
constexpr uint32_t FORMAT_VERSION = 4;

// Shared by save_cfg and load_cfg, so both sides describe a file the same way. The build identity
// and ENGINE_VERSION are joined into one field, so a change in either one changes the header.
utility::CacheHeader header(const std::string& digest, const CacheOptions& options) {
  return {"cfg-model", FORMAT_VERSION, utility::build_identity() + "/" + std::string(ENGINE_VERSION),
          digest, options_fingerprint(options)};
}

// Takes nine bytes whether or not a value is present: a flag, then the value or 0. The fixed width
// is what lets decode state exact minimum record sizes.
void put_opt(utility::ByteWriter& w, const std::optional<uint64_t>& v) {
  w.u8(v.has_value());
  w.u64(v.value_or(0));
}

// Reads fail soft: every getter returns false once the payload is short or damaged.
class Reader {
 public:
  explicit Reader(std::string_view data) : r_(data) {}
  bool u8(uint8_t& v) { return take(r_.u8(), v); }
  bool u32(uint32_t& v) { return take(r_.u32(), v); }
  bool u64(uint64_t& v) { return take(r_.u64(), v); }
  bool str(std::string& v) { return take(r_.str(), v); }
  bool opt(std::optional<uint64_t>& v) {
    uint8_t has = 0;
    uint64_t x = 0;
    // The value is read even when the flag is 0, since put_opt writes it regardless; skipping it
    // would shift every later field. A flag other than 0 or 1 counts as damage.
    if (!u8(has) || !u64(x) || has > 1) return false;
    v = has ? std::optional(x) : std::nullopt;
    return true;
  }
  // A count of records of at least `min_size` bytes each that the rest can hold.
  bool count(uint32_t& n, size_t min_size) { return u32(n) && n <= r_.remaining() / min_size; }
  bool at_end() const { return r_.at_end(); }

 private:
  template <class T>
  bool take(std::optional<T> got, T& out) {
    // On failure `out` keeps its old value, so callers must test the result before using it.
    if (!got) return false;
    out = std::move(*got);
    return true;
  }
  utility::ByteReader r_;
};

// Each list is preceded by its 32-bit count, which decode needs to know where the list ends. Lists
// nested in a function or node follow their owner directly, before the next owner begins.
std::string encode(const Cfg& cfg) {
  utility::ByteWriter w;
  for (const auto* regions : {&cfg.regions, &cfg.data}) {
    w.u32(static_cast<uint32_t>(regions->size()));
    for (const auto& r : *regions) {
      w.u64(r.start);
      w.u64(r.end);
    }
  }
  w.u32(static_cast<uint32_t>(cfg.functions.size()));
  for (const auto& [a, f] : cfg.functions.items()) {
    w.u64(a);
    w.str(f->name());
    w.str(f->binary_name());
    // Shifts bind tighter than `|`, so the bits are 1 for PLT, 2 for alignment, 4 for returning
    // and 8 for a symbol that follows. A returning function with a symbol and neither other mark
    // gives 4 + 8 = 12.
    w.u8(static_cast<uint8_t>(f->is_plt() | f->is_alignment() << 1 | f->returning() << 2 | f->symbol().has_value() << 3));
    if (f->symbol()) {
      w.str(f->symbol()->name);
      w.u64(f->symbol()->addr);
      w.u64(f->symbol()->size);
      w.u8(f->symbol()->type);
      w.u8(f->symbol()->is_import);
    }
    w.u32(static_cast<uint32_t>(f->local_blocks().size()));
    for (const auto& [b, s] : f->local_blocks()) {
      w.u64(b);
      w.u64(s);
    }
    auto nodes = f->transition_graph().nodes();
    w.u32(static_cast<uint32_t>(nodes.size()));
    for (uint64_t n : nodes) {
      const auto* node = f->transition_graph().node(n);
      w.u64(n);
      w.u8(static_cast<uint8_t>(node->kind));
      w.u64(node->size);
    }
    auto edges = f->transition_graph().edges();
    w.u32(static_cast<uint32_t>(edges.size()));
    for (const auto& e : edges) {
      w.u64(e.src);
      w.u64(e.dst);
      w.u8(static_cast<uint8_t>(e.type));
      w.u8(e.outside);
      put_opt(w, e.ins_addr);
    }
    w.u32(static_cast<uint32_t>(f->call_sites().size()));
    for (const auto& [site, cs] : f->call_sites()) {
      w.u64(site);
      put_opt(w, cs.target);
      put_opt(w, cs.return_addr);
    }
  }
  w.u32(static_cast<uint32_t>(cfg.model.nodes().size()));
  for (const auto& [a, n] : cfg.model.nodes()) {
    w.u64(a);
    w.u64(n.size);
    w.u64(n.function_address);
    w.u32(static_cast<uint32_t>(n.succ.size()));
    for (const auto& s : n.succ) {
      w.u64(s.addr);
      w.u8(static_cast<uint8_t>(s.type));
    }
  }
  w.u32(static_cast<uint32_t>(cfg.indirect_jumps.size()));
  for (const auto& [site, targets] : cfg.indirect_jumps) {
    w.u64(site);
    w.u32(static_cast<uint32_t>(targets.size()));
    for (uint64_t t : targets) w.u64(t);
  }
  w.u32(static_cast<uint32_t>(cfg.unresolved_jumps.size()));
  for (uint64_t u : cfg.unresolved_jumps) w.u64(u);
  w.u32(static_cast<uint32_t>(cfg.complete_jumps.size()));
  for (uint64_t c : cfg.complete_jumps) w.u64(c);
  w.u32(static_cast<uint32_t>(cfg.dispatch_calls.size()));
  for (uint64_t d : cfg.dispatch_calls) w.u64(d);
  w.u32(static_cast<uint32_t>(cfg.tables.size()));
  for (const auto& [table, site] : cfg.tables) {
    w.u64(table.start);
    w.u64(table.end);
    w.u64(site);
  }
  return w.data();
}

// Accepts values up to FAKE_RETURN, so that must stay the last enumerator: one added after it
// would be written by encode but refused here.
bool edge_type(uint8_t v, EdgeType& t) {
  if (v > static_cast<uint8_t>(EdgeType::FAKE_RETURN)) return false;
  t = static_cast<EdgeType>(v);
  return true;
}

// Mirrors encode step by step. Any early return destroys the partly filled model, so a caller gets
// a whole model or null.
std::unique_ptr<Cfg> decode(std::string_view payload) {
  auto cfg = std::make_unique<Cfg>();
  Reader r(payload);
  uint32_t n = 0;
  for (auto* regions : {&cfg->regions, &cfg->data}) {
    // Two 64-bit addresses make 16 bytes. With 40 bytes left after the count, 40 / 16 allows 2
    // records, so a count of 3 fails before the loop starts.
    if (!r.count(n, 16)) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      Region g;
      if (!r.u64(g.start) || !r.u64(g.end)) return nullptr;
      regions->push_back(g);
    }
  }
  // Eight bytes covers just the address, less than a function really takes; it still limits the
  // loop, and the reads inside catch a short record.
  if (!r.count(n, 8)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t addr = 0;
    std::string name, binary;
    uint8_t flags = 0;
    if (!r.u64(addr) || !r.str(name) || !r.str(binary) || !r.u8(flags)) return nullptr;
    // A repeated address is treated as damage, before create is asked for a second function there.
    if (cfg->functions.contains(addr)) return nullptr;
    Function& f = cfg->functions.create(addr, name, binary, flags & 1);
    if (flags & 2) f.mark_alignment();
    f.set_returning(flags & 4);
    if (flags & 8) {
      Symbol s;
      uint8_t import = 0;
      if (!r.str(s.name) || !r.u64(s.addr) || !r.u64(s.size) || !r.u8(s.type) || !r.u8(import)) return nullptr;
      s.is_import = import;
      f.set_symbol(s);
    }
    uint32_t k = 0;
    if (!r.count(k, 16)) return nullptr;
    for (uint32_t j = 0; j < k; ++j) {
      BlockNode b;
      if (!r.u64(b.addr) || !r.u64(b.size) || b.size > UINT32_MAX) return nullptr;
      f.register_local(b);
    }
    // 8 + 1 + 8 bytes: address, kind, size. The kind must be 0 or 1 before it is cast to NodeKind,
    // and a size beyond 32 bits is refused.
    if (!r.count(k, 17)) return nullptr;
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t a = 0, size = 0;
      uint8_t kind = 0;
      if (!r.u64(a) || !r.u8(kind) || !r.u64(size) || kind > 1 || size > UINT32_MAX) return nullptr;
      f.edit_transition_graph().add_node(a, static_cast<NodeKind>(kind), size);
      f.edit_transition_graph().set_node_size(a, size);
    }
    // 8 + 8 + 1 + 1 + 9 bytes, the last nine being the optional instruction address.
    if (!r.count(k, 27)) return nullptr;
    for (uint32_t j = 0; j < k; ++j) {
      Edge e;
      uint8_t type = 0, outside = 0;
      if (!r.u64(e.src) || !r.u64(e.dst) || !r.u8(type) || !r.u8(outside) || !r.opt(e.ins_addr)) return nullptr;
      if (!edge_type(type, e.type)) return nullptr;
      e.outside = outside;
      f.edit_transition_graph().add_edge(e);
    }
    // 8 + 9 + 9 bytes: the site and two optionals.
    if (!r.count(k, 26)) return nullptr;
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t site = 0;
      std::optional<uint64_t> target, ret;
      if (!r.u64(site) || !r.opt(target) || !r.opt(ret)) return nullptr;
      f.add_call_site(site, target, ret);
    }
  }
  // Three 64-bit fields and the successor count make 28 bytes, the size of a node without
  // successors; each successor adds 9.
  if (!r.count(n, 28)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t a = 0, size = 0, owner = 0;
    uint32_t k = 0;
    if (!r.u64(a) || !r.u64(size) || !r.u64(owner) || size > UINT32_MAX || !r.count(k, 9)) return nullptr;
    CfgNode& node = cfg->model.add_node(a, size, owner);
    for (uint32_t j = 0; j < k; ++j) {
      CfgNode::Successor s{};
      uint8_t type = 0;
      if (!r.u64(s.addr) || !r.u8(type) || !edge_type(type, s.type)) return nullptr;
      node.succ.push_back(s);
    }
  }
  if (!r.count(n, 12)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t site = 0;
    uint32_t k = 0;
    if (!r.u64(site) || !r.count(k, 8)) return nullptr;
    // Indexing before the loop creates the entry even when the target list is empty, so such a
    // jump is not lost on reload.
    auto& targets = cfg->indirect_jumps[site];
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t t = 0;
      if (!r.u64(t)) return nullptr;
      targets.push_back(t);
    }
  }
  if (!r.count(n, 8)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t u = 0;
    if (!r.u64(u)) return nullptr;
    cfg->unresolved_jumps.push_back(u);
  }
  if (!r.count(n, 8)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t c = 0;
    if (!r.u64(c)) return nullptr;
    cfg->complete_jumps.insert(c);
  }
  if (!r.count(n, 8)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t d = 0;
    if (!r.u64(d)) return nullptr;
    cfg->dispatch_calls.insert(d);
  }
  if (!r.count(n, 24)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    Region table;
    uint64_t site = 0;
    if (!r.u64(table.start) || !r.u64(table.end) || !r.u64(site)) return nullptr;
    cfg->tables.push_back({table, site});
  }
  // Bytes left over mean the payload and this reader disagree on the layout, so the model is
  // dropped even though every read succeeded.
  if (!r.at_end()) return nullptr;
  return cfg;
}

}  // namespace

// Regions are written in hexadecimal in the order given, so 0x1000 to 0x2000 becomes `1000-2000,`
// and the same regions in another order give a different fingerprint. The scope goes in as a hash,
// which keeps its free text from being mistaken for the separators here.
std::string options_fingerprint(const CacheOptions& o) {
  std::string regions;
  for (const auto& r : o.regions) regions += fmt::format("{:x}-{:x},", r.start, r.end);
  return fmt::format("arch={};regions={};scope={};resolve={};timeout={};gen_symbols={};debug={}",
                     to_string(o.arch), regions, utility::hash_text_xxh128(o.scope), o.resolve_indirect_jumps,
                     o.timeout_seconds, o.use_gen_symbols, o.debug_elf_digest);
}

bool save_cfg(const Cfg& cfg, const std::string& path, const std::string& elf_digest, const CacheOptions& options) {
  // Tested before the container is touched, so a file already at `path` stays as it was.
  if (cfg.cut_by_deadline) return false;
  utility::dump_cache_file(path, header(elf_digest, options), encode(cfg));
  return true;
}

// Null covers both a file the container does not accept and a payload decode rejects; the caller
// cannot tell them apart and has to run recovery in either case.
std::unique_ptr<Cfg> load_cfg(const std::string& path, const std::string& elf_digest, const CacheOptions& options) {
  auto payload = utility::load_cache_file(path, header(elf_digest, options));
  if (!payload) return nullptr;
  return decode(*payload);
}

}  // namespace corvalent::cfg
