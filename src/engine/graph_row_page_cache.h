// Graph-row requests kept lowered and planned for their next pages. The pages of one request
// repeat it but for its cursor: lowering reads nothing of the database, so a lowered request is a
// function of the request's content and options alone; normalising and planning read the view,
// so their result is kept with the view it was made over and serves that view only (every write,
// index or schema change publishes a new view).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/lowered_query.h"

namespace quarvelle {

// One request ready for its next page: owned by one run at a time (its plan fills parts of
// itself on first use), taken out of the cache for the run and handed back after it.
struct GraphRowPreparedPage {
  std::string key;
  // A hash of `key`, so that telling two entries apart reads the whole key (every id of a long
  // list) only when they are likely the same.
  uint64_t key_hash = 0;
  GraphRowOptions options;
  uint64_t bytes = 0;
  // The number the cache kept this entry under first (0 until then); see GraphRowPageCache::take.
  uint64_t ticket = 0;
  LoweredGraphRowQuery lowered;
  // The view `plan` was made over.
  std::weak_ptr<const ReadView> view;
  std::optional<GraphRowPagePlan> plan;
};

// The exact content of a request that lowering reads, but for its cursor and options (compared
// apart): every pattern, expression, parameter value (floats by their bits), the page's skip and
// limit, the epoch and the output options.
std::string graph_row_page_key(const GraphRowQuery& request);
uint64_t graph_row_page_key_hash(const std::string& key);

// A few prepared requests of one database, the least recently used dropped when a new one does
// not fit. Thread-safe; the lock is held for one lookup or one insertion.
class GraphRowPageCache {
 public:
  static constexpr size_t kMaxEntries = 8;
  // What the kept requests may hold together (roughly); a request larger than a quarter of it is
  // never kept.
  static constexpr uint64_t kMaxBytes = uint64_t{16} << 20;

  // The request kept for this key and these options, taken out, with its plan dropped unless it
  // was made over `view`; null when none is kept. `key_hash` is graph_row_page_key_hash(key).
  std::unique_ptr<GraphRowPreparedPage> take(const std::string& key, uint64_t key_hash, const GraphRowOptions& options,
                                             const std::shared_ptr<const ReadView>& view);
  // The same for the entry kept under `ticket`, which keep gave a caller for the entry it handed
  // back: an entry's key and options never change, so that entry is the one the caller's key and
  // options would find, and no key is compared. Null when it is no longer kept.
  std::unique_ptr<GraphRowPreparedPage> take(uint64_t ticket, const std::shared_ptr<const ReadView>& view);
  // Keeps `page` (planned over `page->view`); the plans kept for other views are dropped, since
  // no later read sees those views again. Returns the ticket the entry is kept under (0 when it
  // is too large to keep).
  uint64_t keep(std::unique_ptr<GraphRowPreparedPage> page);
  void clear();
  size_t size();

 private:
  template <class Matches>
  std::unique_ptr<GraphRowPreparedPage> take_where(Matches&& matches, const std::shared_ptr<const ReadView>& view);

  std::mutex lock_;
  std::vector<std::unique_ptr<GraphRowPreparedPage>> entries_;  // least recently used first
  uint64_t bytes_ = 0;
  uint64_t last_ticket_ = 0;
};

}  // namespace quarvelle
