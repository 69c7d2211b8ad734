/*
 * Turns a line-based text description into a control-flow graph for tests, and prints the
 * functions of such a graph back as text to compare. Loading is one pass over the lines followed
 * by two over the finished functions: the lines fill in functions, blocks, edges and call sites,
 * then nodes are added, then successors are linked. The current function is the only context
 * carried from line to line, so a `func` line has to come before its items. Addresses in all items
 * go through one resolver, which takes numbers or image symbols.
 */
#include "analysis/cfg_model_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace corvalent::testing {

namespace {

// Without a `#`, find gives npos and substr keeps the whole line. A blank or comment-only line
// gives an empty vector, which the loader skips.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The first symbol of that name in the image's order wins. Without an image the result is null, so
// symbol names fail to resolve while plain numbers still work.
const cfg::Symbol* image_symbol(std::string_view name, const cfg::Image* image) {
  if (!image) return nullptr;
  for (const auto& s : image->symbols()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<uint64_t> optional_address(const std::string& token, const cfg::Image* image) {
  if (token == "-") return std::nullopt;
  return resolve_address(token, image);
}

}  // namespace

uint64_t resolve_address(std::string_view token, const cfg::Image* image) {
  // Base 0 lets the prefix choose the radix: "0x10" is 16, "16" is 16 and "010" is 8. Comparing
  // `used` with the length rejects trailing characters, as in "0x10z", which stoull alone would
  // accept.
  auto number = [&](std::string_view t) {
    size_t used = 0;
    const std::string s(t);
    uint64_t v = std::stoull(s, &used, 0);
    if (used != s.size()) throw std::runtime_error("bad number " + s);
    return v;
  };
  if (token.starts_with("0x") || (!token.empty() && std::isdigit(static_cast<unsigned char>(token[0])))) {
    return number(token);
  }
  // For "caller+0x8", `plus` is 6, the name is "caller" and 8 is added to its address. With no
  // plus sign, substr takes the whole token as the name.
  const size_t plus = token.find('+');
  const std::string_view name = token.substr(0, plus);
  const cfg::Symbol* sym = image_symbol(name, image);
  if (!sym) throw std::runtime_error("unknown symbol " + std::string(name));
  return sym->addr + (plus == std::string_view::npos ? 0 : number(token.substr(plus + 1)));
}

std::unique_ptr<cfg::Cfg> load_cfg_model(std::string_view text, const cfg::Image* image) {
  auto out = std::make_unique<cfg::Cfg>();
  cfg::Function* current = nullptr;
  // Keyed by address alone, so `nonode` on a block in one function also keeps a block at the same
  // address in another function from getting a node.
  std::set<uint64_t> no_node;
  std::istringstream in{std::string(text)};
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const auto w = words(line);
    if (w.empty()) continue;
    try {
      if (w[0] == "func") {
        if (w.size() < 3) throw std::runtime_error("func needs an address and a name");
        current = &out->functions.create(resolve_address(w[1], image), w[2]);
        // Flags apply from left to right. `import` and `label` change a copy of the symbol set so
        // far and store it again, so they must follow `sym` or `sym=`.
        for (size_t i = 3; i < w.size(); ++i) {
          if (w[i] == "plt") {
            current->set_plt(true);
          } else if (w[i] == "alignment") {
            current->mark_alignment();
          } else if (w[i] == "import") {
            if (!current->symbol()) throw std::runtime_error("import before sym");
            cfg::Symbol s = *current->symbol();
            s.is_import = true;
            current->set_symbol(s);
          } else if (w[i] == "sym") {
            const cfg::Symbol* s = image_symbol(w[2], image);
            if (!s) throw std::runtime_error("no image symbol " + w[2]);
            current->set_symbol(*s);
          } else if (w[i].starts_with("sym=")) {
            const std::string range = w[i].substr(4);
            const size_t colon = range.find(':');
            if (colon == std::string::npos) throw std::runtime_error("sym=<addr>:<size>");
            cfg::Symbol s;
            s.name = w[2];
            s.addr = resolve_address(range.substr(0, colon), image);
            // The null image means a size must be a number: "sym=0x100:0x20" gives address 0x100
            // and size 0x20, while a symbol name after the colon throws.
            s.size = resolve_address(range.substr(colon + 1), nullptr);
            s.type = elf::STT_FUNC;
            current->set_symbol(s);
          } else if (w[i] == "label") {  // the symbol has no type (a code label)
            if (!current->symbol()) throw std::runtime_error("label before sym");
            cfg::Symbol s = *current->symbol();
            s.type = elf::STT_NOTYPE;
            current->set_symbol(s);
          } else {
            throw std::runtime_error("unknown func flag " + w[i]);
          }
        }
        continue;
      }
      if (!current) throw std::runtime_error("item before any func");
      if (w[0] == "block" && (w.size() == 3 || (w.size() == 4 && w[3] == "nonode"))) {
        const uint64_t addr = resolve_address(w[1], image);
        current->register_local({addr, resolve_address(w[2], nullptr)});
        if (w.size() == 4) no_node.insert(addr);
      } else if (w[0] == "edge" && w.size() >= 3) {
        // An edge starts as a transition inside the function. If several type words are given the
        // last one wins, and `transition` itself is accepted without changing anything.
        cfg::Edge e{resolve_address(w[1], image), resolve_address(w[2], image), cfg::EdgeType::TRANSITION, false,
                    std::nullopt};
        for (size_t i = 3; i < w.size(); ++i) {
          if (w[i] == "outside") e.outside = true;
          else if (w[i] == "call") e.type = cfg::EdgeType::CALL;
          else if (w[i] == "return") e.type = cfg::EdgeType::RETURN;
          else if (w[i] == "fake_return") e.type = cfg::EdgeType::FAKE_RETURN;
          else if (w[i] != "transition") throw std::runtime_error("unknown edge flag " + w[i]);
        }
        current->edit_transition_graph().add_edge(e);
      } else if (w[0] == "callsite" && w.size() == 4) {
        current->add_call_site(resolve_address(w[1], image), optional_address(w[2], image),
                               optional_address(w[3], image));
      } else {
        throw std::runtime_error("cannot read the item");
      }
    } catch (const std::exception& e) {
      // Number errors thrown by stoull end up here too, so every failure in an item reaches the
      // test as a runtime_error with its line number and text.
      throw std::runtime_error(fmt::format("model line {}: {}: {}", line_no, line, e.what()));
    }
  }

  // The model as recovery leaves it: the lowest function holding a block owns its node.
  for (const auto& [fa, f] : out->functions.items()) {
    for (const auto& b : f->blocks()) {
      if (!no_node.count(b.addr)) out->model.add_node(b.addr, b.size, fa);
    }
  }
  // A separate pass, because it looks up nodes that the loop above has to have added.
  for (const auto& [fa, f] : out->functions.items()) {
    for (const auto& b : f->blocks()) {
      cfg::CfgNode* node = out->model.get_any_node(b.addr);
      // A block shared by several functions has one node. Only its owner's edges are added, so the
      // other functions' edges from that block don't become successors.
      if (!node || node->function_address != fa) continue;
      for (const auto& e : f->transition_graph().out_edges(b.addr)) {
        // Call and fake_return edges become successors as well as transitions; only return edges
        // are left out.
        if (e.type != cfg::EdgeType::RETURN) node->succ.push_back({e.dst, e.type});
      }
    }
  }
  return out;
}

// Edges and `nonode` marks are not printed, so models that differ only in those give the same
// text.
std::string dump_cfg_blocks(const cfg::Cfg& cfg) {
  std::string out;
  for (const auto& [fa, f] : cfg.functions.items()) {
    out += fmt::format("func {:#x} {}\n", fa, f->name());
    for (const auto& b : f->blocks()) out += fmt::format("  block {:#x} {:#x}\n", b.addr, b.size);
    for (const auto& [site, call] : f->call_sites()) {
      // An absent address prints as "-", the same mark the loader reads as none.
      auto opt = [](const std::optional<uint64_t>& v) { return v ? fmt::format("{:#x}", *v) : std::string("-"); };
      out += fmt::format("  callsite {:#x} {} {}\n", site, opt(call.target), opt(call.return_addr));
    }
  }
  return out;
}

}  // namespace corvalent::testing
