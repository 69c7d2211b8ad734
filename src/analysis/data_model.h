// The analysis result model: what the block builders find for every symbol of the
// analysed ELF, and what the writers read back.
//
// CustomElfBlock is one basic block, identified by its start address (its hash, its key in
// the function's block map, its node in the function's control-flow graph). Blocks are
// shared, never copied: one block record is at once a value of its function's `blocks`, a
// node of the function's local transition graph and possibly a member of a FunctionInfo
// successor set, and the builder may still grow it in place (never its start address).
// CustomElfSymbolData is the result of one symbol; CustomElfData holds every result of
// one run, the call graph between functions by unique name, the coverage statistics and a
// block index by start address that is built on first demand and kept until a result is
// added (a block put into a result it already holds is not seen after a lookup).
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/light_digraph.h"
#include "analysis/statistics.h"
#include "core/insn.h"
#include "symbols/elf_symbol.h"
#include "support/ordered_containers.h"

namespace tonsel {
class Tonsel;
}

namespace corvalent {

// Blocks hold the disassembler's shared instruction records (InsnPtr) and compare them by
// identity, so two blocks holding different decodings of the same bytes differ.

// A text that many records hold alike, kept once and shared: the function name every
// block of a function carries. It never changes once made, and compares by its text.
class SharedName {
 public:
  SharedName(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT: implicit, like a string
  SharedName(const char* text) : SharedName(std::string(text)) {}                                 // NOLINT
  // A text kept elsewhere, which never changes and lives as long as `text` is held.
  explicit SharedName(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT
  friend bool operator==(const SharedName& a, const SharedName& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

struct CustomElfBlock {
  CustomElfBlock(uint64_t start_addr, uint64_t end_addr, uint64_t size, bool is_natural,
                 std::vector<InsnPtr> instructions, SharedName within_symbol)
      : start_addr(start_addr),
        end_addr(end_addr),
        size(size),
        is_natural(is_natural),
        instructions(std::move(instructions)),
        within_symbol(std::move(within_symbol)) {}

  bool operator==(const CustomElfBlock& o) const {
    return start_addr == o.start_addr && end_addr == o.end_addr && size == o.size &&
           is_natural == o.is_natural && instructions == o.instructions &&
           within_symbol == o.within_symbol;
  }

  uint64_t start_addr;
  uint64_t end_addr;  // exclusive: start_addr + size
  uint64_t size;
  bool is_natural;
  std::vector<InsnPtr> instructions;
  SharedName within_symbol;  // name_id of the function that holds the block
};

using BlockPtr = std::shared_ptr<CustomElfBlock>;

// Block records as graph nodes and set members: hashed by start address, equal by value.
struct BlockPtrHash {
  std::size_t operator()(const BlockPtr& b) const {
    return std::hash<uint64_t>{}(b ? b->start_addr : 0);
  }
};
struct BlockPtrEq {
  bool operator()(const BlockPtr& a, const BlockPtr& b) const {
    if (a == b) return true;
    return a && b && *a == *b;
  }
};

using BlockGraph = LightDiGraph<BlockPtr, BlockPtrHash, BlockPtrEq>;
using AddressGraph = LightDiGraph<uint64_t>;
using BlockSet = BlockGraph::NodeSet;

// Bytes inside a function that no block covers, with the block they most likely belong to.
struct BlockGap {
  std::string symbol_name;
  uint64_t gap_start;
  uint64_t gap_end;
  BlockPtr following_block;  // none for a gap that runs to the function's end
  BlockPtr owner;

  uint64_t size() const { return gap_end - gap_start; }
  bool operator==(const BlockGap& o) const {
    return symbol_name == o.symbol_name && gap_start == o.gap_start && gap_end == o.gap_end &&
           BlockPtrEq{}(following_block, o.following_block) && BlockPtrEq{}(owner, o.owner);
  }
};


using BlockMap = OrderedMap<uint64_t, BlockPtr>;

// Calling block -> its targets outside the function, the blocks in the order first met, as
// an ordered map would hold them. Most functions of a large program call nothing: an empty
// one holds no map.
class AddressCallGraph {
 public:
  using Map = OrderedMap<uint64_t, OrderedSet<uint64_t>>;
  using const_iterator = Map::const_iterator;

  AddressCallGraph() = default;
  AddressCallGraph(const AddressCallGraph& o) : map_(o.map_ ? std::make_unique<Map>(*o.map_) : nullptr) {}
  AddressCallGraph& operator=(const AddressCallGraph& o) {
    if (this != &o) map_ = o.map_ ? std::make_unique<Map>(*o.map_) : nullptr;
    return *this;
  }
  AddressCallGraph(AddressCallGraph&&) noexcept = default;
  AddressCallGraph& operator=(AddressCallGraph&&) noexcept = default;

  // The block's targets, made empty when it has none.
  OrderedSet<uint64_t>& operator[](uint64_t block) {
    if (!map_) map_ = std::make_unique<Map>();
    return (*map_)[block];
  }
  // Takes the block's targets out (later blocks move up one place); none when it has none.
  std::optional<OrderedSet<uint64_t>> take(uint64_t block);

  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(uint64_t block) const { return map().find(block); }
  bool contains(uint64_t block) const { return map_ && map_->contains(block); }
  size_t size() const { return map_ ? map_->size() : 0; }
  bool empty() const { return size() == 0; }
  friend bool operator==(const AddressCallGraph& a, const AddressCallGraph& b) { return a.map() == b.map(); }

 private:
  const Map& map() const;
  std::unique_ptr<Map> map_;
};

struct CustomElfSymbolData {
  CustomElfSymbolData(ELFSymbolPtr symbol, BlockMap blocks, AddressCallGraph call_graph,
                      std::shared_ptr<BlockGraph> local_transition_graph,
                      std::shared_ptr<AddressGraph> control_flow_graph)
      : symbol(std::move(symbol)),
        blocks(std::move(blocks)),
        call_graph(std::move(call_graph)),
        local_transition_graph(std::move(local_transition_graph)),
        control_flow_graph(std::move(control_flow_graph)) {}

  // A result with no blocks, no calls and no graphs (variables, stub targets).
  static std::shared_ptr<CustomElfSymbolData> empty_for(ELFSymbolPtr symbol);
  // Gives the result two new empty graphs where it has none.
  void make_graphs();

  // Graphs compare by identity (two results without graphs alike).
  bool operator==(const CustomElfSymbolData& o) const;
  std::size_t hash() const;  // hash of symbol.name_id

  ELFSymbolPtr symbol;
  BlockMap blocks;
  AddressCallGraph call_graph;  // calling block -> targets outside the function
  // Both graphs or neither: a result without graphs (most functions of a large program,
  // whose one block leads nowhere) stands for graphs whose nodes are its blocks in block
  // order, without an edge.
  std::shared_ptr<BlockGraph> local_transition_graph;
  std::shared_ptr<AddressGraph> control_flow_graph;
};

// The result's local transition graph, or for a result without graphs a new one of its
// blocks, unlinked.
std::shared_ptr<const BlockGraph> local_transition_graph_of(const CustomElfSymbolData& function);

using SymbolDataPtr = std::shared_ptr<CustomElfSymbolData>;

// What the segment and block writers need to process one function.
struct FunctionInfo {
  SymbolDataPtr elf_function;
  OrderedMap<uint64_t, SymbolDataPtr> call_graph_map;  // null: no function starts there
  OrderedMap<uint64_t, BlockSet> control_flow_graph_map;
  std::shared_ptr<tonsel::Tonsel> tonsel;
};

// The call graph between functions by name: each caller's callees in the order first
// met, each once, callers in the order first met. Every name is kept once for the whole
// graph (a program's graph names each function many times), and an edge costs four bytes.
class NameCallGraph {
  struct Names {
    std::deque<std::string> names;  // stable: `ids` views them
    std::unordered_map<std::string_view, uint32_t> ids;
    uint32_t id(std::string_view name);
  };

 public:
  // One caller's callees.
  class Row {
   public:
    class const_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string*;
      using reference = const std::string&;
      const_iterator() = default;
      const_iterator(const Names* names, const uint32_t* at) : names_(names), at_(at) {}
      const std::string& operator*() const { return names_->names[*at_]; }
      const std::string* operator->() const { return &**this; }
      const_iterator& operator++() {
        ++at_;
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator old = *this;
        ++at_;
        return old;
      }
      bool operator==(const const_iterator& o) const { return at_ == o.at_; }

     private:
      const Names* names_ = nullptr;
      const uint32_t* at_ = nullptr;
    };

    // Adds the callee unless the row has it.
    void insert(std::string_view name);
    size_t count(std::string_view name) const;
    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    const_iterator begin() const { return {names_, ids_.data()}; }
    const_iterator end() const { return {names_, ids_.data() + ids_.size()}; }
    bool operator==(const Row& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

   private:
    friend class NameCallGraph;
    explicit Row(Names* names) : names_(names) {}
    bool has(uint32_t id) const;
    Names* names_;
    std::vector<uint32_t> ids_;
    std::unique_ptr<std::unordered_set<uint32_t>> seen_;  // a long row's ids, for look-ups
  };

  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, const Row&>;
    using difference_type = std::ptrdiff_t;
    const_iterator(const NameCallGraph* graph, size_t i) : graph_(graph), i_(i) {}
    value_type operator*() const { return {graph_->names_->names[graph_->callers_[i_]], graph_->rows_[i_]}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const NameCallGraph* graph_;
    size_t i_;
  };

  NameCallGraph() : names_(std::make_shared<Names>()) {}
  NameCallGraph(const NameCallGraph& o);
  NameCallGraph& operator=(const NameCallGraph& o);
  NameCallGraph(NameCallGraph&&) noexcept = default;
  NameCallGraph& operator=(NameCallGraph&&) noexcept = default;

  // The caller's row, made empty when the graph has none. The reference lasts until the
  // next row is made.
  Row& operator[](std::string_view caller);
  // Room for this many callers (and their names) in all.
  void reserve(size_t callers);
  // The name as the graph keeps it (kept from now on when it is new), for records that
  // name a function many times over: the graph's copy serves them all.
  SharedName shared_name(std::string_view name);
  bool contains(std::string_view caller) const;
  const Row& at(std::string_view caller) const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }
  bool operator==(const NameCallGraph& o) const;

 private:
  std::optional<size_t> row_of(std::string_view caller) const;
  std::shared_ptr<Names> names_;  // shared by copies: names are only ever added
  std::vector<uint32_t> callers_;  // each row's caller
  std::vector<Row> rows_;
  // Name id -> its row (NO_ROW: none; ids past the end have none either).
  static constexpr uint32_t NO_ROW = ~uint32_t{0};
  std::vector<uint32_t> row_at_;
};

class CustomElfData {
 public:
  CustomElfData(std::vector<SymbolDataPtr> functions, std::vector<SymbolDataPtr> variables,
                NameCallGraph call_graph)
      : functions_(std::move(functions)),
        variables_(std::move(variables)),
        call_graph_(std::move(call_graph)) {}

  const std::vector<SymbolDataPtr>& get_functions() const { return functions_; }
  const std::vector<SymbolDataPtr>& get_variables() const { return variables_; }
  // Every function result, then every variable result.
  std::vector<SymbolDataPtr> get_symbols() const;
  // The block index, built from every result on the first call that finds a block and
  // kept until a result is added; on equal start addresses the later result's block wins.
  const BlockMap& get_blocks() const;
  // The block starting exactly at the address, or null.
  BlockPtr get_block(uint64_t target_block_address) const;
  NameCallGraph& get_callgraph() { return call_graph_; }
  const NameCallGraph& get_callgraph() const { return call_graph_; }
  // The first function result whose symbol's address is `address`, or null (linear).
  SymbolDataPtr get_function_from_address(uint64_t address) const;
  const std::optional<CustomElfDataStatistics>& get_statistics() const { return statistics_; }

  // A builder adds its results one by one. An index built before is dropped, so that a
  // later lookup finds the blocks of the new result too.
  void add_function(SymbolDataPtr function);
  void add_variable(SymbolDataPtr variable);
  void set_statistics(CustomElfDataStatistics statistics) { statistics_ = std::move(statistics); }

  bool operator==(const CustomElfData& o) const;

 private:
  std::vector<SymbolDataPtr> functions_;
  std::vector<SymbolDataPtr> variables_;
  NameCallGraph call_graph_;
  std::optional<CustomElfDataStatistics> statistics_;
  mutable BlockMap blocks_;  // the block index, built on first use
};

}  // namespace corvalent
