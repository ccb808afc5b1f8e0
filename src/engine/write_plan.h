// The write planner: turns one data write into the ordered log operations that realise it, with
// ids, label tokens, timestamps and every check settled before anything is logged. It reads the
// engine's current state and registry but never writes the log, the memtables or the manifest;
// apply_planned_batch does that with the plan. A refused request allocates nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "core/engine_error.h"
#include "engine/core_write.h"
#include "engine/engine.h"

namespace quarvelle {

// Whole milliseconds since the Unix epoch; a plan reads it once and uses that value throughout.
using PlanClock = std::function<int64_t()>;

// The wall clock, truncated to milliseconds; 0 for a clock before 1970.
int64_t planner_wall_clock_ms();

// Plans a transaction commit with the request's clock; the transaction layer provides it.
using TxnCommitPlanner =
    std::function<PlannedWrite(Engine&, CoreWriteRequest::TxnCommit&, const PlanClock&)>;

struct WritePlanServices {
  PlanClock clock;               // absent: the wall clock
  TxnCommitPlanner txn_commit;   // absent: commits are refused
};

PlannedWrite plan_write_request(Engine& engine, CoreWriteRequest& request);
PlannedWrite plan_write_request(Engine& engine, CoreWriteRequest& request,
                                const WritePlanServices& services);

// What the engine installs as its `write_planner`.
WritePlannerFn make_write_planner(WritePlanServices services = {});

// Refusals of a request that needs a new id when the counter stands at the largest value.
EngineError node_id_counter_overflow();
EngineError edge_id_counter_overflow();


}  // namespace quarvelle
