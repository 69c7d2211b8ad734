/*
 * Fills, looks up and compares the results of one analysis run. The call graph turns each name
 * into a small id through a table it shares with its copies, so a query goes from text to id to
 * row. Queries leave that table alone, while making a row, inserting a callee or asking for a
 * shared name may add to it. A symbol's result may lack its call map and graphs, and the accessors
 * here then supply an empty or unlinked one. The block index is derived from the results: a lookup
 * builds it and adding a result drops it.
 */
#include "analysis/data_model.h"

#include <algorithm>
#include <stdexcept>

namespace corvalent {

uint32_t NameCallGraph::Names::id(std::string_view name) {
  if (auto it = ids.find(name); it != ids.end()) return it->second;
  // The map's key must view the deque's own copy, since the caller's text may be gone after this
  // call. The id is the name's position in the deque, so ids run from 0 without gaps.
  const std::string& kept = names.emplace_back(name);
  return ids.emplace(kept, static_cast<uint32_t>(names.size() - 1)).first->second;
}

bool NameCallGraph::Row::has(uint32_t id) const {
  if (seen_) return seen_->contains(id);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void NameCallGraph::Row::insert(std::string_view name) {
  const uint32_t id = names_->id(name);
  if (has(id)) return;
  // The id goes in before the set is built, so the 17th callee creates a set that already holds
  // all 17. From then on both containers must get every new id: the vector keeps the order, the
  // set answers has().
  ids_.push_back(id);
  constexpr size_t kScanned = 16;  // a short row is scanned
  if (seen_) seen_->insert(id);
  else if (ids_.size() > kScanned) seen_ = std::make_unique<std::unordered_set<uint32_t>>(ids_.begin(), ids_.end());
}

// Looks the name up without adding it, so asking about an unknown callee does not grow the shared
// table.
size_t NameCallGraph::Row::count(std::string_view name) const {
  auto it = names_->ids.find(name);
  return it != names_->ids.end() && has(it->second) ? 1 : 0;
}

NameCallGraph::NameCallGraph(const NameCallGraph& o) : names_(o.names_), callers_(o.callers_), row_at_(o.row_at_) {
  rows_.reserve(o.rows_.size());
  for (const Row& r : o.rows_) {
    // Rows hold a plain pointer to the name table, which stays valid because the copy shares
    // ownership of that same table. The ids can therefore be copied as they are.
    Row& copy = rows_.emplace_back(Row(names_.get()));
    copy.ids_ = r.ids_;
    if (r.seen_) copy.seen_ = std::make_unique<std::unordered_set<uint32_t>>(*r.seen_);
  }
}

NameCallGraph& NameCallGraph::operator=(const NameCallGraph& o) {
  // The copy is complete before anything is moved in, so an exception while copying leaves this
  // graph as it was.
  if (this != &o) *this = NameCallGraph(o);
  return *this;
}

std::optional<size_t> NameCallGraph::row_of(std::string_view caller) const {
  auto id = names_->ids.find(caller);
  // A name can have an id past the end of row_at_ when it was added only as a callee, or through
  // another graph sharing the table.
  if (id == names_->ids.end() || id->second >= row_at_.size() || row_at_[id->second] == NO_ROW) return std::nullopt;
  return row_at_[id->second];
}

NameCallGraph::Row& NameCallGraph::operator[](std::string_view caller) {
  const uint32_t id = names_->id(caller);
  // Ids count callees too, so row_at_ can have holes: with main as id 0, its callee f as id 1 and
  // then caller g as id 2, it becomes {0, NO_ROW, 1}.
  if (id >= row_at_.size()) row_at_.resize(size_t{id} + 1, NO_ROW);
  if (row_at_[id] == NO_ROW) {
    if (rows_.size() >= NO_ROW) throw std::length_error("call graph too large");
    row_at_[id] = static_cast<uint32_t>(rows_.size());
    callers_.push_back(id);
    rows_.push_back(Row(names_.get()));
  }
  return rows_[row_at_[id]];
}

// The returned name points at one string but shares ownership of the whole table, which therefore
// outlives the graph while such a name is held.
SharedName NameCallGraph::shared_name(std::string_view name) {
  // Names are only ever added, and the deque never moves one: the view lasts as long as
  // the names do.
  return SharedName(std::shared_ptr<const std::string>(names_, &names_->names[names_->id(name)]));
}

void NameCallGraph::reserve(size_t callers) {
  names_->ids.reserve(callers);
  callers_.reserve(callers);
  rows_.reserve(callers);
  row_at_.reserve(callers);
}

bool NameCallGraph::contains(std::string_view caller) const { return row_of(caller).has_value(); }

const NameCallGraph::Row& NameCallGraph::at(std::string_view caller) const {
  auto i = row_of(caller);
  if (!i) throw std::out_of_range("no call graph row for " + std::string(caller));
  return rows_[*i];
}

// Compares texts, not ids, because two graphs with separate tables may number the same name
// differently. The order of callers and callees counts.
bool NameCallGraph::operator==(const NameCallGraph& o) const {
  if (rows_.size() != o.rows_.size()) return false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (names_->names[callers_[i]] != o.names_->names[o.callers_[i]] || !(rows_[i] == o.rows_[i])) return false;
  }
  return true;
}

std::optional<OrderedSet<uint64_t>> AddressCallGraph::take(uint64_t block) {
  if (!map_) return std::nullopt;
  auto it = map_->find(block);
  if (it == map_->end()) return std::nullopt;
  // The targets are moved out before the erase, which destroys the entry.
  OrderedSet<uint64_t> taken = std::move(it.value());
  map_->erase(it);
  return taken;
}

// One static empty map serves every graph without its own, so begin(), end() and find() on such a
// graph give iterators of the same container and can be compared.
const AddressCallGraph::Map& AddressCallGraph::map() const {
  static const Map none;
  return map_ ? *map_ : none;
}

std::shared_ptr<CustomElfSymbolData> CustomElfSymbolData::empty_for(ELFSymbolPtr symbol) {
  return std::make_shared<CustomElfSymbolData>(std::move(symbol), BlockMap{}, AddressCallGraph{}, nullptr, nullptr);
}

// New graphs start without nodes even when the result already has blocks; the caller adds them.
void CustomElfSymbolData::make_graphs() {
  if (!local_transition_graph) local_transition_graph = std::make_shared<BlockGraph>();
  if (!control_flow_graph) control_flow_graph = std::make_shared<AddressGraph>();
}

// A graph built here is not stored in the result, so each call makes another, though its nodes are
// the result's own block records.
std::shared_ptr<const BlockGraph> local_transition_graph_of(const CustomElfSymbolData& function) {
  if (function.local_transition_graph) return function.local_transition_graph;
  auto graph = std::make_shared<BlockGraph>();
  for (const auto& [start, block] : function.blocks) graph->add_node(block);
  return graph;
}

bool CustomElfSymbolData::operator==(const CustomElfSymbolData& o) const {
  bool same_symbol = symbol == o.symbol || (symbol && o.symbol && *symbol == *o.symbol);
  // The size check also keeps the second iterator from running past its end in the loop below,
  // which compares blocks position by position.
  if (!same_symbol || blocks.size() != o.blocks.size()) return false;
  auto it = o.blocks.begin();
  for (const auto& [addr, block] : blocks) {
    if (addr != it->first || !BlockPtrEq{}(block, it->second)) return false;
    ++it;
  }
  return call_graph == o.call_graph && local_transition_graph == o.local_transition_graph &&
         control_flow_graph == o.control_flow_graph;
}

std::size_t CustomElfSymbolData::hash() const {
  return std::hash<std::string>{}(symbol ? symbol->name_id() : std::string());
}

std::vector<SymbolDataPtr> CustomElfData::get_symbols() const {
  std::vector<SymbolDataPtr> all;
  all.reserve(functions_.size() + variables_.size());
  all.insert(all.end(), functions_.begin(), functions_.end());
  all.insert(all.end(), variables_.begin(), variables_.end());
  return all;
}

const BlockMap& CustomElfData::get_blocks() const {
  // An empty index means not built yet, so while no result has a block each call scans them all
  // again.
  if (!blocks_.empty()) return blocks_;
  auto index = [this](const std::vector<SymbolDataPtr>& results) {
    for (const auto& result : results) {
      // The key is the block's own start address, not its key in the result's map.
      for (const auto& [key, block] : result->blocks) blocks_[block->start_addr] = block;
    }
  };
  index(functions_);
  index(variables_);
  return blocks_;
}

BlockPtr CustomElfData::get_block(uint64_t target_block_address) const {
  const BlockMap& index = get_blocks();
  auto it = index.find(target_block_address);
  return it == index.end() ? nullptr : it->second;
}

SymbolDataPtr CustomElfData::get_function_from_address(uint64_t address) const {
  for (const auto& f : functions_) {
    // A result without a symbol is passed over.
    if (f->symbol && f->symbol->addr() == address) return f;
  }
  return nullptr;
}

bool CustomElfData::operator==(const CustomElfData& o) const {
  auto same_list = [](const std::vector<SymbolDataPtr>& a, const std::vector<SymbolDataPtr>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Entries that are the same record, or both null, match without a deep comparison.
      if (a[i] != b[i] && !(a[i] && b[i] && *a[i] == *b[i])) return false;
    }
    return true;
  };
  if (!same_list(functions_, o.functions_) || !same_list(variables_, o.variables_) ||
      call_graph_ != o.call_graph_ || statistics_ != o.statistics_ ||
      blocks_.size() != o.blocks_.size())
    return false;
  auto it = o.blocks_.begin();
  for (const auto& [addr, block] : blocks_) {
    if (addr != it->first || !BlockPtrEq{}(block, it->second)) return false;
    ++it;
  }
  return true;
}

void CustomElfData::add_function(SymbolDataPtr function) {
  functions_.push_back(std::move(function));
  // A reference obtained earlier from get_blocks() sees the index empty until the next lookup
  // refills it.
  blocks_.clear();
}

void CustomElfData::add_variable(SymbolDataPtr variable) {
  variables_.push_back(std::move(variable));
  blocks_.clear();
}

}  // namespace corvalent
