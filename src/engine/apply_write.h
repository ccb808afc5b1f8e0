// The last stage of every data write: log the planned ops, apply them to the active memtable,
// keep the label registry and the degree overlay in step, then run the flush trigger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core_write.h"
#include "memtable/degree_overlay.h"
#include "engine/engine.h"

namespace quarvelle {

// The state of an edge before the next operation on it: the first source (active memtable, frozen
// memtables newest first, segments newest first) that knows the id decides.
PriorEdgeState resolve_existing_for_apply(const Memtable& active,
                                          std::span<const ImmutableMemtableSlot> frozen,
                                          std::span<const SegmentHandle> segments,
                                          uint64_t edge_id);

// Checks, before anything is logged, that every label a planned op references is registered or
// ensured by an earlier op of the same plan, and that every ensure would register cleanly. So a
// logged batch can always be applied whole.
PlannedOpKinds check_planned_labels(const LabelTokenRegistry& registry, std::span<const WalOp> ops);

// check_planned_labels for a plan of node records alone, taken along the walk its planner makes
// over them anyway, while it holds the registry's shared lock: see() each record in log order;
// kinds() then answers as check_planned_labels would for those ops, or nothing when some label is
// not registered. The check is then left to check_planned_labels, which refuses the plan in its
// turn, after every refusal planning would have made first.
class NodeRecordLabelCheck {
 public:
  explicit NodeRecordLabelCheck(const LabelTokenRegistry& registry) : registered_(registry.node_labels) {}

  void see(const NodeRecord& record);
  // As if the records `later` saw came after those seen here (see LeadingNodeRunScan::append).
  void append(const NodeRecordLabelCheck& later);
  size_t seen() const { return seen_; }
  std::optional<PlannedOpKinds> kinds() const;

 private:
  const LabelTokenSpace& registered_;
  // The records of one plan mostly share one label set, and a set found registered stays so.
  std::optional<NodeLabelSet> known_;
  bool registered_all_ = true;
  size_t seen_ = 0;
  LeadingNodeRunScan run_;
};

struct ApplyOutcome {
  CoreWriteReply reply;
  PublishLevel level = kPublishNone;
};

// Called on the coordinator thread with the engine mutex held. A failure before the ops are
// logged leaves everything unchanged. Once they are logged and applied the reply is the plan's
// success: a later freeze or flush-queue failure is recorded in `deferred_failure` (and printed)
// for the next data write, never turned into this request's error.
ApplyOutcome apply_planned_batch(Engine& engine, PlannedWrite plan);

}  // namespace quarvelle
