#include "analysis/data_model.h"

namespace corvalent {

std::shared_ptr<CustomElfSymbolData> CustomElfSymbolData::empty_for(ELFSymbolPtr symbol) {
  return std::make_shared<CustomElfSymbolData>(std::move(symbol), BlockMap{}, AddressCallGraph{},
                                               std::make_shared<BlockGraph>(),
                                               std::make_shared<AddressGraph>());
}

bool CustomElfSymbolData::operator==(const CustomElfSymbolData& o) const {
  bool same_symbol = symbol == o.symbol || (symbol && o.symbol && *symbol == *o.symbol);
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
  if (!blocks_.empty()) return blocks_;
  auto index = [this](const std::vector<SymbolDataPtr>& results) {
    for (const auto& result : results) {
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
    if (f->symbol && f->symbol->addr() == address) return f;
  }
  return nullptr;
}

bool CustomElfData::operator==(const CustomElfData& o) const {
  auto same_list = [](const std::vector<SymbolDataPtr>& a, const std::vector<SymbolDataPtr>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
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
  blocks_.clear();
}

void CustomElfData::add_variable(SymbolDataPtr variable) {
  variables_.push_back(std::move(variable));
  blocks_.clear();
}

}  // namespace corvalent
