#include "memtable/memtable_read_cache.h"

namespace quarvelle {

SharedIdList MemtableReadCache::get(List what, uint32_t label, uint64_t snapshot,
                                    const std::function<std::vector<uint64_t>()>& build) const {
  const uint64_t key = key_of(what, label);
  {
    std::lock_guard guard(mutex_);
    if (snapshot_ == snapshot) {
      if (const auto it = lists_.find(key); it != lists_.end()) return it->second;
    }
  }
  auto list = std::make_shared<const std::vector<uint64_t>>(build());
  std::lock_guard guard(mutex_);
  if (snapshot_ != snapshot) {
    // Reads move forward: a newer snapshot replaces the lists, an older one (a read that loaded
    // its view earlier) only gets its own list.
    if (snapshot < snapshot_) return list;
    lists_.clear();
    snapshot_ = snapshot;
  }
  lists_.insert_or_assign(key, list);
  return list;
}

}  // namespace quarvelle
