// Native pipeline requests kept validated for their next pages. Reading a result page by page
// sends the same request again with each page's cursor, and validation reads nothing but the
// request (no view, no database), so a request of the same text takes the validated form kept
// for it. What the pages share over one read view (the first Match's pattern and plan) is kept
// beside it with the view it was made over.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_ir/validate.h"

namespace quarvelle {

// One request ready for its next page: owned by one run at a time (its memo fills on first use),
// taken out of the cache for the run and handed back after it.
struct KeptPipelineRequest {
  // The request's structural text without its cursor.
  std::string key;
  std::shared_ptr<const ValidatedGraphPipeline> pipeline;
  AnchorPlanMemo memo;
  // The view `memo` was made over.
  std::weak_ptr<const ReadView> memo_view;
};

// A few kept requests of one database, the least recently used dropped when a new one does not
// fit. Thread-safe; the lock is held for one lookup or one insertion.
class PipelineRequestCache {
 public:
  static constexpr size_t kMaxEntries = 4;

  // The request kept for this key, taken out; null when none is kept.
  std::unique_ptr<KeptPipelineRequest> take(std::string_view key);
  void keep(std::unique_ptr<KeptPipelineRequest> request);
  void clear();

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<KeptPipelineRequest>> entries_;  // least recently used first
};

}  // namespace quarvelle
