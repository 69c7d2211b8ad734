// An input iterator over the positions of a container that makes each element on demand.
//
// Containers that keep an element's parts apart (addresses in one array, kinds or sizes in
// another) cannot hand out references; they give each element by value from a member
// `Get(position)`, and this iterator walks the positions. `->` works on a copy.
#pragma once

#include <cstddef>
#include <iterator>

namespace corvalent {

template <class Owner, class Value, Value (Owner::*Get)(size_t) const>
class PositionIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  struct pointer {
    Value value;
    const Value* operator->() const { return &value; }
  };

  PositionIterator() = default;
  PositionIterator(const Owner* owner, size_t i) : owner_(owner), i_(i) {}
  Value operator*() const { return (owner_->*Get)(i_); }
  pointer operator->() const { return {**this}; }
  PositionIterator& operator++() {
    ++i_;
    return *this;
  }
  PositionIterator operator++(int) {
    PositionIterator was = *this;
    ++i_;
    return was;
  }
  // Iterators of one container compare by position alone.
  bool operator==(const PositionIterator& o) const { return i_ == o.i_; }

 private:
  const Owner* owner_ = nullptr;
  size_t i_ = 0;
};

}  // namespace corvalent
