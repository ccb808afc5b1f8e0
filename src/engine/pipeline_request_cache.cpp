#include "engine/pipeline_request_cache.h"

#include <utility>

namespace quarvelle {

std::unique_ptr<KeptPipelineRequest> PipelineRequestCache::take(std::string_view key) {
  const std::lock_guard<std::mutex> held(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->key == key) {
      std::unique_ptr<KeptPipelineRequest> found = std::move(*it);
      entries_.erase(it);
      return found;
    }
  }
  return nullptr;
}

void PipelineRequestCache::keep(std::unique_ptr<KeptPipelineRequest> request) {
  // Dropped entries are destroyed after the lock is let go.
  std::vector<std::unique_ptr<KeptPipelineRequest>> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  // Two runs of one request that overlapped hand back one entry each; the later one stays.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->key == request->key) {
      dropped.push_back(std::move(*it));
      entries_.erase(it);
      break;
    }
  }
  while (entries_.size() >= kMaxEntries) {
    dropped.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  entries_.push_back(std::move(request));
}

void PipelineRequestCache::clear() {
  std::vector<std::unique_ptr<KeptPipelineRequest>> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  dropped.swap(entries_);
}

}  // namespace quarvelle
