/*
 * Reads dot text through libcgraph into plain value structs, and takes the instruction texts out
 * of a block's label. parse_cubin_bbcfg loads the text, parses it under a lock and hands the
 * library's graph to read_graph, which copies names, attributes, nodes and edges level by level.
 * The library's graph is closed before the call returns, so the result holds no pointers into it.
 * Labels stay undecoded among a node's attributes; parse_bbcfg_block_instructions is a later step
 * for them and needs no lock.
 */
#include "cuda/bbcfg.h"

#include <graphviz/cgraph.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "storage/pellam.h"
#include "support/text.h"

namespace fennick {

namespace {

// libcgraph keeps its parser state and error hook in globals: one reader at a time.
std::mutex cgraph_mutex;
// Guarded by cgraph_mutex and emptied before a read, so one graph's messages do not show up in the
// error of the next.
std::string cgraph_errors;

// The library may hand over one report in several calls, so the pieces are appended rather than
// assigned.
int collect_error(char* message) {
  cgraph_errors += message;
  return 0;
}

// Strips the whole run of quotes at either end, not one matching pair; a text of quotes alone
// becomes empty.
std::string unquote(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// Attributes are declared on the root graph, so the walk asks `root` for the names and `object`
// for the values. Empty values are left out: an attribute that some other node declared does not
// appear here unless it has a value.
Attributes attributes_of(Agraph_t* root, void* object, int kind) {
  Attributes out;
  for (Agsym_t* sym = agnxtattr(root, kind, nullptr); sym; sym = agnxtattr(root, kind, sym)) {
    const char* value = agxget(object, sym);
    if (value && *value) out.emplace_back(sym->name, value);
  }
  return out;
}

BbcfgEndpoint endpoint_of(Agnode_t* node, Agedge_t* edge, const char* port_attribute) {
  BbcfgEndpoint end{unquote(agnameof(node)), std::nullopt, std::nullopt};
  const char* port = agget(edge, const_cast<char*>(port_attribute));
  if (!port || !*port) return end;
  // The port text may carry a compass point ("p:s"). The dummy name "x" gives it the shape
  // parse_endpoint splits: port "p", compass "s". Text that does not split is kept whole as the
  // port.
  BbcfgEndpoint parsed = parse_endpoint("x:" + std::string(port));
  if (parsed.port) {
    end.port = parsed.port;
    end.compass = parsed.compass;
  } else {
    end.port = port;
  }
  return end;
}

BbcfgGraph read_graph(Agraph_t* root, Agraph_t* g) {
  BbcfgGraph out;
  out.name = unquote(agnameof(g));
  out.attributes = attributes_of(root, g, AGRAPH);
  std::vector<Agraph_t*> subgraphs;
  for (Agraph_t* sg = agfstsubg(g); sg; sg = agnxtsubg(sg)) subgraphs.push_back(sg);
  // Subgraphs are not listed in the order they were created; the sequence number restores file
  // order.
  std::sort(subgraphs.begin(), subgraphs.end(), [](Agraph_t* a, Agraph_t* b) { return AGSEQ(a) < AGSEQ(b); });
  // libcgraph lists a subgraph's nodes and edges in its parents too, so a member of a direct
  // subgraph must be left to the recursive call or it would be reported twice. The final 0 makes
  // the lookup a pure query; 1 would add the object to the subgraph.
  auto in_subgraph = [&](void* object, bool is_node) {
    for (Agraph_t* sg : subgraphs)
      if (is_node ? agsubnode(sg, static_cast<Agnode_t*>(object), 0) != nullptr
                  : agsubedge(sg, static_cast<Agedge_t*>(object), 0) != nullptr)
        return true;
    return false;
  };
  std::vector<Agedge_t*> edges;
  for (Agnode_t* n = agfstnode(g); n; n = agnxtnode(g, n)) {
    if (!in_subgraph(n, true)) out.nodes.push_back({unquote(agnameof(n)), attributes_of(root, n, AGNODE)});
    // Only outgoing edges are followed, so an edge is met once, at its tail. That groups them by
    // tail node, hence the sort below.
    for (Agedge_t* e = agfstout(g, n); e; e = agnxtout(g, e))
      if (!in_subgraph(e, false)) edges.push_back(e);
  }
  std::sort(edges.begin(), edges.end(), [](Agedge_t* a, Agedge_t* b) { return AGSEQ(a) < AGSEQ(b); });
  for (Agedge_t* e : edges)
    out.edges.push_back({endpoint_of(agtail(e), e, "tailport"), endpoint_of(aghead(e), e, "headport")});
  for (Agraph_t* sg : subgraphs) out.subgraphs.push_back(read_graph(root, sg));
  return out;
}

// Precondition: cp is at most 0x10FFFF, the most that four bytes need to hold here. For example
// 0xE9 takes the second branch and gives 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// String-literal escapes decoded as a Python "unicode_escape" decoder does; bytes outside
// ASCII are kept as they are (the label's UTF-8 text stays UTF-8).
std::string decode_escapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 == s.size()) throw std::invalid_argument("label ends in a single backslash");
    const char c = s[++i];
    switch (c) {
      case '\\': out += '\\'; continue;
      case '\'': out += '\''; continue;
      case '"': out += '"'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\n': continue;
      default: break;
    }
    // One to three octal digits, the first already in c. The loop ends one past the last digit, so
    // i steps back for the outer ++i. "\101" runs through 1, 8, 65 and gives "A".
    if (c >= '0' && c <= '7') {
      uint32_t v = 0;
      size_t n = 0;
      while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') v = v * 8 + (s[i++] - '0'), ++n;
      --i;
      append_utf8(out, v);
      continue;
    }
    const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits) {
      uint32_t v = 0;
      for (size_t k = 1; k <= digits; ++k) {
        // The end of the text counts as a bad digit, so a short escape throws instead of reading
        // past the end.
        int h = i + k < s.size() ? hex_value(s[i + k]) : -1;
        if (h < 0) throw std::invalid_argument(std::string("truncated \\") + c + " escape in label");
        v = v * 16 + uint32_t(h);
      }
      if (v > 0x10FFFF) throw std::invalid_argument("illegal Unicode character in label escape");
      append_utf8(out, v);
      i += digits;
      continue;
    }
    if (c == 'N') throw std::invalid_argument("named character escapes (\\N{...}) are not supported in labels");
    // An unknown escape keeps its backslash. The record escapes such as "\l" and "\<" rely on
    // this: parse_bbcfg_block_instructions looks for them after decoding.
    out += '\\';
    out += c;
  }
  return out;
}

// One pass from left to right; inserted text is not searched again, so four backslashes halved
// give two, not one. `from` must not be empty, or the search would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at);
  s = std::move(out);
}

constexpr auto is_space = text::is_byte_space;

std::string trim(std::string_view s) { return std::string(text::strip_bytes(s)); }

// "XXXX:<white space>text<white space>;" (four hex digits): the text; none otherwise.
std::optional<std::string> instruction_of(const std::string& piece) {
  if (piece.size() < 7 || piece[4] != ':' || !is_space(piece[5])) return std::nullopt;
  for (int k = 0; k < 4; ++k)
    if (hex_value(piece[k]) < 0) return std::nullopt;
  size_t b = 5;
  while (b < piece.size() && is_space(piece[b])) ++b;
  std::string rest = piece.substr(b);
  if (rest.empty() || rest.find('\n') != std::string::npos) return std::nullopt;
  std::string text = rest;
  // A lone ";" is kept as the text. "0000:  MOV R1, R2 ;" loses its address, then the ";", and the
  // last trim removes the space before it: "MOV R1, R2".
  if (text.size() > 1 && text.back() == ';') text.pop_back();
  return trim(text);
}

}  // namespace

// The first match wins. The pointer refers into this node's own list and lasts only as long as
// that list is unchanged.
const std::string* BbcfgNode::attribute(const std::string& key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

// Searches this level only; a node held by a subgraph is not found from the parent.
const BbcfgNode* BbcfgGraph::node(const std::string& wanted) const {
  for (const auto& n : nodes)
    if (n.name == wanted) return &n;
  return nullptr;
}

// Reads left to right with one shared position and falls back to `whole` as soon as a part is
// empty or text is left over. "a:p:sw" gives name "a", port "p", compass "sw"; "a:p:x" has no
// valid compass and stays all name.
BbcfgEndpoint parse_endpoint(const std::string& text) {
  const std::string t = unquote(text);
  // "?name"?(:port)?(:compass)? from start to end; name and port hold no '"' or ':'.
  size_t pos = 0;
  auto run = [&](auto accept) {
    size_t start = pos;
    while (pos < t.size() && accept(t[pos])) ++pos;
    return t.substr(start, pos - start);
  };
  auto plain = [](char c) { return c != '"' && c != ':'; };
  BbcfgEndpoint whole{t, std::nullopt, std::nullopt};
  if (pos < t.size() && t[pos] == '"') ++pos;
  BbcfgEndpoint out{run(plain), std::nullopt, std::nullopt};
  if (out.name.empty()) return whole;
  // Removing the outer quotes from "\"a\":p" leaves a quote between name and port, which is
  // skipped here.
  if (pos < t.size() && t[pos] == '"') ++pos;
  if (pos < t.size() && t[pos] == ':') {
    ++pos;
    out.port = run(plain);
    if (out.port->empty()) return whole;
  }
  if (pos < t.size() && t[pos] == ':') {
    ++pos;
    out.compass = run([](char c) { return c == 'n' || c == 's' || c == 'e' || c == 'w'; });
    if (out.compass->empty()) return whole;
  }
  return pos == t.size() ? out : whole;
}

BbcfgGraph parse_cubin_bbcfg(const std::string& bbcfg_string, logging::Logger& logger) {
  LOG_INFO(logger, "parsing cubin bbcfg");
  std::string text = bbcfg_string;
  // Dot text always holds a brace or a line break; only a one-line text can name a file.
  if (!bbcfg_string.empty() && bbcfg_string.find_first_of("{\n") == std::string::npos &&
      pellam::Path::exists(bbcfg_string)) {
    std::ifstream in(bbcfg_string, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read dot file " + bbcfg_string);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // Held until the function returns, so that copying and closing the graph are covered as well as
  // the parse.
  std::lock_guard lock(cgraph_mutex);
  cgraph_errors.clear();
  agusererrf previous = agseterrf(collect_error);
  Agraph_t* g = agmemread(text.c_str());
  agseterrf(previous);
  if (!g) {
    // Collected messages mean the text was rejected; a null graph without messages means there was
    // nothing to read.
    std::string errors = trim(cgraph_errors);
    if (!errors.empty()) throw std::runtime_error("cannot read the basic-block graph: " + errors);
    throw std::invalid_argument("No graphs found");
  }
  // The graph is a raw library handle, so it is closed on both paths; copying can throw.
  try {
    BbcfgGraph out = read_graph(g, g);
    agclose(g);
    return out;
  } catch (...) {
    agclose(g);
    throw;
  }
}

std::vector<std::string> parse_bbcfg_block_instructions(const std::string& raw_label_data) {
  std::string text = decode_escapes(raw_label_data);
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == '{' || text[b] == '}')) ++b;
  while (e > b && (text[e - 1] == '{' || text[e - 1] == '}')) --e;
  text = text.substr(b, e - b);
  // The pairs run one after another over the whole text, so their order matters: halving a double
  // backslash can form an escape that a later pair still undoes.
  static const std::pair<std::string_view, std::string_view> replacements[] = {
      {"\\<", "<"}, {"\\>", ">"}, {"\\[", "["}, {"\\]", "]"}, {"\\(", "("},  {"\\)", ")"},
      {"\\,", ","}, {"\\\\", "\\"}, {"\\ ", " "}, {"\\-", "-"}, {"\\`", "`"}};
  for (const auto& [from, to] : replacements) replace_all(text, from, to);
  std::vector<std::string> out;
  size_t at = 0;
  // The text after the last "\l" is examined too. "{k:\l0000:  MOV R1, R2 ;\l0010:  EXIT ;\l}"
  // splits into "k:", two instruction pieces and an empty one; "k:" lacks the address form and is
  // dropped, leaving "MOV R1, R2" and "EXIT".
  while (true) {
    size_t hit = text.find("\\l", at);
    std::string piece = trim(std::string_view(text).substr(at, hit == std::string::npos ? std::string::npos : hit - at));
    if (!piece.empty())
      if (auto insn = instruction_of(piece)) out.push_back(*insn);
    if (hit == std::string::npos) break;
    at = hit + 2;
  }
  return out;
}

}  // namespace fennick
