// The maintenance methods: stats() is one consistent set of figures from the engine, scrub() a
// report over every listed segment; sync, flush, ingest mode and compaction are one coordinator
// request each.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "classes.h"
#include "database.h"
#include "results.h"

namespace quarvelle::py {
namespace {

// Copies the engine's figures field by field into the Python-facing struct. The one value that is
// translated is the sync mode: group_commit true becomes "group-commit", false becomes
// "immediate".
DbStatsData stats_data(const DatabaseStats& stats) {
  DbStatsData data;
  data.pending_wal_bytes = stats.pending_wal_bytes;
  data.segment_count = stats.segment_count;
  data.node_tombstone_count = stats.node_tombstone_count;
  data.edge_tombstone_count = stats.edge_tombstone_count;
  data.last_compaction_ms = stats.last_compaction_ms;
  data.wal_sync_mode = stats.group_commit ? "group-commit" : "immediate";
  data.active_memtable_bytes = stats.active_memtable_bytes;
  data.immutable_memtable_bytes = stats.immutable_memtable_bytes;
  data.immutable_memtable_count = stats.immutable_memtable_count;
  data.pending_flush_count = stats.pending_flush_count;
  data.active_wal_generation_id = stats.active_wal_generation_id;
  data.oldest_retained_wal_generation_id = stats.oldest_retained_wal_generation_id;
  return data;
}

constexpr auto kStats = method(ClassId::Quarvelle, "stats")
        .with_doc(R"doc(Counters of the storage state: memtables, segments, tombstones and the log.

Returns:
  DbStats.
Raises:
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

PyObject* stats(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  // The figures leave the engine call as one value, and the Python object is made from that copy
  // afterwards. The local name hides the function's own name from here on.
  DatabaseStats stats =
      with_engine(std::move(handle), [&](DatabaseRuntime& rt) { return database_stats(rt); });
  return new_object(stats_data(stats)).release();
}

// Serves the requests that need no fields: the template argument alone selects the operation, and
// Request{} is the whole message. The raw reply goes back to the caller, which knows which
// alternative to expect.
template <typename Request>
CoreWriteResponse submit_simple(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  return with_engine(std::move(handle),
                     [&](DatabaseRuntime& rt) { return submit_request(rt, Request{}); });
}

constexpr auto kSync = method(ClassId::Quarvelle, "sync")
        .with_doc(R"doc(Make every write so far durable: in group-commit mode, flush the log and
sync it to stable storage; in immediate mode nothing is left to do.

Returns:
  None.
Raises:
  QuarvelleError: the database is closed, or the log could not be synced.)doc");

PyObject* sync(PyObject* self) {
  // The returned unit is dropped on purpose: the call is there to check the kind of reply, and
  // there is no value to pass on to Python.
  expect_reply<CoreWriteResponse::Unit>(submit_simple<CoreWriteRequest::Sync>(self),
                                        "sync must return unit");
  return Py_NewRef(Py_None);
}

constexpr auto kIngestMode = method(ClassId::Quarvelle, "ingest_mode")
        .with_doc(R"doc(Turn automatic background compaction off until end_ingest(), for bulk loads.
Flushing goes on as usual; the mode lasts until end_ingest() or close.

Returns:
  None.
Raises:
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

// No flag is kept on this side. The mode is set by the request and ended by the separate request
// that end_ingest sends.
PyObject* ingest_mode(PyObject* self) {
  expect_reply<CoreWriteResponse::Unit>(submit_simple<CoreWriteRequest::IngestMode>(self),
                                        "ingest_mode must return unit");
  return Py_NewRef(Py_None);
}

constexpr auto kFlush = method(ClassId::Quarvelle, "flush")
        .with_doc(R"doc(Write the memtable into a new immutable segment and wait until it is published.

Returns:
  SegmentInfo of the segment written, or None when nothing was in memory.
Raises:
  QuarvelleError: the database is closed, or a flush failed.)doc");

PyObject* flush(PyObject* self) {
  auto flushed = expect_reply<CoreWriteResponse::Flushed>(
      submit_simple<CoreWriteRequest::Flush>(self), "flush must return optional segment info");
  // No segment in the reply means there was nothing to write, which is a normal outcome and is
  // reported as None.
  if (!flushed.segment) return Py_NewRef(Py_None);
  // A reference into flushed, which lives until the function returns, so the three numbers can be
  // read without copying the SegmentInfo.
  const SegmentInfo& info = *flushed.segment;
  return new_object(SegmentInfoData{info.id, info.node_count, info.edge_count}).release();
}

// Shared by end_ingest, compact and compact_with_progress so that all three report "nothing to
// merge" alike. The None branch returns an owned reference too, because the callers release() the
// result whichever branch ran.
PyRef compaction_result(const std::optional<CompactionStats>& stats) {
  if (!stats) return PyRef::borrow(Py_None);
  return new_object(compaction_stats_data(*stats));
}

constexpr auto kEndIngest = method(ClassId::Quarvelle, "end_ingest")
        .with_doc(R"doc(End ingest mode (restoring compact_after_n_flushes), then compact as
compact() does.

Returns:
  CompactionStats, or None when fewer than two segments exist.
Raises:
  QuarvelleError: the database is closed, or the flush or the merge failed; the
    database is then left as it was.)doc");

// Leaving the mode and compacting are one request, not two, so this code leaves no gap between
// them in which another thread's request could be submitted.
PyObject* end_ingest(PyObject* self) {
  auto compacted = expect_reply<CoreWriteResponse::Compacted>(
      submit_simple<CoreWriteRequest::EndIngest>(self),
      "end_ingest must return optional compaction stats");
  return compaction_result(compacted.stats).release();
}

constexpr auto kCompact = method(ClassId::Quarvelle, "compact")
        .with_doc(R"doc(Flush everything in memory, then merge all segments into one: the newest
version of each node and edge wins, deleted ones are dropped, and prune policies are applied.

Returns:
  CompactionStats, or None when fewer than two segments exist.
Raises:
  QuarvelleError: the database is closed, or the flush or the merge failed; the
    database is then left as it was.)doc");

PyObject* compact(PyObject* self) {
  auto compacted = expect_reply<CoreWriteResponse::Compacted>(
      submit_simple<CoreWriteRequest::Compact>(self),
      "compact must return optional compaction stats");
  return compaction_result(compacted.stats).release();
}

constexpr auto kCompactWithProgress =
    method(ClassId::Quarvelle, "compact_with_progress", arg<arg_kind::Object>("callback"))
        .with_doc(R"doc(Compact as compact() does, on this thread, calling callback with a
CompactionProgress at each progress point.

Writes from other threads wait until it returns; reads go on. Inside the callback
only reads may use this database: a call that would wait for the compaction (a
write, stats(), close()) raises QuarvelleError at once.

Args:
  callback: called with one CompactionProgress; returning False stops the
    compaction (any other value continues).
Returns:
  CompactionStats, or None when fewer than two segments exist (the callback is
  then never called).
Raises:
  QuarvelleError: "compaction cancelled by callback" when it returned False, or
    the compaction failed; the database is then left as it was.
  Exception: whatever the callback raised, which also stops the compaction.)doc");

// The phase becomes an owned string and the four counters follow in the order of the struct's
// members. The initialization is positional, so reordering that struct would silently exchange the
// counters.
CompactionProgressData progress_data(const CompactionProgressRecord& r) {
  return CompactionProgressData{std::string(compaction_phase_name(r.phase)), r.segments_processed,
                                r.total_segments, r.records_processed, r.total_records};
}

// The driver runs on this thread with the interpreter lock released; each report takes it back
// for the call. An exception of the callback is kept (the last one wins) and stops the run,
// and is what the caller sees, whatever the driver then returned.
PyObject* compact_with_progress(PyObject* self, PyObject* callback) {
  DatabaseHandle handle = acquire_engine(self);
  // Holds a reference of its own for the whole run, because the interpreter lock is released
  // meanwhile and other Python code may drop its references to the callback.
  PyRef keep = PyRef::borrow(callback);
  // Guards raised, which the hook writes and the code after the run reads.
  std::mutex slot_lock;
  std::optional<PyError> raised;
  // Returning false asks the driver to stop. The hook captures locals by reference, which is sound
  // as long as it is not called after with_engine has returned.
  const ProgressHook hook = [&](const CompactionProgressRecord& record) -> bool {
    // Must come before any Python object is touched, since the hook is entered without the
    // interpreter lock. It is paired with the PyGILState_Release below.
    PyGILState_STATE gil = PyGILState_Ensure();
    ProgressCallbackScope scope;
    bool go = true;
    // progress and answer are local to this block, so their references are dropped at its end,
    // while the interpreter lock is still held. Moved outside it, they would be destroyed after
    // PyGILState_Release.
    try {
      PyRef progress = new_object(progress_data(record));
      PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(keep.get(), progress.get(), nullptr));
      // A null answer means the callback raised. The pending Python error is turned into a PyError
      // so that the handler below can keep it beyond this call.
      if (!answer) throw_pending();
      // Only a real bool is looked at: False stops the run, while None, 0 or an empty string leave
      // go at true. A callback without a return statement therefore lets the compaction go on.
      if (PyBool_Check(answer.get())) go = answer.get() == Py_True;
    } catch (PyError& error) {
      std::lock_guard lock(slot_lock);
      raised = std::move(error);
      go = false;
    }
    PyGILState_Release(gil);
    return go;
  };
  std::optional<CompactionStats> stats;
  try {
    // Qualified because this function has the same name as the engine's and would be found first.
    stats = with_engine(std::move(handle),
                        [&](DatabaseRuntime& rt) { return quarvelle::compact_with_progress(rt, hook); });
  } catch (...) {
    // Stopping the run may make the driver throw as well. With a callback exception stored, the
    // driver's own is swallowed here and the stored one is raised below; without one, as when the
    // callback returned False, the driver's exception goes on unchanged.
    std::lock_guard lock(slot_lock);
    if (!raised) throw;
  }
  {
    // Reached both after a normal return and after a swallowed exception, so a stored callback
    // error is reported even if the driver ended without throwing.
    std::lock_guard lock(slot_lock);
    if (raised) {
      // Sets the interpreter's error indicator again. Together with the null result this is how
      // the C API signals an exception, so restore() and the return belong together.
      raised->restore();
      return nullptr;
    }
  }
  return compaction_result(stats).release();
}

constexpr auto kScrub = method(ClassId::Quarvelle, "scrub")
        .with_doc(R"doc(Check every segment's structure and digests; report damage, repair nothing.

Returns:
  ScrubReport.
Raises:
  QuarvelleError: the database is closed.)doc");

// Takes the report by value so that the strings of the findings can be moved out of it and need no
// copying.
ScrubReportData scrub_report_data(ScrubReport report) {
  // Positional initialization in member order; the last member, the segment list, starts empty and
  // is filled by the loop.
  ScrubReportData data{report.total_components_checked, report.total_components_ok,
                       report.total_components_failed,  report.total_bytes_digested,
                       report.duration_ms,              {}};
  data.segments.reserve(report.segments.size());
  for (SegmentScrubResult& segment : report.segments) {
    SegmentScrubResultData s{segment.segment_id, segment.components_ok, segment.bytes_digested, {}};
    s.findings.reserve(segment.findings.size());
    for (ComponentScrubFinding& f : segment.findings) {
      // The finding type is converted to its name here, so the Python side receives text and not
      // the enum's number.
      s.findings.push_back({std::move(f.component_kind),
                            scrub_finding_name(static_cast<uint8_t>(f.finding_type)),
                            std::move(f.detail)});
    }
    // Appended even when findings is empty. Three segments of which the second has two findings
    // give three entries, with 0, 2 and 0 findings.
    data.segments.push_back(std::move(s));
  }
  return data;
}

// Damage comes back as data in the report and not as an exception, so a caller has to look at the
// failed counts or the findings.
PyObject* scrub(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  ScrubReport report =
      with_engine(std::move(handle), [&](DatabaseRuntime& rt) { return scrub_database_segments(rt); });
  return new_object(scrub_report_data(std::move(report))).release();
}

}  // namespace

// Pairs each description with its function. compact_with_progress is the one method here that
// takes an argument; the others receive self alone.
void add_maintenance_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kStats, &stats>());
  items.push_back(method_item<kScrub, &scrub>());
  items.push_back(method_item<kSync, &sync>());
  items.push_back(method_item<kFlush, &flush>());
  items.push_back(method_item<kIngestMode, &ingest_mode>());
  items.push_back(method_item<kEndIngest, &end_ingest>());
  items.push_back(method_item<kCompact, &compact>());
  items.push_back(method_item<kCompactWithProgress, &compact_with_progress>());
}

}  // namespace quarvelle::py
