// The maintenance methods: stats() reads the live engine under its mutex, scrub() only copies
// its manifest under it; sync, flush, ingest mode and compaction are one coordinator request each.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/engine_scrub.h"
#include "memtable/memtable.h"
#include "memtable/memtable_read.h"

#include "classes.h"
#include "database.h"
#include "results.h"

namespace quarvelle::py {
namespace {

// Every figure in one pass under the engine mutex, so they describe one moment.
DbStatsData gather_stats(Engine& engine) {
  DbStatsData stats;
  stats.segment_count = engine.segments.size();
  if (engine.active_memtable) {
    // Each of these takes the memtable's read lock for its own read.
    stats.active_memtable_bytes = memtable_approx_bytes(*engine.active_memtable);
    stats.node_tombstone_count = memtable_deleted_node_ids(*engine.active_memtable).size();
    stats.edge_tombstone_count = memtable_deleted_edge_ids(*engine.active_memtable).size();
  }
  stats.immutable_memtable_count = engine.frozen_memtables.size();
  stats.immutable_memtable_bytes = engine.immutable_memtable_bytes;
  stats.pending_flush_count = static_cast<uint64_t>(
      std::count_if(engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
                    [](const ImmutableMemtableSlot& slot) { return slot.in_flight; }));
  if (engine.wal_sync_mode.is_group_commit()) {
    stats.wal_sync_mode = "group-commit";
    if (engine.group_commit) {
      std::lock_guard lock(engine.group_commit->mutex);
      stats.pending_wal_bytes = engine.group_commit->pending_bytes;
    }
  } else {
    stats.wal_sync_mode = "immediate";
  }
  stats.active_wal_generation_id = engine.active_wal_generation;
  stats.oldest_retained_wal_generation_id = engine.active_wal_generation;
  const auto& epochs = engine.manifest.pending_flush_epochs;
  if (!epochs.empty()) {
    uint64_t oldest = epochs.front().wal_generation_id;
    for (const FlushEpochMeta& epoch : epochs) oldest = std::min(oldest, epoch.wal_generation_id);
    stats.oldest_retained_wal_generation_id = oldest;
  }
  // Compaction does not record when it last installed a result yet, so this stays absent.
  stats.last_compaction_ms = std::nullopt;
  return stats;
}

PyObject* stats(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, ClassId::Quarvelle);
    DatabaseHandle handle = acquire_engine(self);
    DbStatsData data = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      return with_engine_locked(rt, [&](Engine& engine) { return gather_stats(engine); });
    });
    return new_object(std::move(data)).release();
  });
}

// The reply of the expected kind, or the internal error naming what the method must return.
template <typename Expected>
Expected expect_reply(CoreWriteResponse reply, const char* unreachable) {
  if (auto* value = std::get_if<Expected>(&reply.value)) return std::move(*value);
  throw InternalFailure(fmt::format("internal error: entered unreachable code: {}", unreachable));
}

template <typename Request>
CoreWriteResponse submit_request(PyObject* self) {
  check_receiver(self, ClassId::Quarvelle);
  DatabaseHandle handle = acquire_engine(self);
  return with_engine(std::move(handle),
                     [&](DatabaseRuntime& rt) { return submit(rt, Request{}); });
}

PyObject* sync(PyObject* self, PyObject*) {
  return guarded([&] {
    expect_reply<CoreWriteResponse::Unit>(submit_request<CoreWriteRequest::Sync>(self),
                                          "sync must return unit");
    return Py_NewRef(Py_None);
  });
}

PyObject* ingest_mode(PyObject* self, PyObject*) {
  return guarded([&] {
    expect_reply<CoreWriteResponse::Unit>(submit_request<CoreWriteRequest::IngestMode>(self),
                                          "ingest_mode must return unit");
    return Py_NewRef(Py_None);
  });
}

PyObject* flush(PyObject* self, PyObject*) {
  return guarded([&] {
    auto flushed = expect_reply<CoreWriteResponse::Flushed>(
        submit_request<CoreWriteRequest::Flush>(self),
        "flush must return optional segment info");
    if (!flushed.segment) return Py_NewRef(Py_None);
    const SegmentInfo& info = *flushed.segment;
    return new_object(SegmentInfoData{info.id, info.node_count, info.edge_count}).release();
  });
}

PyRef compaction_result(const std::optional<CompactionStats>& stats) {
  if (!stats) return PyRef::borrow(Py_None);
  return new_object(compaction_stats_data(*stats));
}

PyObject* end_ingest(PyObject* self, PyObject*) {
  return guarded([&] {
    auto compacted = expect_reply<CoreWriteResponse::Compacted>(
        submit_request<CoreWriteRequest::EndIngest>(self),
        "end_ingest must return optional compaction stats");
    return compaction_result(compacted.stats).release();
  });
}

PyObject* compact(PyObject* self, PyObject*) {
  return guarded([&] {
    auto compacted = expect_reply<CoreWriteResponse::Compacted>(
        submit_request<CoreWriteRequest::Compact>(self),
        "compact must return optional compaction stats");
    return compaction_result(compacted.stats).release();
  });
}

constexpr Param kProgressParams[] = {{"callback", true}};
constexpr FunctionSignature kProgressSig{"Quarvelle", "compact_with_progress", kProgressParams};

// The compaction driver that reports progress runs on the caller's thread and arrives with the
// flush and compaction machinery; until then the method refuses as compact() does.
PyObject* compact_with_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(kProgressSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    DatabaseHandle handle = acquire_engine(self);
    with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      if (rt.lifecycle.load() != Lifecycle::Open) throw EngineError::database_closed();
      throw EngineError::invalid_operation("compaction with progress is not available yet");
    });
    return Py_NewRef(Py_None);
  });
}

ScrubReportData scrub_report_data(ScrubReport report) {
  ScrubReportData data{report.total_components_checked, report.total_components_ok,
                       report.total_components_failed,  report.total_bytes_digested,
                       report.duration_ms,              {}};
  data.segments.reserve(report.segments.size());
  for (SegmentScrubResult& segment : report.segments) {
    SegmentScrubResultData s{segment.segment_id, segment.components_ok, segment.bytes_digested, {}};
    s.findings.reserve(segment.findings.size());
    for (ComponentScrubFinding& f : segment.findings) {
      s.findings.push_back({std::move(f.component_kind),
                            scrub_finding_name(static_cast<uint8_t>(f.finding_type)),
                            std::move(f.detail)});
    }
    data.segments.push_back(std::move(s));
  }
  return data;
}

// Only the manifest copy is taken under the engine mutex (and counted as a read); the scrub
// itself runs outside both, so writes, flushes and a close do not wait for it.
PyObject* scrub(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, ClassId::Quarvelle);
    DatabaseHandle handle = acquire_engine(self);
    ScrubReportData data = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      std::filesystem::path dir;
      const ManifestState snapshot = with_engine_locked(rt, [&](Engine& engine) {
        dir = engine.path;
        return scrub_manifest_snapshot(engine);
      });
      return scrub_report_data(scrub_engine_segments(dir, snapshot));
    });
    return new_object(std::move(data)).release();
  });
}

MethodItem noargs_method(const char* name, PyCFunction function) {
  return MethodItem{name, function, METH_NOARGS, "($self)"};
}

}  // namespace

void add_maintenance_methods(std::vector<ClassItem>& items) {
  items.push_back(noargs_method("stats", &stats));
  items.push_back(noargs_method("scrub", &scrub));
  items.push_back(noargs_method("sync", &sync));
  items.push_back(noargs_method("flush", &flush));
  items.push_back(noargs_method("ingest_mode", &ingest_mode));
  items.push_back(noargs_method("end_ingest", &end_ingest));
  items.push_back(noargs_method("compact", &compact));
  items.push_back(
      fastcall_method<&compact_with_progress>("compact_with_progress", "($self, callback)"));
}

}  // namespace quarvelle::py
