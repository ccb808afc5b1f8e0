// Sorted id lists a memtable derives for reads at one snapshot: the members of a node label and
// the ids whose newest-wins answer the memtable gives (a visible version or a visible deletion).
// The tables are hash maps, so each list costs a full pass and a sort; reads at the same snapshot
// share one copy instead of paying that again per call.
//
// Whatever a memtable holds at or below a published snapshot never changes (later writes come at
// greater sequences), so a list built at snapshot s stays right for every read at s. The cache
// keeps the lists of the last snapshot asked for and starts over when another one is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace quarvelle {

using SharedIdList = std::shared_ptr<const std::vector<uint64_t>>;

class MemtableReadCache {
 public:
  // What the list is of.
  enum class List : uint8_t { NodeLabel, EdgeLabel, KnownNodes, KnownEdges };

  // The list of `what` (with `label` for the label lists) at `snapshot`, built by `build` when
  // the cache has none. `build` runs outside the cache's own lock; it takes the memtable's.
  SharedIdList get(List what, uint32_t label, uint64_t snapshot,
                   const std::function<std::vector<uint64_t>()>& build) const;

 private:
  static uint64_t key_of(List what, uint32_t label) {
    return (static_cast<uint64_t>(what) << 32) | label;
  }

  mutable std::mutex mutex_;
  mutable uint64_t snapshot_ = 0;
  mutable absl::flat_hash_map<uint64_t, SharedIdList> lists_;
};

}  // namespace quarvelle
