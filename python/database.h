// The Quarvelle class: one open database behind a handle cell, and the calling convention every
// method shares (take the runtime out of the cell, release the interpreter lock for the engine
// work, re-take it to build the result).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "arguments.h"
#include "binding.h"
#include "engine/database_facade.h"
#include "graph/neighbor_lists.h"
#include "manifest/label_registry.h"
#include "memtable/memtable_adjacency.h"
#include "method_decl.h"
#include "signal_poll.h"
#include "views.h"

namespace quarvelle::py {

// The one piece of state of a Quarvelle object: the runtime handle from open until close takes
// it out. The mutex is held only to copy or take the handle, never across engine work.
struct HandleCell {
  std::mutex lock;
  bool poisoned = false;
  std::optional<DatabaseHandle> handle;
};

// What the reads that keep the interpreter lock (with_quick_read_view) keep between calls; used
// only with the lock held.
struct QuickReadState {
  ReadViewCache views;
  // The str of each edge label name met so far, for the catalog that named them.
  std::shared_ptr<const LabelCatalog> catalog;
  std::vector<std::pair<uint32_t, PyRef>> label_strs;
  // The room of the last one-node adjacency list read, lent to the next read (kept only up to
  // kKeptNeighborRoom entries), so that a read of a few entries allocates nothing for them.
  std::vector<NeighborEntry> neighbor_room;
  // What the last one-node adjacency read kept of its view.
  KeptNeighborView neighbor_view;
  // A counted handle of the runtime, lent to one quick read at a time: while its runtime is
  // open, a read borrows it instead of copying the cell's under the cell's mutex and counting
  // itself in and out as a holder. A read that finds its runtime no longer open gives it up and
  // takes the cell's as any method does; close gives it up with the cell's (or, while it is
  // lent, the read that has it does), and so does the object's destructor, so that it never
  // outlives the database's own handle.
  DatabaseHandle handle;
  bool handle_lent = false;
};
inline constexpr size_t kKeptNeighborRoom = 1024;

// The requests kept parsed for their next pages (request_parses.h).
struct KeptParses;

struct QuarvelleData {
  std::shared_ptr<HandleCell> cell;
  // Made at the first paged request, emptied on close. Guarded by the interpreter lock, as
  // `quick` is.
  mutable std::shared_ptr<KeptParses> parses;
  // Made at the first quick read. Guarded by the interpreter lock, not by the object's borrow
  // flag: reads through shared borrows fill it.
  mutable std::unique_ptr<QuickReadState> quick;

  QuarvelleData() = default;
  explicit QuarvelleData(std::shared_ptr<HandleCell> c) : cell(std::move(c)) {}
  QuarvelleData(QuarvelleData&&) noexcept = default;
  QuarvelleData& operator=(QuarvelleData&&) noexcept = default;
  // Dropping the last reference to the cell may run the implicit close, which joins engine
  // threads: it happens with the interpreter lock released.
  ~QuarvelleData();
};

template <>
struct ClassTraits<QuarvelleData> {
  static constexpr ClassId id = ClassId::Quarvelle;
};

ClassSpec quarvelle_class_spec();

// Runs `work` with the interpreter lock released; exceptions travel out once it is re-taken.
// `work` must not touch any Python object. A signal whose handler raises while the work runs
// (Ctrl-C) stops the engine's long loops, and the handler's exception is what the call raises,
// whatever the work then ended with. A request handed to the coordinator is withdrawn while it
// still can be (engine/runtime.h, submit_core_write); one past that point is applied whole and
// the exception follows.
template <typename F>
auto without_gil(F&& work) -> decltype(work()) {
  SignalPoller poller;
  poller.set_thread_state(PyEval_SaveThread());
  bool released = true;
  auto reacquire = [&] {
    PyEval_RestoreThread(poller.thread_state());
    released = false;
    if (std::optional<PyError> raised = poller.take_error()) throw std::move(*raised);
  };
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      {
        InterruptScope scope(poller.active());
        work();
      }
      reacquire();
    } else {
      std::optional<decltype(work())> result;
      {
        InterruptScope scope(poller.active());
        result.emplace(work());
      }
      reacquire();
      return std::move(*result);
    }
  } catch (...) {
    if (released) reacquire();
    throw;
  }
}

// A new counted reference to the runtime; "Database is closed" once the cell is empty. The
// interpreter lock is held.
DatabaseHandle acquire_engine(PyObject* self);

// Runs `work` against the runtime with the interpreter lock released, and gives the reference
// back (which may run the implicit close) before the lock is re-taken.
template <typename F>
auto with_engine(DatabaseHandle handle, F&& work) -> decltype(work(*handle)) {
  return without_gil([&]() -> decltype(work(*handle)) {
    struct Release {
      DatabaseHandle& h;
      ~Release() { h.release(); }
    } release{handle};
    return work(*handle);
  });
}

// Runs `work(const ReadView&)` on the published view under a read guard, with the interpreter
// lock released; the guard is let go before the lock is re-taken.
// `check()`, when given, runs first: the argument checks that need no Python object and no view
// (label-name rules, say), so that they fail before the read starts.
template <typename F, typename C = decltype([] {})>
auto with_read_view(PyObject* self, F&& work, C&& check = {}) {
  DatabaseHandle handle = acquire_engine(self);
  return with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    check();
    ReadGuard guard = read_snapshot(rt);
    return work(guard.view());
  });
}

// The quick-read state of a Quarvelle object and a counted reference to its runtime: the state's
// kept handle, lent, while its runtime is open and no other read has it, else a new one as
// acquire_engine gives it (and its errors). end_quick_read gives back the lent handle, or keeps
// the new one in the state, or lets go of it.
struct QuickReadAccess {
  DatabaseRuntime* runtime = nullptr;
  // Empty when the state's handle is lent.
  DatabaseHandle own;
  QuickReadState* state = nullptr;
};
QuickReadAccess acquire_quick_read(PyObject* self);
void end_quick_read(QuickReadAccess& access);

// The database's kept request parses, made on first use.
KeptParses& kept_parses(PyObject* self);
// Whether the database is open: a parse kept after a close would outlive its database.
bool database_is_open(PyObject* self);

// Lets go of a handle with the interpreter lock held, unless it is the last one: the implicit
// close it would run may wait for work that calls back into Python, so it runs with the lock
// released.
void release_holding_gil(DatabaseHandle& handle);

// with_read_view for a read that costs about what converting its answer costs, or less: one
// node's adjacency, whose scan is proportional to the entries it lists. The interpreter lock is
// kept throughout: letting it go and taking it back costs more than such a read (and, with
// another thread waiting, hands the lock over for a whole switch interval), and the answer's
// conversion holds it for as long as the read anyway. The view is the object's cached one while
// no newer view was published. `work(view, state)` may use the state's label strs; the view is
// given as the guard holds it, so that what the state keeps for it can name it. `early(state)`
// runs first, on the state the object's earlier quick reads made (not at all before the first),
// before the handle and the view are taken: what it asks of memory from what the state kept
// loads while they are taken. It must only ask: its state may be of a database since closed.
// `self` is a Quarvelle object, its type checked by the method's entry.
template <typename F, typename E = decltype([](QuickReadState&) {})>
auto with_quick_read_view(PyObject* self, F&& work, E&& early = {}) {
  if (QuickReadState* kept = instance_of<QuarvelleData>(self)->value.quick.get()) early(*kept);
  QuickReadAccess access = acquire_quick_read(self);
  try {
    auto result = [&] {
      ReadGuard guard = acquire_read_guard(*access.runtime, access.state->views);
      return work(guard.shared_view(), *access.state);
    }();
    end_quick_read(access);
    return result;
  } catch (...) {
    end_quick_read(access);
    throw;
  }
}

// The method tables of the other method groups, appended to the class's items.
void add_label_methods(std::vector<ClassItem>& items);
void add_write_methods(std::vector<ClassItem>& items);
void add_read_methods(std::vector<ClassItem>& items);
void add_scan_methods(std::vector<ClassItem>& items);
void add_binary_batch_methods(std::vector<ClassItem>& items);
void add_maintenance_methods(std::vector<ClassItem>& items);
void add_prune_methods(std::vector<ClassItem>& items);
void add_neighbor_methods(std::vector<ClassItem>& items);
void add_traversal_methods(std::vector<ClassItem>& items);
void add_degree_methods(std::vector<ClassItem>& items);
void add_component_methods(std::vector<ClassItem>& items);
void add_path_methods(std::vector<ClassItem>& items);
void add_pagerank_methods(std::vector<ClassItem>& items);
void add_index_methods(std::vector<ClassItem>& items);
void add_query_methods(std::vector<ClassItem>& items);
void add_graph_row_methods(std::vector<ClassItem>& items);
void add_pipeline_methods(std::vector<ClassItem>& items);
void add_gql_methods(std::vector<ClassItem>& items);
void add_vector_methods(std::vector<ClassItem>& items);

// Shared argument conversions of the method groups (and extract_id_list, in arguments.h).
// A str is one label; otherwise a sequence of str; else "{} must be str or a sequence of str".
std::vector<std::string> extract_label_args(PyObject* obj, const char* context);
PyRef u64_list_to_py(const std::vector<uint64_t>& ids);

// An edge record with its label id named through `catalog`; InvalidOperation "edge record {}
// references missing edge-label label_id {}" when the catalog has no name for it.
EdgeViewData edge_view_from_record(EdgeRecord record, const LabelCatalog& catalog);
EdgeViewData edge_view_with_label(EdgeRecord record, std::string label);

// The reply of the expected kind, or the internal error naming what the method must return.
template <typename Expected>
Expected expect_reply(CoreWriteResponse reply, const char* unreachable) {
  if (auto* value = std::get_if<Expected>(&reply.value)) return std::move(*value);
  throw InternalFailure(fmt::format("internal error: entered unreachable code: {}", unreachable));
}

}  // namespace quarvelle::py
