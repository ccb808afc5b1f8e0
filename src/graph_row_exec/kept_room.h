#pragma once

// The room of a list that many small runs fill one after another (the runs of a page's anchor
// chunks): a run takes it empty and gives its list back when done, so the next run writes into
// memory already there instead of growing a list from nothing. Only room under `kCap` entries is
// kept, so that one wide run leaves no large buffer behind.

#include <cstddef>
#include <utility>
#include <vector>

namespace quarvelle {

template <class T, size_t kCap>
class KeptRoom {
 public:
  // The room kept, empty, for a run to fill; a run nested in another finds it taken and gets an
  // empty list of its own.
  std::vector<T> take() {
    std::vector<T> room = std::exchange(room_, {});
    room.clear();
    return room;
  }
  // Keeps `list`'s room for the next run while it stays under the cap and is larger than what
  // is kept.
  void give(std::vector<T>&& list) {
    if (list.capacity() > kCap || list.capacity() <= room_.capacity()) return;
    list.clear();
    room_ = std::move(list);
  }

 private:
  std::vector<T> room_;
};

}  // namespace quarvelle
