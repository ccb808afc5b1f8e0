// Read statements lowered once and run page after page. Lowering reads nothing of the database:
// label tokens, indexes and statistics are looked at only when a page is planned on its read
// view. A lowered statement is therefore a function of its text, its parameter values and its
// options, and an entry keyed by all three cannot go stale. The pages of one statement differ
// only in their cursor, which the key leaves out and each run supplies. What a page plans over
// its read view (the normalised pattern, its plan, node visibility) serves the next page over the
// same view, so each entry keeps the plan of the latest view beside the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "gql_lower/order_lowering.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/lowered_query.h"

namespace quarvelle {

// A graph-row read statement ready to run one page: its target with ORDER BY, SKIP and LIMIT
// attached and no cursor, and that target's graph-row query lowered. Immutable once built, so
// any number of runs may share one.
struct GqlPreparedRead {
  GqlReadTarget target;
  std::vector<GqlOrderItem> order;
  GqlSkipLimit paging;
  LoweredGraphRowQuery lowered;
};

// A statement's page plan over one read view: owned by one run at a time (the plan fills parts
// of itself on first use), taken from the cache for the run and handed back after it. It is held
// by pointer so that the plan, which points into itself, never moves.
struct GqlPagePlan {
  std::weak_ptr<const ReadView> view;
  std::optional<GraphRowPagePlan> plan;
};

// A small set of prepared statements of one database, the least recently used one dropped when
// a new one does not fit. Thread-safe; the lock is held for one lookup or one insertion.
class GqlStatementCache {
 public:
  static constexpr size_t kMaxEntries = 16;
  // What the kept texts and parameter values of all entries may hold together; a statement
  // larger than a quarter of it is never kept.
  static constexpr uint64_t kMaxBytes = uint64_t{16} << 20;

  // The statement prepared for this text, these parameter values (kinds and payloads, floats by
  // their bits) and these options except the cursor; null when none is kept. The parameters are
  // shared rather than copied: the caller that converted them once for a paged statement sends
  // the same map with each page, and the entry that holds that very map matches without
  // comparing a long parameter list value by value again.
  std::shared_ptr<const GqlPreparedRead> find(std::string_view text, const std::shared_ptr<const GqlParamMap>& params,
                                              const GqlRequestOptions& options);
  void keep(std::string_view text, std::shared_ptr<const GqlParamMap> params, const GqlRequestOptions& options,
            std::shared_ptr<const GqlPreparedRead> read);

  // The plan kept for `read` over `view`, taken out; a fresh one for `view` when none is kept
  // for that view (or `read` is no longer kept).
  std::unique_ptr<GqlPagePlan> take_plan(const GqlPreparedRead& read, const std::shared_ptr<const ReadView>& view);
  // Hands a run's plan back to `read`'s entry; the plans kept for other views are dropped, since
  // no later read sees those views again.
  void keep_plan(const GqlPreparedRead& read, std::unique_ptr<GqlPagePlan> plan);

  void clear();
  size_t size();

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const GqlParamMap> params;  // never null
    GqlRequestOptions options;  // without a cursor
    uint64_t bytes = 0;
    std::shared_ptr<const GqlPreparedRead> read;
    std::unique_ptr<GqlPagePlan> plan;
  };

  std::mutex lock_;
  std::vector<Entry> entries_;  // least recently used first
  uint64_t bytes_ = 0;
};

}  // namespace quarvelle
