// The WriteTxn class: one engine write transaction behind a mutex cell, its sixteen methods,
// the Python forms of transaction references and reads, the operation dictionaries of stage(),
// and Quarvelle.begin_write_txn. Every method converts all of its arguments before it takes the
// mutex; staging and reads then run with the interpreter lock held (they are in-memory work on
// the transaction and its snapshot); only commit() lets the interpreter lock go, after taking
// the transaction out of the cell, so nothing can be staged into a transaction that commits.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arguments.h"
#include "binding.h"
#include "classes.h"
#include "database.h"
#include "method_decl.h"
#include "prop_convert.h"
#include "result_dict.h"
#include "results.h"
#include "txn/write_txn.h"
#include "write_inputs.h"

namespace quarvelle::py {

namespace {

constexpr const char* kPoisonText = "poisoned lock: another task failed inside";

struct TxnCell {
  std::mutex lock;
  bool poisoned = false;
  std::optional<WriteTxnCore> txn;
};

struct WriteTxnData {
  std::shared_ptr<TxnCell> cell;

  WriteTxnData() = default;
  explicit WriteTxnData(std::shared_ptr<TxnCell> c) : cell(std::move(c)) {}
  WriteTxnData(WriteTxnData&&) noexcept = default;
  WriteTxnData& operator=(WriteTxnData&&) noexcept = default;
  // A transaction still held is dropped (nothing is written); its database reference may be the
  // last one, whose release closes the database, so it goes without the interpreter lock.
  ~WriteTxnData() {
    if (!cell || cell.use_count() != 1 || !cell->txn) return;
    std::shared_ptr<TxnCell> last = std::move(cell);
    without_gil([&] { last.reset(); });
  }
};

}  // namespace

template <>
struct ClassTraits<WriteTxnData> {
  static constexpr ClassId id = ClassId::WriteTxn;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Conversions

std::string txn_str(PyObject* value) {
  if (!PyUnicode_Check(value)) throw_downcast_error(value, kStrKind);
  return std::string(extract_str(value));
}

void require_dict(PyObject* value) {
  if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
}

struct TxnStrArg {
  using type = std::string;
  static std::string convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] { return txn_str(value); });
  }
};

// A str argument with the object it came from (borrowed: the call holds its arguments).
struct StrWithObject {
  std::string text;
  PyObject* object = nullptr;
};
struct TxnStrObjectArg {
  using type = StrWithObject;
  static StrWithObject convert(const char* name, PyObject* value) {
    return {TxnStrArg::convert(name, value), value};
  }
};

// A reference or props argument: only the type is checked here, the contents later.
struct TxnDictArg {
  using type = PyObject*;
  static PyObject* convert(const char* name, PyObject* value) {
    extract_argument(name, [&] {
      require_dict(value);
      return 0;
    });
    return value;
  }
};

struct TxnPropsArg {
  using type = PyObject*;
  static constexpr const char* default_text = "None";
  static PyObject* convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return nullptr;
    return TxnDictArg::convert(name, value);
  }
};

struct TxnWeightArg {
  using type = float;
  static constexpr const char* default_text = "1.0";
  static float convert(const char* name, PyObject* value) {
    if (value == nullptr) return 1.0f;
    return extract_argument(name, [&] { return static_cast<float>(extract_f64(value)); });
  }
};

DenseVector dense_from_py(PyObject* value) {
  DenseVector out;
  for (const PyRef& item : sequence_argument_items(value)) {
    out.push_back(static_cast<float>(extract_f64(item.get())));
  }
  return out;
}

SparseVector sparse_from_py(PyObject* value) {
  SparseVector out;
  for (const PyRef& item : sequence_argument_items(value)) {
    if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
    const Py_ssize_t size = PyTuple_Size(item.get());
    if (size != 2) {
      throw_value_error(
          fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
    }
    const uint32_t dim = extract_u32(PyTuple_GetItem(item.get(), 0));
    const float weight = static_cast<float>(extract_f64(PyTuple_GetItem(item.get(), 1)));
    out.emplace_back(dim, weight);
  }
  return out;
}

struct TxnDenseArg {
  using type = std::optional<DenseVector>;
  static constexpr const char* default_text = "None";
  static std::optional<DenseVector> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return dense_from_py(value); });
  }
};

struct TxnSparseArg {
  using type = std::optional<SparseVector>;
  static constexpr const char* default_text = "None";
  static std::optional<SparseVector> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return sparse_from_py(value); });
  }
};

// ---------------------------------------------------------------------------------------------
// References

// The keys reference and operation dictionaries are searched for, made once.
FixedKey k_id("id");
FixedKey k_labels("labels");
FixedKey k_key("key");
FixedKey k_local("local");
FixedKey k_from("from");
FixedKey k_to("to");
FixedKey k_label("label");
FixedKey k_op("op");
FixedKey k_alias("alias");
FixedKey k_props("props");
FixedKey k_weight("weight");
FixedKey k_dense_vector("dense_vector");
FixedKey k_sparse_vector("sparse_vector");
FixedKey k_valid_from("valid_from");
FixedKey k_valid_to("valid_to");
FixedKey k_target("target");
FixedKey k_created_at("created_at");
FixedKey k_updated_at("updated_at");

[[noreturn]] void node_ref_forms() {
  throw_value_error("node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}");
}
[[noreturn]] void edge_ref_forms() {
  throw_value_error(
      "edge ref must be exactly one of {'id'}, {'from', 'to', 'label'}, or {'local'}");
}

// The str objects a parsed reference was read from, kept so that the reference dict an upsert
// answers with can hold the same immutable objects instead of new copies. Only exact str
// objects are kept: a subclass instance is answered with a plain str, as a new one would be.
struct RefTexts {
  PyRef label;
  PyRef key;
  PyRef local;
};

PyRef exact_str_or_null(PyObject* value) {
  return PyUnicode_CheckExact(value) ? PyRef::borrow(value) : PyRef();
}

// The one label of a key reference. A str or an exact list or tuple of one str is read
// directly; every other form goes through the shared label conversion, with its refusals.
// The str of those direct forms, or null for any other.
PyObject* direct_label_str(PyObject* labels) {
  PyObject* only = nullptr;
  if (PyUnicode_Check(labels)) {
    only = labels;
  } else if (PyList_CheckExact(labels) && PyList_Size(labels) == 1) {
    only = PyList_GetItem(labels, 0);
  } else if (PyTuple_CheckExact(labels) && PyTuple_Size(labels) == 1) {
    only = PyTuple_GetItem(labels, 0);
  }
  return only != nullptr && PyUnicode_Check(only) ? only : nullptr;
}

std::string node_ref_label(PyObject* labels, PyRef* keep) {
  if (PyObject* only = direct_label_str(labels)) {
    std::string label(extract_str(only));
    if (keep != nullptr) *keep = exact_str_or_null(only);
    return label;
  }
  std::vector<std::string> names = extract_label_args(labels, "node key ref labels");
  if (names.size() != 1) throw_value_error("node key ref labels must contain exactly one label");
  return std::move(names.front());
}

TxnNodeRef parse_txn_node_ref(PyObject* dict, RefTexts* texts = nullptr) {
  // The key form with nothing else in the dict, as upsert_node answers it: two probes instead
  // of four. Any other dict takes the full path below, with its refusals.
  if (PyDict_Size(dict) == 2) {
    const PyRef labels = dict_get_str_key(dict, k_labels);
    const PyRef key = labels ? dict_get_str_key(dict, k_key) : PyRef();
    if (key) {
      std::string label = node_ref_label(labels.get(), texts ? &texts->label : nullptr);
      std::string key_text = txn_str(key.get());
      if (texts != nullptr) texts->key = exact_str_or_null(key.get());
      return TxnNodeRef::of_key(std::move(label), std::move(key_text));
    }
  }
  const PyRef id = dict_get_str_key(dict, k_id);
  const PyRef labels = dict_get_str_key(dict, k_labels);
  const PyRef key = dict_get_str_key(dict, k_key);
  const PyRef local = dict_get_str_key(dict, k_local);
  if (labels) {
    if (id || local) node_ref_forms();
    std::string label = node_ref_label(labels.get(), texts ? &texts->label : nullptr);
    if (!key) throw_value_error("node key ref requires key");
    std::string key_text = txn_str(key.get());
    if (texts != nullptr) texts->key = exact_str_or_null(key.get());
    return TxnNodeRef::of_key(std::move(label), std::move(key_text));
  }
  if (id) {
    if (key || local) node_ref_forms();
    return TxnNodeRef::of_id(extract_u64(id.get()));
  }
  if (key) {
    if (local) node_ref_forms();
    throw_value_error("node key ref requires labels");
  }
  if (local) {
    std::string alias = txn_str(local.get());
    if (texts != nullptr) texts->local = exact_str_or_null(local.get());
    return TxnNodeRef::of_local(TxnLocalRef::of_alias(std::move(alias)));
  }
  node_ref_forms();
}

TxnEdgeRef parse_txn_edge_ref(PyObject* dict) {
  const PyRef id = dict_get_str_key(dict, k_id);
  const PyRef from = dict_get_str_key(dict, k_from);
  const PyRef to = dict_get_str_key(dict, k_to);
  const PyRef label = dict_get_str_key(dict, k_label);
  const PyRef local = dict_get_str_key(dict, k_local);
  if (from || to) {
    if (id || local) edge_ref_forms();
    if (!from) throw_value_error("edge ref requires from");
    if (!to) throw_value_error("edge ref requires to");
    require_dict(from.get());
    TxnNodeRef from_ref = parse_txn_node_ref(from.get());
    require_dict(to.get());
    TxnNodeRef to_ref = parse_txn_node_ref(to.get());
    if (!label) throw_value_error("edge ref requires label");
    return TxnEdgeRef::of_triple(std::move(from_ref), std::move(to_ref), txn_str(label.get()));
  }
  if (id) {
    if (label || local) edge_ref_forms();
    return TxnEdgeRef::of_id(extract_u64(id.get()));
  }
  if (label) {
    if (local) edge_ref_forms();
    throw_value_error("edge ref requires from");
  }
  if (local) return TxnEdgeRef::of_local(TxnLocalRef::of_alias(txn_str(local.get())));
  edge_ref_forms();
}

void dict_set(PyObject* dict, FixedKey& key, PyRef value) {
  if (PyDict_SetItem(dict, key.object(), value.get()) < 0) throw_pending();
}

PyRef local_to_py(const std::optional<TxnLocalRef>& local) {
  if (local && local->is_alias()) return to_py_str(local->alias);
  return PyRef::steal(Py_NewRef(Py_None));
}

// The text as a str: the kept object when there is one (it holds these bytes), else a new one.
PyRef str_of(std::string_view text, const PyRef& kept) {
  return kept ? PyRef::borrow(kept.get()) : to_py_str(text);
}

// {"labels": [label], "key": key}, holding the kept str objects where there are.
PyRef key_ref_dict(std::string_view label, const PyRef& kept_label, std::string_view key,
                   const PyRef& kept_key) {
  PyRef dict = check_new(PyDict_New());
  PyRef labels = check_new(PyList_New(1));
  PyList_SetItem(labels.get(), 0, str_of(label, kept_label).release());
  dict_set(dict.get(), k_labels, std::move(labels));
  dict_set(dict.get(), k_key, str_of(key, kept_key));
  return dict;
}

PyRef txn_node_ref_to_dict(const TxnNodeRef& ref, const RefTexts* texts = nullptr) {
  static const RefTexts kNone;
  const RefTexts& kept = texts ? *texts : kNone;
  if (ref.kind == TxnNodeRef::Kind::Key) return key_ref_dict(ref.label, kept.label, ref.key, kept.key);
  PyRef dict = check_new(PyDict_New());
  switch (ref.kind) {
    case TxnNodeRef::Kind::Id: dict_set(dict.get(), k_id, to_py_u64(ref.id)); break;
    case TxnNodeRef::Kind::Key: break;  // answered above
    case TxnNodeRef::Kind::Local:
      if (ref.local.is_alias()) {
        dict_set(dict.get(), k_local, str_of(ref.local.alias, kept.local));
      } else {
        dict_set(dict.get(), k_local, local_to_py(ref.local));
      }
      break;
  }
  return dict;
}

PyRef txn_edge_ref_to_dict(const TxnEdgeRef& ref) {
  PyRef dict = check_new(PyDict_New());
  switch (ref.kind) {
    case TxnEdgeRef::Kind::Id: dict_set(dict.get(), k_id, to_py_u64(ref.id)); break;
    case TxnEdgeRef::Kind::Triple:
      dict_set(dict.get(), k_from, txn_node_ref_to_dict(ref.from));
      dict_set(dict.get(), k_to, txn_node_ref_to_dict(ref.to));
      dict_set(dict.get(), k_label, to_py_str(ref.label));
      break;
    case TxnEdgeRef::Kind::Local: dict_set(dict.get(), k_local, local_to_py(ref.local)); break;
  }
  return dict;
}

template <typename T>
PyRef optional_to_py(const std::optional<T>& value) {
  if (!value) return PyRef::steal(Py_NewRef(Py_None));
  if constexpr (std::is_same_v<T, uint64_t>) {
    return to_py_u64(*value);
  } else {
    return to_py_i64(*value);
  }
}

PyRef txn_node_to_dict(const TxnNodeView& view) {
  PyRef dict = check_new(PyDict_New());
  dict_set(dict.get(), k_id, optional_to_py(view.id));
  dict_set(dict.get(), k_local, local_to_py(view.local));
  PyRef labels = check_new(PyList_New(static_cast<Py_ssize_t>(view.labels.size())));
  for (size_t i = 0; i < view.labels.size(); ++i) {
    PyList_SetItem(labels.get(), static_cast<Py_ssize_t>(i), to_py_str(view.labels[i]).release());
  }
  dict_set(dict.get(), k_labels, std::move(labels));
  dict_set(dict.get(), k_key, to_py_str(view.key));
  dict_set(dict.get(), k_props, props_to_py_dict(view.props));
  dict_set(dict.get(), k_created_at, optional_to_py(view.created_at));
  dict_set(dict.get(), k_updated_at, optional_to_py(view.updated_at));
  dict_set(dict.get(), k_weight, to_py_f64(static_cast<double>(view.weight)));
  if (view.dense_vector) {
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(view.dense_vector->size())));
    for (size_t i = 0; i < view.dense_vector->size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     to_py_f64(static_cast<double>((*view.dense_vector)[i])).release());
    }
    dict_set(dict.get(), k_dense_vector, std::move(list));
  } else {
    dict_set(dict.get(), k_dense_vector, PyRef::steal(Py_NewRef(Py_None)));
  }
  if (view.sparse_vector) {
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(view.sparse_vector->size())));
    for (size_t i = 0; i < view.sparse_vector->size(); ++i) {
      const auto& [dim, weight] = (*view.sparse_vector)[i];
      PyRef pair = check_new(PyTuple_New(2));
      PyTuple_SetItem(pair.get(), 0, to_py_u64(dim).release());
      PyTuple_SetItem(pair.get(), 1, to_py_f64(static_cast<double>(weight)).release());
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    dict_set(dict.get(), k_sparse_vector, std::move(list));
  } else {
    dict_set(dict.get(), k_sparse_vector, PyRef::steal(Py_NewRef(Py_None)));
  }
  return dict;
}

PyRef txn_edge_to_dict(const TxnEdgeView& view) {
  PyRef dict = check_new(PyDict_New());
  dict_set(dict.get(), k_id, optional_to_py(view.id));
  dict_set(dict.get(), k_local, local_to_py(view.local));
  dict_set(dict.get(), k_from, txn_node_ref_to_dict(view.from));
  dict_set(dict.get(), k_to, txn_node_ref_to_dict(view.to));
  dict_set(dict.get(), k_label, to_py_str(view.label));
  dict_set(dict.get(), k_props, props_to_py_dict(view.props));
  dict_set(dict.get(), k_created_at, optional_to_py(view.created_at));
  dict_set(dict.get(), k_updated_at, optional_to_py(view.updated_at));
  dict_set(dict.get(), k_weight, to_py_f64(static_cast<double>(view.weight)));
  dict_set(dict.get(), k_valid_from, optional_to_py(view.valid_from));
  dict_set(dict.get(), k_valid_to, optional_to_py(view.valid_to));
  return dict;
}

// ---------------------------------------------------------------------------------------------
// The method frame

[[noreturn]] void throw_txn_poisoned() {
  throw_error(PyExc_RuntimeError, fmt::format("Lock poisoned: {}", kPoisonText));
}

// The cell of the transaction object `self`. The object owns the cell until it is deallocated,
// which cannot happen during a method call on it (the caller holds `self`), so a call uses the
// cell in place instead of counting one more reference to it.
TxnCell& txn_cell_of(PyObject* self) {
  BorrowHolder holder;
  return *borrow_self<WriteTxnData>(self, holder).cell;
}

// Runs `work` on the open transaction under the cell's mutex. An engine refusal leaves the
// transaction usable; any other failure while the mutex is held poisons it.
template <typename F>
auto with_txn(PyObject* self, F&& work) -> decltype(work(std::declval<WriteTxnCore&>())) {
  TxnCell& cell = txn_cell_of(self);
  std::lock_guard lock(cell.lock);
  if (cell.poisoned) throw_txn_poisoned();
  if (!cell.txn) throw EngineError::txn_closed();
  try {
    return work(*cell.txn);
  } catch (const EngineError&) {
    throw;
  } catch (...) {
    cell.poisoned = true;
    throw;
  }
}

// Takes the transaction out for good (commit and rollback).
WriteTxnCore take_txn(PyObject* self) {
  TxnCell& cell = txn_cell_of(self);
  std::lock_guard lock(cell.lock);
  if (cell.poisoned) throw_txn_poisoned();
  if (!cell.txn) throw EngineError::txn_closed();
  WriteTxnCore txn = std::move(*cell.txn);
  cell.txn.reset();
  return txn;
}

// ---------------------------------------------------------------------------------------------
// Staged writes

constexpr const char* kRefArgsDoc = R"doc(
A node reference is a dict: {"id": int}, {"labels": str or [str], "key": str}
(exactly one label) or {"local": alias}. An edge reference is {"id": int},
{"from": node ref, "to": node ref, "label": str} or {"local": alias}.)doc";

constexpr auto kTxnUpsertNode =
    method(ClassId::WriteTxn, "upsert_node", arg<arg_kind::Object>("labels"),
           arg<TxnStrObjectArg>("key"),
           kw<TxnPropsArg>("props"), kw<TxnWeightArg>("weight"), kw<TxnDenseArg>("dense_vector"),
           kw<TxnSparseArg>("sparse_vector"))
        .with_doc(R"doc(Stage an upsert of the node that holds `key` under one of `labels`.

As Quarvelle.upsert_node, but nothing is written before commit(); the node
is staged under the transaction's next local slot.

Args:
  labels: str or sequence of str, 1 to 10 distinct label names.
  key: str, at most 65535 UTF-8 bytes.
  props: dict with str keys, or None for no properties.
  weight: float, default 1.0, stored as a 32-bit float.
  dense_vector: sequence of floats, or None.
  sparse_vector: sequence of (dimension: int, weight: float) tuples, or None.
Returns:
  dict, the node reference {"labels": [first label], "key": key}.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or staging refused the node.)doc");

// The str object of the first label, when `labels` gives it as an exact str.
PyRef first_label_object(PyObject* labels) {
  if (PyUnicode_CheckExact(labels)) return PyRef::borrow(labels);
  if (PyList_CheckExact(labels) && PyList_Size(labels) > 0) {
    return exact_str_or_null(PyList_GetItem(labels, 0));
  }
  if (PyTuple_CheckExact(labels) && PyTuple_Size(labels) > 0) {
    return exact_str_or_null(PyTuple_GetItem(labels, 0));
  }
  return PyRef();
}

PyObject* txn_upsert_node_common(PyObject* self, std::optional<std::string> alias,
                                 PyObject* labels, StrWithObject key, PyObject* props,
                                 float weight, std::optional<DenseVector> dense,
                                 std::optional<SparseVector> sparse) {
  // Built where the staged list takes it from, so that it moves once.
  TxnOp staged(std::in_place_type<TxnUpsertNode>);
  TxnUpsertNode& op = std::get<TxnUpsertNode>(staged);
  op.labels = extract_label_args(labels, alias ? "transaction upsert_node_as labels"
                                               : "transaction upsert_node labels");
  if (!alias && op.labels.empty()) {
    throw_value_error("transaction upsert_node labels must not be empty");
  }
  // The answer's texts, taken before any other conversion can run Python code.
  RefTexts texts;
  if (!alias) {
    texts.label = first_label_object(labels);
    texts.key = exact_str_or_null(key.object);
  }
  op.props = py_dict_to_props(props);
  op.key = key.text;
  op.weight = weight;
  op.dense_vector = std::move(dense);
  op.sparse_vector = std::move(sparse);
  op.alias = alias;
  // The answer is built before the label and key move into the staged operation; a refused
  // staging drops it.
  PyRef answer = alias ? txn_node_ref_to_dict(TxnNodeRef::of_local(TxnLocalRef::of_alias(*alias)))
                       : key_ref_dict(op.labels.front(), texts.label, op.key, texts.key);
  with_txn(self, [&](WriteTxnCore& txn) {
    if (alias) {
      txn_stage_op(txn, std::move(staged), TxnLocalRef::of_alias(*alias), std::nullopt);
    } else {
      txn_stage_with_slot(txn, std::move(staged));
    }
    return 0;
  });
  return answer.release();
}

PyObject* txn_upsert_node(PyObject* self, PyObject* labels, StrWithObject key, PyObject* props,
                          float weight, std::optional<DenseVector> dense,
                          std::optional<SparseVector> sparse) {
  return txn_upsert_node_common(self, std::nullopt, labels, std::move(key), props, weight,
                                std::move(dense), std::move(sparse));
}

constexpr auto kTxnUpsertNodeAs =
    method(ClassId::WriteTxn, "upsert_node_as", arg<TxnStrArg>("alias"),
           arg<arg_kind::Object>("labels"), arg<TxnStrObjectArg>("key"), kw<TxnPropsArg>("props"),
           kw<TxnWeightArg>("weight"), kw<TxnDenseArg>("dense_vector"),
           kw<TxnSparseArg>("sparse_vector"))
        .with_doc(R"doc(Stage a node upsert under a node alias of this transaction.

As upsert_node; later calls name the node {"local": alias} until commit.

Args:
  alias: str, not used by another staged node of this transaction.
  labels, key, props, weight, dense_vector, sparse_vector: as upsert_node.
Returns:
  dict, the node reference {"local": alias}.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, the alias is taken, or staging
    refused the node.)doc");

PyObject* txn_upsert_node_as(PyObject* self, std::string alias, PyObject* labels, StrWithObject key,
                             PyObject* props, float weight, std::optional<DenseVector> dense,
                             std::optional<SparseVector> sparse) {
  return txn_upsert_node_common(self, std::move(alias), labels, std::move(key), props, weight,
                                std::move(dense), std::move(sparse));
}

template <bool Add>
constexpr auto kTxnNodeLabel =
    method(ClassId::WriteTxn, Add ? "add_node_label" : "remove_node_label",
           arg<TxnDictArg>("target"), arg<TxnStrArg>("label"))
        .with_doc(R"doc(Stage adding a label to (add_node_label) or removing one from
(remove_node_label) a node read through the transaction; everything else of
the node is kept.

Args:
  target: dict, a node reference.
  label: str, the label name.
Returns:
  True when a change was staged, False when the node already has (or lacks)
  the label.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, the node does not exist, or it
    would lose its last label.)doc");

template <bool Add>
PyObject* txn_node_label(PyObject* self, PyObject* target, std::string label) {
  TxnNodeRef ref = parse_txn_node_ref(target);
  const bool changed = with_txn(self, [&](WriteTxnCore& txn) {
    return Add ? txn_add_node_label(txn, ref, label) : txn_remove_node_label(txn, ref, label);
  });
  return to_py_bool(changed).release();
}

struct EdgeArgs {
  PyObject* from;
  PyObject* to;
  std::string label;
  PyObject* props;
  float weight;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

TxnOp edge_op(EdgeArgs a, RefTexts* from_texts = nullptr, RefTexts* to_texts = nullptr) {
  TxnOp staged(std::in_place_type<TxnUpsertEdge>);
  TxnUpsertEdge& op = std::get<TxnUpsertEdge>(staged);
  op.from = parse_txn_node_ref(a.from, from_texts);
  op.to = parse_txn_node_ref(a.to, to_texts);
  op.props = py_dict_to_props(a.props);
  op.label = std::move(a.label);
  op.weight = a.weight;
  op.valid_from = a.valid_from;
  op.valid_to = a.valid_to;
  return staged;
}

constexpr auto kTxnUpsertEdge =
    method(ClassId::WriteTxn, "upsert_edge", arg<TxnDictArg>("from_ref"),
           arg<TxnDictArg>("to_ref"), arg<TxnStrObjectArg>("label"), kw<TxnPropsArg>("props"),
           kw<TxnWeightArg>("weight"), kw<arg_kind::OptionalI64>("valid_from"),
           kw<arg_kind::OptionalI64>("valid_to"))
        .with_doc(R"doc(Stage an edge upsert between two node references.

Without edge_uniqueness every upsert is a new edge; with it, the edge of the
same from, to and label is replaced. Staged under the next local slot.

Args:
  from_ref, to_ref: dict, node references.
  label: str, the edge label.
  props: dict with str keys, or None for no properties.
  weight: float, default 1.0, stored as a 32-bit float.
  valid_from: int milliseconds since the epoch, or None for created_at.
  valid_to: int milliseconds (exclusive end), or None for an open end.
Returns:
  dict, the edge reference {"from": from_ref, "to": to_ref, "label": label}.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or an endpoint names a node
    deleted in the transaction or an unknown alias.)doc");

// A node reference in the key form upsert_node answers with, {"labels": [label], "key": key}
// (the label also a str or a one-str tuple), read as views of its str objects, which it holds.
struct KeyRefView {
  PyRef label_object;
  PyRef key_object;
  std::string_view label;
  std::string_view key;
};

// The reference in that form, or nullopt for any other (parse_txn_node_ref then reads it, with
// its refusals). Reads in parse_txn_node_ref's order, so a text it cannot read fails as there.
std::optional<KeyRefView> key_ref_view(PyObject* dict) {
  if (PyDict_Size(dict) != 2) return std::nullopt;
  // Two lookups of the interned names: each hashes nothing and matches the keys of the
  // references upsert_node answers, and of dict literals, by identity. With the size checked,
  // the two found are all the dict holds.
  PyRef labels = dict_get_str_key(dict, k_labels);
  if (!labels) return std::nullopt;
  PyRef key = dict_get_str_key(dict, k_key);
  if (!key || !PyUnicode_Check(key.get())) return std::nullopt;
  PyObject* only = direct_label_str(labels.get());
  if (only == nullptr) return std::nullopt;
  KeyRefView view;
  view.label_object = PyRef::borrow(only);
  view.key_object = std::move(key);
  view.label = extract_str(view.label_object.get());
  view.key = extract_str(view.key_object.get());
  return view;
}

// {"labels": [label], "key": key} of a reference read by key_ref_view: its own str objects
// where they are exact str.
PyRef key_ref_view_to_dict(const KeyRefView& ref) {
  return key_ref_dict(ref.label, exact_str_or_null(ref.label_object.get()), ref.key,
                      exact_str_or_null(ref.key_object.get()));
}

// upsert_edge between two key references, the form a transaction that creates its nodes and
// links them by the references upsert_node answered uses: nothing but views until staging,
// which takes the pair form when both nodes are the transaction's own (see TxnKeyEdge).
PyObject* txn_upsert_key_edge(PyObject* self, const KeyRefView& from, const KeyRefView& to,
                              StrWithObject label, PyObject* props, float weight,
                              std::optional<int64_t> valid_from, std::optional<int64_t> valid_to) {
  const PyRef label_text = exact_str_or_null(label.object);
  TxnKeyEdge edge{node_key_view(from.label, from.key), node_key_view(to.label, to.key), label.text,
                  py_dict_to_props(props), weight, valid_from, valid_to};
  PyRef answer = check_new(PyDict_New());
  dict_set(answer.get(), k_from, key_ref_view_to_dict(from));
  dict_set(answer.get(), k_to, key_ref_view_to_dict(to));
  dict_set(answer.get(), k_label, str_of(label.text, label_text));
  with_txn(self, [&](WriteTxnCore& txn) {
    txn_stage_key_edge(txn, std::move(edge));
    return 0;
  });
  return answer.release();
}

PyObject* txn_upsert_edge(PyObject* self, PyObject* from, PyObject* to, StrWithObject label,
                          PyObject* props, float weight, std::optional<int64_t> valid_from,
                          std::optional<int64_t> valid_to) {
  if (std::optional<KeyRefView> from_view = key_ref_view(from)) {
    if (std::optional<KeyRefView> to_view = key_ref_view(to)) {
      return txn_upsert_key_edge(self, *from_view, *to_view, std::move(label), props, weight,
                                 valid_from, valid_to);
    }
  }
  RefTexts from_texts;
  RefTexts to_texts;
  // The answer's label, kept before any other conversion can run Python code.
  const PyRef label_text = exact_str_or_null(label.object);
  // Built where the staged list takes it from, so that it moves once.
  TxnOp staged = edge_op({from, to, std::move(label.text), props, weight, valid_from, valid_to},
                         &from_texts, &to_texts);
  const TxnUpsertEdge& op = std::get<TxnUpsertEdge>(staged);
  // The answer {"from": ..., "to": ..., "label": ...} is built before the references move into
  // the staged operation; a refused staging drops it.
  PyRef answer = check_new(PyDict_New());
  dict_set(answer.get(), k_from, txn_node_ref_to_dict(op.from, &from_texts));
  dict_set(answer.get(), k_to, txn_node_ref_to_dict(op.to, &to_texts));
  dict_set(answer.get(), k_label, str_of(op.label, label_text));
  with_txn(self, [&](WriteTxnCore& txn) {
    txn_stage_with_slot(txn, std::move(staged));
    return 0;
  });
  return answer.release();
}

constexpr auto kTxnUpsertEdgeAs =
    method(ClassId::WriteTxn, "upsert_edge_as", arg<TxnStrArg>("alias"),
           arg<TxnDictArg>("from_ref"), arg<TxnDictArg>("to_ref"), arg<TxnStrArg>("label"),
           kw<TxnPropsArg>("props"), kw<TxnWeightArg>("weight"),
           kw<arg_kind::OptionalI64>("valid_from"), kw<arg_kind::OptionalI64>("valid_to"))
        .with_doc(R"doc(Stage an edge upsert under an edge alias of this transaction.

As upsert_edge; later calls name the edge {"local": alias} until commit.

Args:
  alias: str, not used by another staged edge of this transaction.
  from_ref, to_ref, label, props, weight, valid_from, valid_to: as upsert_edge.
Returns:
  dict, the edge reference {"local": alias}.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, the alias is taken, or staging
    refused the edge.)doc");

PyObject* txn_upsert_edge_as(PyObject* self, std::string alias, PyObject* from, PyObject* to,
                             std::string label, PyObject* props, float weight,
                             std::optional<int64_t> valid_from, std::optional<int64_t> valid_to) {
  TxnOp staged = edge_op({from, to, std::move(label), props, weight, valid_from, valid_to});
  std::get<TxnUpsertEdge>(staged).alias = alias;
  with_txn(self, [&](WriteTxnCore& txn) {
    txn_stage_op(txn, std::move(staged), std::nullopt, TxnLocalRef::of_alias(alias));
    return 0;
  });
  return txn_edge_ref_to_dict(TxnEdgeRef::of_local(TxnLocalRef::of_alias(alias))).release();
}

template <bool Node>
constexpr auto kTxnDelete =
    method(ClassId::WriteTxn, Node ? "delete_node" : "delete_edge", arg<TxnDictArg>("target"))
        .with_doc(R"doc(Stage the deletion of a node (with the edges incident to it) or of an
edge. A reference that names nothing is staged and deletes nothing.

Args:
  target: dict, a node reference (delete_node) or an edge reference
    (delete_edge).
Returns:
  None.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or the reference names an
    unknown alias.)doc");

template <bool Node>
PyObject* txn_delete(PyObject* self, PyObject* target) {
  TxnOp op = Node ? TxnOp(TxnDeleteNode{parse_txn_node_ref(target)})
                  : TxnOp(TxnDeleteEdge{parse_txn_edge_ref(target)});
  with_txn(self, [&](WriteTxnCore& txn) {
    txn_stage_op(txn, std::move(op), std::nullopt, std::nullopt);
    return 0;
  });
  return Py_NewRef(Py_None);
}

constexpr auto kTxnInvalidateEdge =
    method(ClassId::WriteTxn, "invalidate_edge", arg<TxnDictArg>("target"),
           arg<arg_kind::I64>("valid_to"))
        .with_doc(R"doc(Stage the end of an edge's validity window; the rest of the edge is kept.
An edge that does not exist is not an error.

Args:
  target: dict, an edge reference.
  valid_to: int milliseconds since the epoch (exclusive end).
Returns:
  None.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or staging refused it.)doc");

PyObject* txn_invalidate_edge(PyObject* self, PyObject* target, int64_t valid_to) {
  TxnInvalidateEdge op{parse_txn_edge_ref(target), valid_to};
  with_txn(self, [&](WriteTxnCore& txn) {
    txn_stage_op(txn, std::move(op), std::nullopt, std::nullopt);
    return 0;
  });
  return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------------------------
// stage(operations)

// The fields of one operation dict, read in one pass over its entries rather than one lookup
// per field the operation may have (most are absent). A key is matched as a lookup would match
// it: by identity with the interned name, else by its text; a dict with a key that is not an
// exact str (whose own hash and equality would decide) is read by lookups instead.
class OpFields {
 public:
  explicit OpFields(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      const int at = field_of(key);
      if (at == kNotExactStr) {
        for (size_t i = 0; i < kFields.size(); ++i) values_[i] = dict_get_str_key(dict, *kFields[i]);
        return;
      }
      if (at >= 0) values_[static_cast<size_t>(at)] = PyRef::borrow(value);
    }
  }

  // Present (a None value included), or null.
  PyRef get(const FixedKey& key) const {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == &key) return PyRef::borrow(values_[i].get());
    }
    throw std::logic_error("operation field outside the operation fields");
  }

 private:
  static constexpr int kUnknown = -1;
  static constexpr int kNotExactStr = -2;
  // The names an operation dict is read for, the most frequent first.
  static inline const std::array<FixedKey*, 14> kFields = {
      &k_op,     &k_from,  &k_to,           &k_label,         &k_labels,     &k_key,
      &k_props,  &k_weight, &k_alias,       &k_target,        &k_valid_from, &k_valid_to,
      &k_dense_vector, &k_sparse_vector};

  static int field_of(PyObject* key) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i]->object()) return static_cast<int>(i);
    }
    if (!PyUnicode_CheckExact(key)) return kNotExactStr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {  // not encodable, so none of the names
      PyErr_Clear();
      return kUnknown;
    }
    const std::string_view name(text, static_cast<size_t>(size));
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (name == kFields[i]->name()) return static_cast<int>(i);
    }
    return kUnknown;
  }

  std::array<PyRef, 14> values_;
};

PyRef op_field(const OpFields& fields, const FixedKey& key) { return fields.get(key); }

std::string required_str(const OpFields& dict, const FixedKey& key, const char* message) {
  const PyRef value = op_field(dict, key);
  if (!value) throw_value_error(message);
  return txn_str(value.get());
}

PyObject* required_dict(const OpFields& dict, const FixedKey& key, const char* message,
                        PyRef& keep) {
  keep = op_field(dict, key);
  if (!keep) throw_value_error(message);
  require_dict(keep.get());
  return keep.get();
}

std::optional<std::string> optional_alias(const OpFields& dict) {
  const PyRef value = op_field(dict, k_alias);
  if (!value) return std::nullopt;
  return txn_str(value.get());
}

PropertyMap optional_props(const OpFields& dict) {
  const PyRef value = op_field(dict, k_props);
  if (!value || value.get() == Py_None) return {};
  require_dict(value.get());
  return py_dict_to_props(value.get());
}

float optional_weight(const OpFields& dict) {
  const PyRef value = op_field(dict, k_weight);
  if (!value) return 1.0f;
  return static_cast<float>(extract_f64(value.get()));
}

std::optional<int64_t> optional_time(const OpFields& dict, const FixedKey& key) {
  const PyRef value = op_field(dict, key);
  if (!value || value.get() == Py_None) return std::nullopt;
  return extract_i64(value.get());
}

// The str under `key`, as a view of the object `keep` then holds.
std::string_view required_str_view(const OpFields& dict, const FixedKey& key, const char* message,
                                   PyRef& keep) {
  keep = op_field(dict, key);
  if (!keep) throw_value_error(message);
  if (!PyUnicode_Check(keep.get())) throw_downcast_error(keep.get(), kStrKind);
  return extract_str(keep.get());
}

// An endpoint of an edge operation: the key reference as views where it has that form and the
// edge may take them (no alias), else the reference parsed.
struct EdgeEnd {
  std::optional<KeyRefView> view;
  TxnNodeRef ref;

  EdgeEnd(PyObject* dict, bool views) {
    if (views) view = key_ref_view(dict);
    if (!view) ref = parse_txn_node_ref(dict);
  }
  TxnNodeRef take_ref() {
    if (view) return TxnNodeRef::of_key(std::string(view->label), std::string(view->key));
    return std::move(ref);
  }
};

// Reads one operation of stage() into `batch`, each field in the order the refusals are made
// in: an edge upsert without alias between two key references as a key edge of views of the
// operation's str objects, which `keep` then holds, every other operation as its TxnOp.
void parse_txn_operation(PyObject* item, TxnStageBatch& batch, TxnBlockList<PyRef>& keep) {
  if (!PyDict_Check(item)) throw_downcast_error(item, kDictKind);
  const OpFields fields(item);
  const PyRef op_value = op_field(fields, k_op);
  if (!op_value) throw_value_error("transaction operation missing 'op'");
  if (!PyUnicode_Check(op_value.get())) throw_downcast_error(op_value.get(), kStrKind);
  const std::string_view op = extract_str(op_value.get());
  PyRef held;
  const auto add = [&](TxnOp&& parsed) {
    batch.ops.push_back(std::move(parsed));
    batch.is_key_edge.push_back(false);
  };
  if (op == "upsert_edge") {
    std::optional<std::string> alias = optional_alias(fields);
    EdgeEnd from(required_dict(fields, k_from, "upsert_edge requires from", held), !alias);
    EdgeEnd to(required_dict(fields, k_to, "upsert_edge requires to", held), !alias);
    PyRef label_object;
    const std::string_view label =
        required_str_view(fields, k_label, "upsert_edge requires label", label_object);
    PropertyMap props = optional_props(fields);
    const float weight = optional_weight(fields);
    const std::optional<int64_t> valid_from = optional_time(fields, k_valid_from);
    const std::optional<int64_t> valid_to = optional_time(fields, k_valid_to);
    if (from.view && to.view) {
      batch.key_edges.push_back(TxnKeyEdge{node_key_view(from.view->label, from.view->key),
                                           node_key_view(to.view->label, to.view->key), label,
                                           std::move(props), weight, valid_from, valid_to});
      batch.is_key_edge.push_back(true);
      keep.push_back(std::move(from.view->label_object));
      keep.push_back(std::move(from.view->key_object));
      keep.push_back(std::move(to.view->label_object));
      keep.push_back(std::move(to.view->key_object));
      keep.push_back(std::move(label_object));
      return;
    }
    TxnOp parsed(std::in_place_type<TxnUpsertEdge>);
    TxnUpsertEdge& e = std::get<TxnUpsertEdge>(parsed);
    e.alias = std::move(alias);
    e.from = from.take_ref();
    e.to = to.take_ref();
    e.label = std::string(label);
    e.props = std::move(props);
    e.weight = weight;
    e.valid_from = valid_from;
    e.valid_to = valid_to;
    return add(std::move(parsed));
  }
  if (op == "upsert_node") {
    TxnOp parsed(std::in_place_type<TxnUpsertNode>);
    TxnUpsertNode& n = std::get<TxnUpsertNode>(parsed);
    n.alias = optional_alias(fields);
    const PyRef labels = op_field(fields, k_labels);
    n.labels = extract_required_labels(labels.get(), "upsert_node", "labels");
    n.key = required_str(fields, k_key, "upsert_node requires key");
    n.props = optional_props(fields);
    n.weight = optional_weight(fields);
    if (const PyRef dense = op_field(fields, k_dense_vector)) {
      n.dense_vector = dense_from_py(dense.get());
    }
    if (const PyRef sparse = op_field(fields, k_sparse_vector)) {
      n.sparse_vector = sparse_from_py(sparse.get());
    }
    return add(std::move(parsed));
  }
  if (op == "delete_node") {
    return add(TxnDeleteNode{
        parse_txn_node_ref(required_dict(fields, k_target, "delete_node requires target", held))});
  }
  if (op == "delete_edge") {
    return add(TxnDeleteEdge{
        parse_txn_edge_ref(required_dict(fields, k_target, "delete_edge requires target", held))});
  }
  if (op == "invalidate_edge") {
    TxnInvalidateEdge inv;
    inv.target = parse_txn_edge_ref(
        required_dict(fields, k_target, "invalidate_edge requires target", held));
    const PyRef valid_to = op_field(fields, k_valid_to);
    if (!valid_to) throw_value_error("invalidate_edge requires valid_to");
    inv.valid_to = extract_i64(valid_to.get());
    return add(std::move(inv));
  }
  throw_value_error(fmt::format("invalid transaction op '{}'", op));
}

struct TxnListArg {
  using type = PyObject*;
  static PyObject* convert(const char* name, PyObject* value) {
    extract_argument(name, [&] {
      if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
      return 0;
    });
    return value;
  }
};

constexpr auto kTxnStage =
    method(ClassId::WriteTxn, "stage", arg<TxnListArg>("operations"))
        .with_doc(R"doc(Stage a list of operations, all of them or none.

Each operation is a dict with "op" one of "upsert_node" (alias, labels, key,
props, weight, dense_vector, sparse_vector), "upsert_edge" (alias, from, to,
label, props, weight, valid_from, valid_to), "delete_node" (target),
"delete_edge" (target) or "invalidate_edge" (target, valid_to). Upserts
without "alias" take the next local slots in list order.

Args:
  operations: list of operation dicts.
Returns:
  None.
Raises:
  TypeError, ValueError, OverflowError: an operation has the wrong form
    (nothing is staged).
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or staging refused an operation
    (nothing of the list is staged).)doc");

PyObject* txn_stage(PyObject* self, PyObject* operations) {
  TxnStageBatch batch;
  // The str objects the batch's key edges view, held until it is staged.
  TxnBlockList<PyRef> keep;
  batch.is_key_edge.reserve(static_cast<size_t>(PyList_Size(operations)));
  // Read again at each step: converting an operation can run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(operations); ++i) {
    PyRef item = PyRef::steal(Py_NewRef(PyList_GetItem(operations, i)));
    parse_txn_operation(item.get(), batch, keep);
  }
  with_txn(self, [&](WriteTxnCore& txn) {
    stage_txn_batch(txn, std::move(batch));
    return 0;
  });
  return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------------------------
// Reads

constexpr auto kTxnGetNode =
    method(ClassId::WriteTxn, "get_node", arg<TxnDictArg>("target"))
        .with_doc(R"doc(Read a node through the transaction: its staged writes over the snapshot
it began on.

Args:
  target: dict, a node reference.
Returns:
  dict with "id", "local", "labels", "key", "props", "created_at",
  "updated_at", "weight", "dense_vector", "sparse_vector" (None where the
  transaction's view has no value), or None when the node does not exist.
Raises:
  TypeError, ValueError, OverflowError: the reference has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or the reference names an
    unknown alias or an invalid label.)doc");

PyObject* txn_get_node_method(PyObject* self, PyObject* target) {
  const TxnNodeRef ref = parse_txn_node_ref(target);
  // The view is copied out under the mutex and converted after it is let go: building Python
  // objects can run other Python code, which must not find the mutex held.
  const auto view =
      with_txn(self, [&](WriteTxnCore& txn) { return txn_get_node_target(txn, ref); });
  return view ? txn_node_to_dict(*view).release() : Py_NewRef(Py_None);
}

constexpr auto kTxnGetNodeByKey =
    method(ClassId::WriteTxn, "get_node_by_key", arg<TxnStrArg>("label"), arg<TxnStrArg>("key"))
        .with_doc(R"doc(Read the node holding `key` under `label` through the transaction.

Args:
  label: str, one label name.
  key: str.
Returns:
  dict as get_node returns it, or None.
Raises:
  TypeError: an argument is not a str.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or the label is invalid.)doc");

PyObject* txn_get_node_by_key(PyObject* self, std::string label, std::string key) {
  const TxnNodeRef ref = TxnNodeRef::of_key(std::move(label), std::move(key));
  // The view is copied out under the mutex and converted after it is let go: building Python
  // objects can run other Python code, which must not find the mutex held.
  const auto view =
      with_txn(self, [&](WriteTxnCore& txn) { return txn_get_node_target(txn, ref); });
  return view ? txn_node_to_dict(*view).release() : Py_NewRef(Py_None);
}

constexpr auto kTxnGetEdge =
    method(ClassId::WriteTxn, "get_edge", arg<TxnDictArg>("target"))
        .with_doc(R"doc(Read an edge through the transaction.

Args:
  target: dict, an edge reference.
Returns:
  dict with "id", "local", "from", "to" (node references), "label",
  "props", "created_at", "updated_at", "weight", "valid_from", "valid_to",
  or None when the edge does not exist or an endpoint reads as absent.
Raises:
  TypeError, ValueError, OverflowError: the reference has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or the reference names an
    unknown alias or an invalid label.)doc");

PyObject* txn_get_edge_method(PyObject* self, PyObject* target) {
  const TxnEdgeRef ref = parse_txn_edge_ref(target);
  // The view is copied out under the mutex and converted after it is let go: building Python
  // objects can run other Python code, which must not find the mutex held.
  const auto view =
      with_txn(self, [&](WriteTxnCore& txn) { return txn_get_edge_target(txn, ref); });
  return view ? txn_edge_to_dict(*view).release() : Py_NewRef(Py_None);
}

constexpr auto kTxnGetEdgeByTriple =
    method(ClassId::WriteTxn, "get_edge_by_triple", arg<TxnDictArg>("from_ref"),
           arg<TxnDictArg>("to_ref"), arg<TxnStrArg>("label"))
        .with_doc(R"doc(Read the edge of (from_ref, to_ref, label) through the transaction.

Args:
  from_ref, to_ref: dict, node references.
  label: str, the edge label.
Returns:
  dict as get_edge returns it, or None.
Raises:
  TypeError, ValueError, OverflowError: an argument has the wrong form.
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, or a reference is refused.)doc");

PyObject* txn_get_edge_by_triple(PyObject* self, PyObject* from, PyObject* to, std::string label) {
  TxnNodeRef from_ref = parse_txn_node_ref(from);
  TxnNodeRef to_ref = parse_txn_node_ref(to);
  const TxnEdgeRef ref =
      TxnEdgeRef::of_triple(std::move(from_ref), std::move(to_ref), std::move(label));
  // The view is copied out under the mutex and converted after it is let go: building Python
  // objects can run other Python code, which must not find the mutex held.
  const auto view =
      with_txn(self, [&](WriteTxnCore& txn) { return txn_get_edge_target(txn, ref); });
  return view ? txn_edge_to_dict(*view).release() : Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------------------------
// Commit and rollback

constexpr auto kTxnCommit = method(ClassId::WriteTxn, "commit").with_doc(
    R"doc(Commit everything staged as one atomic write and close the transaction.

A commit that meets a write newer than the transaction's begin is refused and
writes nothing; the transaction is closed either way.

Returns:
  TxnCommitResult.
Raises:
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed, the database is closed, a
    conflict ("transaction conflict: ..."), or the engine refused the commit.)doc");

PyObject* txn_commit(PyObject* self) {
  WriteTxnCore txn = take_txn(self);
  TxnCommitResult result = without_gil([&] {
    // The transaction goes before the interpreter lock is taken again: its database reference
    // may be the last one.
    WriteTxnCore owned = std::move(txn);
    return commit_txn(owned);
  });
  return new_object(txn_commit_result_data(std::move(result))).release();
}

constexpr auto kTxnRollback = method(ClassId::WriteTxn, "rollback").with_doc(
    R"doc(Discard everything staged and close the transaction; nothing is written.

Returns:
  None.
Raises:
  RuntimeError: the transaction's lock is poisoned.
  QuarvelleError: the transaction is closed.)doc");

PyObject* txn_rollback(PyObject* self) {
  WriteTxnCore txn = take_txn(self);
  rollback_txn(txn);
  without_gil([&] { WriteTxnCore dropped = std::move(txn); });
  return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------------------------
// Quarvelle.begin_write_txn

constexpr auto kBeginWriteTxn =
    method(ClassId::Quarvelle, "begin_write_txn")
        .with_doc(R"doc(Begin a write transaction on the snapshot published now.

Returns:
  WriteTxn.
Raises:
  QuarvelleError: the database is closed.)doc");

PyObject* begin_write_txn(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  auto cell = std::make_shared<TxnCell>();
  cell->txn.emplace(without_gil([&] {
    DatabaseHandle held = std::move(handle);
    return begin_txn(held);
  }));
  return new_object(WriteTxnData(std::move(cell))).release();
}

}  // namespace

ClassSpec write_txn_class_spec() {
  ClassSpec spec = value_class<WriteTxnData>(ClassId::WriteTxn);
  spec.items = {
      method_item<kTxnUpsertNode, &txn_upsert_node>(),
      method_item<kTxnUpsertNodeAs, &txn_upsert_node_as>(),
      method_item<kTxnNodeLabel<true>, &txn_node_label<true>>(),
      method_item<kTxnNodeLabel<false>, &txn_node_label<false>>(),
      method_item<kTxnUpsertEdge, &txn_upsert_edge>(),
      method_item<kTxnUpsertEdgeAs, &txn_upsert_edge_as>(),
      method_item<kTxnDelete<true>, &txn_delete<true>>(),
      method_item<kTxnDelete<false>, &txn_delete<false>>(),
      method_item<kTxnInvalidateEdge, &txn_invalidate_edge>(),
      method_item<kTxnStage, &txn_stage>(),
      method_item<kTxnGetNode, &txn_get_node_method>(),
      method_item<kTxnGetEdge, &txn_get_edge_method>(),
      method_item<kTxnGetNodeByKey, &txn_get_node_by_key>(),
      method_item<kTxnGetEdgeByTriple, &txn_get_edge_by_triple>(),
      method_item<kTxnCommit, &txn_commit>(),
      method_item<kTxnRollback, &txn_rollback>(),
  };
  return spec;
}

void add_txn_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kBeginWriteTxn, &begin_write_txn>());
}

}  // namespace quarvelle::py
