// One typed item into a result dict under a string key, and the plain lookup of option and
// request parsing. Result dicts are part of the Python interface, so builders insert each key
// once, in their fixed order, through these setters.
//
// Every setter takes its value by value (engine values are consumed) and throws the pending
// Python error when the insertion fails; the dict keeps the items it had before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding.h"
#include "core/records.h"

namespace quarvelle::py {

// A key name that request dictionaries are searched for again and again. Its str is made and
// interned on first use and kept for the life of the process (there is one interpreter per
// process), so that a lookup hashes nothing and compares by identity. The interpreter lock is
// held whenever one is used.
class FixedKey {
 public:
  constexpr explicit FixedKey(const char* name) : name_(name) {}
  PyObject* object();
  std::string_view name() const { return name_; }

 private:
  const char* name_;
  PyObject* object_ = nullptr;
};

// The key of one result dict item: a plain name, whose str is made for the insertion, or a
// FixedKey, whose str is made once (the dicts every page returns repeat the same keys).
class ResultKey {
 public:
  ResultKey(std::string_view name) : name_(name) {}
  ResultKey(const char* name) : name_(name) {}
  ResultKey(const std::string& name) : name_(name) {}
  ResultKey(FixedKey& fixed) : name_(fixed.name()), fixed_(&fixed) {}

  std::string_view name() const { return name_; }
  FixedKey* fixed() const { return fixed_; }

 private:
  std::string_view name_;
  FixedKey* fixed_ = nullptr;
};

void dict_set_string(PyObject* dict, ResultKey key, std::string value);
// An absent value is stored as None; the key is always inserted.
void dict_set_opt_string(PyObject* dict, ResultKey key, std::optional<std::string> value);
void dict_set_string_list(PyObject* dict, ResultKey key, std::vector<std::string> values);
void dict_set_static_string_list(PyObject* dict, ResultKey key,
                                 std::vector<const char*> values);
void dict_set_u64(PyObject* dict, ResultKey key, uint64_t value);
void dict_set_opt_u64(PyObject* dict, ResultKey key, std::optional<uint64_t> value);
void dict_set_i64(PyObject* dict, ResultKey key, int64_t value);
void dict_set_opt_i64(PyObject* dict, ResultKey key, std::optional<int64_t> value);
void dict_set_u8(PyObject* dict, ResultKey key, uint8_t value);
void dict_set_f64(PyObject* dict, ResultKey key, double value);
void dict_set_bool(PyObject* dict, ResultKey key, bool value);
void dict_set_u64_list(PyObject* dict, ResultKey key, std::vector<uint64_t> values);
// The object is handed over: the setter owns it from the call on, whatever happens.
void dict_set_object(PyObject* dict, ResultKey key, PyRef value);
void dict_set_object_list(PyObject* dict, ResultKey key, std::vector<PyRef> values);

// The vector setters store under the key the builder gives, which is "dense_vector" or
// "sparse_vector" in every dict that has them. 32-bit weights are widened exactly.
void dict_set_dense_vector(PyObject* dict, ResultKey key,
                           std::optional<std::vector<double>> values);
void dict_set_dense_vector_list(PyObject* dict, ResultKey key, std::vector<double> values);
void dict_set_sparse_vector(PyObject* dict, ResultKey key,
                            std::optional<SparseVector> values);
void dict_set_sparse_vector_list(PyObject* dict, ResultKey key,
                                 std::vector<std::pair<uint32_t, double>> values);

// The value under `key` as a new reference, or null when the dict has no such entry. Only real
// entries count: a dict subclass's __missing__ or __getitem__ is never called.
PyRef dict_get_str_key(PyObject* dict, std::string_view key);
PyRef dict_get_str_key(PyObject* dict, FixedKey& key);

}  // namespace quarvelle::py
