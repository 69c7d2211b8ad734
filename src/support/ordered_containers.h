// Insertion-ordered hash containers over a vector.
//
// tsl's ordered containers keep their values in a std::deque by default, which allocates
// its map and a first chunk even while empty; a program's model holds thousands of small
// ones (per function, per calling block, per variable accessed), so ours keep them in a
// vector. As with the deque, a reference into one does not survive an erase; with the
// vector it does not survive an insert either.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

namespace corvalent {

template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using OrderedMap = tsl::ordered_map<K, V, H, E, std::allocator<std::pair<K, V>>, std::vector<std::pair<K, V>>>;
template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using OrderedSet = tsl::ordered_set<K, H, E, std::allocator<K>, std::vector<K>>;

}  // namespace corvalent
