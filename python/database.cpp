#include "database.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/label_set.h"
#include "core/options.h"
#include "txn/write_txn.h"

#include "classes.h"
#include "request_parses.h"

namespace quarvelle::py {

namespace {

// Lets go of the state's kept handle (not lent). It leaves the state first: letting go of the
// last handle releases the interpreter lock, and a read meanwhile must not find it half gone.
void drop_kept_handle(QuickReadState& state) {
  DatabaseHandle kept = std::move(state.handle);
  release_holding_gil(kept);
}

}  // namespace

QuarvelleData::~QuarvelleData() {
  // The kept quick-read handle is not the last while the cell holds one; should it be (after a
  // close that found it lent out), its release runs with the interpreter lock released.
  if (quick) drop_kept_handle(*quick);
  if (!cell) return;
  // Only the last holder of the cell can hold its handle's last reference; letting go of it may
  // close the database, which must not run with the interpreter lock held.
  if (cell.use_count() == 1 && cell->handle) {
    std::shared_ptr<HandleCell> last = std::move(cell);
    without_gil([&] { last.reset(); });
  }
}

namespace {

constexpr const char* kPoisonText = "poisoned lock: another task failed inside";

[[noreturn]] void throw_poisoned() {
  throw_error(PyExc_RuntimeError, fmt::format("Lock poisoned: {}", kPoisonText));
}

const std::shared_ptr<HandleCell>& cell_of(PyObject* self, BorrowHolder& holder) {
  return borrow_self<QuarvelleData>(self, holder).cell;
}

}  // namespace

DatabaseHandle acquire_engine(PyObject* self) {
  BorrowHolder holder;
  const std::shared_ptr<HandleCell>& cell = cell_of(self, holder);
  bool poisoned = false;
  std::optional<DatabaseHandle> copy;
  {
    std::lock_guard lock(cell->lock);
    poisoned = cell->poisoned;
    if (!poisoned && cell->handle) copy.emplace(*cell->handle);
  }
  if (poisoned) throw_poisoned();
  if (!copy) throw new_quarvelle_error("Database is closed");
  return std::move(*copy);
}

QuickReadAccess acquire_quick_read(PyObject* self) {
  // Only `quick` is read, with the interpreter lock held, and no method borrows a Quarvelle
  // object exclusively: a look at the borrow flag refuses what a shared borrow would refuse,
  // without counting one in and out around a single load.
  // `self` is a Quarvelle object: the method's entry checked its type (with_quick_read_view).
  if (instance_of<QuarvelleData>(self)->header.borrow_flag.load(std::memory_order_relaxed) == -1) {
    throw_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  const QuarvelleData& data = instance_of<QuarvelleData>(self)->value;
  if (!data.quick) data.quick = std::make_unique<QuickReadState>();
  // The state outlives the call: `self` is held by the caller and never loses its state but in
  // its destructor, which cannot run while the caller holds it.
  QuickReadState* state = data.quick.get();
  // Only a close makes a runtime stop being open, and a close takes the cell's handle first:
  // a runtime no longer open is one whose cell says what acquire_engine reports.
  if (!state->handle_lent && state->handle && runtime_open(*state->handle)) {
    state->handle_lent = true;
    return QuickReadAccess{&*state->handle, DatabaseHandle(), state};
  }
  if (!state->handle_lent) drop_kept_handle(*state);
  QuickReadAccess access{nullptr, acquire_engine(self), state};
  access.runtime = &*access.own;
  return access;
}

void end_quick_read(QuickReadAccess& access) {
  QuickReadState& state = *access.state;
  if (!access.own) {
    state.handle_lent = false;
    if (!runtime_open(*state.handle)) drop_kept_handle(state);
    return;
  }
  if (!state.handle_lent && !state.handle && runtime_open(*access.own)) {
    state.handle = std::move(access.own);
    return;
  }
  release_holding_gil(access.own);
}

KeptParses& kept_parses(PyObject* self) {
  BorrowHolder holder;
  const QuarvelleData& data = borrow_self<QuarvelleData>(self, holder);
  if (!data.parses) data.parses = std::make_shared<KeptParses>();
  // Lives as long as `self` but for close, which empties it and cannot run while the lock is
  // held here.
  return *data.parses;
}

bool database_is_open(PyObject* self) {
  BorrowHolder holder;
  const std::shared_ptr<HandleCell>& cell = cell_of(self, holder);
  std::lock_guard lock(cell->lock);
  return !cell->poisoned && cell->handle.has_value();
}

void release_holding_gil(DatabaseHandle& handle) {
  if (!handle.release_unless_last()) without_gil([&] { handle.release(); });
}

std::vector<uint64_t> extract_id_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) throw_downcast_error(obj, kSequenceKind);
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) PyErr_Clear();
  std::vector<uint64_t> ids;
  if (size > 0) ids.reserve(static_cast<size_t>(size));
  PyRef iter = check_new(PyObject_GetIter(obj));
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) ids.push_back(extract_u64(item.get()));
  if (PyErr_Occurred()) throw_pending();
  return ids;
}

std::vector<std::string> extract_label_args(PyObject* obj, const char* context) {
  if (PyUnicode_Check(obj)) return {std::string(extract_str(obj))};
  auto refuse = [&]() -> std::vector<std::string> {
    PyErr_Clear();
    throw_type_error(fmt::format("{} must be str or a sequence of str", context));
  };
  if (!PySequence_Check(obj)) return refuse();
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return refuse();
  std::vector<std::string> labels;
  labels.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item || !PyUnicode_Check(item.get())) return refuse();
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (data == nullptr) return refuse();
    labels.emplace_back(data, static_cast<size_t>(len));
  }
  return labels;
}

PyRef u64_list_to_py(const std::vector<uint64_t>& ids) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_u64(ids[i]).release());
  }
  return list;
}

EdgeViewData edge_view_from_record(EdgeRecord record, const LabelCatalog& catalog) {
  SharedLabelName name = label_name_for_id(catalog.edge_ids_to_names, record.label_id);
  if (!name) {
    throw EngineError::invalid_operation(fmt::format(
        "edge record {} references missing edge-label label_id {}", record.id, record.label_id));
  }
  return edge_view_with_label(std::move(record), *name);
}

EdgeViewData edge_view_with_label(EdgeRecord record, std::string label) {
  EdgeViewData view;
  view.label = std::move(label);
  view.id = record.id;
  view.from_id = record.from;
  view.to_id = record.to;
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.weight = static_cast<double>(record.weight);
  view.valid_from = record.valid_from;
  view.valid_to = record.valid_to;
  view.props = std::move(record.props);
  return view;
}

namespace {

// ---------------------------------------------------------------------------------------------
// open

constexpr std::array<std::string_view, 10> kOptionKeys = {
    "create_if_missing",       "edge_uniqueness",         "memtable_flush_threshold",
    "compact_after_n_flushes", "wal_sync_mode",           "group_commit_interval_ms",
    "memtable_hard_cap_bytes", "max_immutable_memtables", "dense_vector_dimension",
    "dense_vector_metric",
};

std::string valid_option_list() {
  std::string out;
  for (size_t i = 0; i < kOptionKeys.size(); ++i) {
    if (i > 0) out += ", ";
    out += kOptionKeys[i];
  }
  return out;
}

DbOptions options_from_kwargs(PyObject* kwargs) {
  DbOptions options;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    std::string_view name = extract_str(key);
    bool known = false;
    for (std::string_view option : kOptionKeys) known = known || option == name;
    if (!known) {
      throw_value_error(
          fmt::format("Unknown option '{}'. Valid options: {}", name, valid_option_list()));
    }
  }
  auto get = [&](const char* name) -> PyObject* { return PyDict_GetItemString(kwargs, name); };

  if (PyObject* mode = get("wal_sync_mode")) {
    std::string_view text = extract_str(mode);
    if (text == "immediate") {
      options.wal_sync_mode = WalSyncMode::immediate();
    } else if (text == "group_commit") {
      uint64_t interval = kDefaultGroupCommitIntervalMs;
      if (PyObject* ms = get("group_commit_interval_ms")) interval = extract_u64(ms);
      options.wal_sync_mode = WalSyncMode::group_commit(interval);
    } else {
      throw_value_error(fmt::format(
          "Invalid wal_sync_mode '{}': expected 'immediate' or 'group_commit'", text));
    }
  } else {
    // The interval key alone does not change the default mode's interval.
    options.wal_sync_mode = WalSyncMode::group_commit();
  }
  if (PyObject* dimension = get("dense_vector_dimension")) {
    DenseVectorConfig config;
    config.dimension = extract_u32(dimension);
    config.metric = DenseVectorMetric::Cosine;
    if (PyObject* metric = get("dense_vector_metric")) {
      std::string_view text = extract_str(metric);
      if (text == "euclidean") config.metric = DenseVectorMetric::Euclidean;
      if (text == "dot_product") config.metric = DenseVectorMetric::DotProduct;
    }
    config.hnsw = HnswConfig{16, 200};
    options.dense_vector = config;
  }
  if (PyObject* v = get("create_if_missing")) options.create_if_missing = extract_bool(v);
  if (PyObject* v = get("edge_uniqueness")) options.edge_uniqueness = extract_bool(v);
  if (PyObject* v = get("memtable_flush_threshold")) options.memtable_flush_threshold = extract_u64(v);
  if (PyObject* v = get("compact_after_n_flushes")) options.compact_after_n_flushes = extract_u32(v);
  if (PyObject* v = get("memtable_hard_cap_bytes")) options.memtable_hard_cap_bytes = extract_u64(v);
  if (PyObject* v = get("max_immutable_memtables")) options.max_immutable_memtables = extract_u64(v);
  return options;
}

constexpr auto kOpen = static_method(ClassId::Quarvelle, "open", arg<arg_kind::Str>("path"))
                          .with_var_keywords("kwargs")
                          .with_doc(R"doc(Open (or create) the database in the directory `path`.

Args:
  path: str, the database directory.
  create_if_missing: bool, default True; False makes a missing directory an error.
  edge_uniqueness: bool, default False; True makes upsert_edge replace the edge
    of the same (from_id, to_id, label) instead of adding one.
  wal_sync_mode: "group_commit" (default) or "immediate". Group commit syncs
    the log every group_commit_interval_ms, so a crash can lose the writes of
    the last interval; immediate syncs before each write returns.
  group_commit_interval_ms: int ms, default 50; read only together with
    wal_sync_mode="group_commit"; must be > 0.
  memtable_flush_threshold: int bytes, default 134217728 (128 MiB); the
    memtable size that starts a background flush; 0 turns the trigger off.
  compact_after_n_flushes: int, default 4; flushes that start a background
    compaction; 0 turns it off.
  memtable_hard_cap_bytes: int bytes, default 536870912 (512 MiB); active
    and frozen memtable bytes at which a write freezes the memtable, starts
    its flush and waits for room; 0 means no byte cap.
  max_immutable_memtables: int, default 4; frozen memtables waiting for flush.
  dense_vector_dimension: int, default None (no dense vectors); must be > 0.
  dense_vector_metric: "cosine" (default), "euclidean" or "dot_product"; any
    other text means cosine.
Returns:
  Quarvelle.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: an unknown option, an unknown wal_sync_mode, or a NUL in path.
  QuarvelleError: the engine could not open the database.)doc");

PyObject* quarvelle_open(PyObject*, std::string path, PyObject* option_keywords) {
  // The file system would see the path cut at the NUL: refuse it before touching anything.
  if (path.find('\0') != std::string::npos) {
    throw_value_error(
        fmt::format("{}.{}() path contains a NUL character", kOpen.class_name, kOpen.name));
  }
  DbOptions options = options_from_kwargs(option_keywords);
  DatabaseHandle handle =
      without_gil([&] { return open_database(std::filesystem::path(path), options, txn_write_plan_services()); });
  auto cell = std::make_shared<HandleCell>();
  cell->handle.emplace(std::move(handle));
  return new_object(QuarvelleData(std::move(cell))).release();
}

// ---------------------------------------------------------------------------------------------
// close and the context manager

void close_engine_handle(PyObject* self, bool force) {
  BorrowHolder holder;
  const QuarvelleData& data = borrow_self<QuarvelleData>(self, holder);
  std::shared_ptr<HandleCell> cell = data.cell;
  bool poisoned = false;
  std::optional<EngineError> failure;
  // A close inside a compaction's progress callback would wait for that compaction; it is
  // refused before the handle is given up, so the database stays open.
  refuse_inside_progress_callback();
  // The quick reads' kept handle goes with the cell's, so that the runtime goes at close as it
  // did before any read kept one. One lent to a read running now is given up by that read.
  DatabaseHandle kept;
  if (data.quick && !data.quick->handle_lent) kept = std::move(data.quick->handle);
  without_gil([&] {
    std::optional<DatabaseHandle> taken;
    {
      std::lock_guard lock(cell->lock);
      poisoned = cell->poisoned;
      if (!poisoned) taken = std::exchange(cell->handle, std::nullopt);
    }
    if (!taken) {
      kept.release();
      return;
    }
    try {
      close_database(**taken, force);
    } catch (const EngineError& error) {
      failure = error;
    }
    kept.release();
    taken->release();
  });
  // After the handle is given up, so that no page finishing meanwhile keeps its parse.
  if (data.parses) data.parses->clear();
  if (poisoned) throw_poisoned();
  if (failure) throw *failure;
}

constexpr auto kClose = method(ClassId::Quarvelle, "close", arg<arg_kind::Flag<false>>("force"))
        .with_doc(R"doc(Close the database; a second close does nothing.

Args:
  force: bool, default False. False flushes the memtables into segments and
    waits for a running compaction. True writes no new segment (unflushed
    writes stay in the write-ahead log and are replayed by the next open)
    and cancels a running compaction.
Returns:
  None. The object is closed afterwards even when the close reports an error.
Raises:
  TypeError: force is not a bool.
  QuarvelleError: the close failed (for example an earlier background flush).)doc");

PyObject* quarvelle_close(PyObject* self, bool force) {
  close_engine_handle(self, force);
  return Py_NewRef(Py_None);
}

constexpr auto kEnter = method(ClassId::Quarvelle, "__enter__")
        .with_doc(R"doc(Return the database itself, for use in a with statement.)doc");

PyObject* quarvelle_enter(PyObject* self) { return Py_NewRef(self); }

constexpr auto kExit = method(ClassId::Quarvelle, "__exit__",
                              arg<arg_kind::OptionalObject>("_exc_type"),
                              arg<arg_kind::OptionalObject>("_exc_val"),
                              arg<arg_kind::OptionalObject>("_exc_tb"))
        .with_doc(R"doc(Close the database as close() does and return False, so an exception raised
in the with block keeps propagating.

Raises:
  QuarvelleError: the close failed.)doc");

PyObject* quarvelle_exit(PyObject* self, PyObject*, PyObject*, PyObject*) {
  close_engine_handle(self, false);
  return Py_NewRef(Py_False);
}

}  // namespace

ClassSpec quarvelle_class_spec() {
  ClassSpec spec = value_class<QuarvelleData>(ClassId::Quarvelle);
  spec.items = {
      method_item<kOpen, &quarvelle_open>(),
      method_item<kClose, &quarvelle_close>(),
      method_item<kEnter, &quarvelle_enter>(),
      method_item<kExit, &quarvelle_exit>(),
  };
  add_maintenance_methods(spec.items);
  add_prune_methods(spec.items);
  add_index_methods(spec.items);
  add_query_methods(spec.items);
  add_graph_row_methods(spec.items);
  add_pipeline_methods(spec.items);
  add_gql_methods(spec.items);
  add_label_methods(spec.items);
  add_write_methods(spec.items);
  add_txn_methods(spec.items);
  add_binary_batch_methods(spec.items);
  add_read_methods(spec.items);
  add_scan_methods(spec.items);
  add_neighbor_methods(spec.items);
  add_traversal_methods(spec.items);
  add_degree_methods(spec.items);
  add_component_methods(spec.items);
  add_path_methods(spec.items);
  add_pagerank_methods(spec.items);
  add_vector_methods(spec.items);
  return spec;
}

}  // namespace quarvelle::py
