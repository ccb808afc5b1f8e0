// The argument converters the method declarations share (see method_decl.h). Each converts one
// bound argument and reports a TypeError in the argument form "argument '{}': {}"; the optional
// ones publish their default beside the value they supply when the argument is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding.h"

namespace quarvelle::py {

std::vector<uint64_t> extract_id_list(PyObject* obj);

namespace arg_kind {

// The object itself, borrowed, for a body that converts it later or not at all.
struct Object {
  using type = PyObject*;
  static PyObject* convert(const char*, PyObject* value) { return value; }
};
// The same, optional: null when left out.
struct OptionalObject {
  using type = PyObject*;
  static constexpr const char* default_text = "None";
  static PyObject* convert(const char*, PyObject* value) { return value; }
};

struct Str {
  using type = std::string;
  static std::string convert(const char* name, PyObject* value) {
    return std::string(extract_argument(name, [&] { return extract_str(value); }));
  }
};

// Ids and other unsigned 64-bit integers.
struct U64 {
  using type = uint64_t;
  static uint64_t convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] { return extract_u64(value); });
  }
};

struct U32 {
  using type = uint32_t;
  static uint32_t convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] { return extract_u32(value); });
  }
};

struct I64 {
  using type = int64_t;
  static int64_t convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] { return extract_i64(value); });
  }
};

// A sequence of ids (not a str).
struct IdList {
  using type = std::vector<uint64_t>;
  static std::vector<uint64_t> convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] { return extract_id_list(value); });
  }
};

// A bool with its default.
template <bool Default>
struct Flag {
  using type = bool;
  static constexpr const char* default_text = Default ? "True" : "False";
  static bool convert(const char* name, PyObject* value) {
    if (value == nullptr) return Default;
    return extract_argument(name, [&] { return extract_bool(value); });
  }
};

// Optional values: None and a left-out argument are both "not given".
struct OptionalI64 {
  using type = std::optional<int64_t>;
  static constexpr const char* default_text = "None";
  static std::optional<int64_t> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return extract_i64(value); });
  }
};

// A float stored as 32 bits, narrowed with round-to-nearest.
struct OptionalF32 {
  using type = std::optional<float>;
  static constexpr const char* default_text = "None";
  static std::optional<float> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return static_cast<float>(extract_f64(value)); });
  }
};

// A float kept as 64 bits.
struct OptionalF64 {
  using type = std::optional<double>;
  static constexpr const char* default_text = "None";
  static std::optional<double> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return extract_f64(value); });
  }
};

// Hop bounds and other unsigned 32-bit integers, or None for "not given".
struct OptionalU32 {
  using type = std::optional<uint32_t>;
  static constexpr const char* default_text = "None";
  static std::optional<uint32_t> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return extract_u32(value); });
  }
};

// `limit`, `after` and other unsigned 64-bit integers, or None for "not given".
struct OptionalU64 {
  using type = std::optional<uint64_t>;
  static constexpr const char* default_text = "None";
  static std::optional<uint64_t> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] { return extract_u64(value); });
  }
};

struct OptionalStr {
  using type = std::optional<std::string>;
  static constexpr const char* default_text = "None";
  static std::optional<std::string> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return std::string(extract_argument(name, [&] { return extract_str(value); }));
  }
};

// A list or a dict, type-checked only: the body walks its items.
struct List {
  using type = PyObject*;
  static PyObject* convert(const char* name, PyObject* value) {
    extract_argument(name, [&] {
      if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
      return 0;
    });
    return value;
  }
};
struct Dict {
  using type = PyObject*;
  static PyObject* convert(const char* name, PyObject* value) {
    extract_argument(name, [&] {
      if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
      return 0;
    });
    return value;
  }
};

// A bytes object as a view of its bytes (valid while the argument is).
struct Bytes {
  using type = std::span<const uint8_t>;
  static std::span<const uint8_t> convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] {
      if (!PyBytes_Check(value)) throw_downcast_error(value, "bytes");
      char* data = nullptr;
      Py_ssize_t size = 0;
      check_status(PyBytes_AsStringAndSize(value, &data, &size));
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data),
                                      static_cast<size_t>(size));
    });
  }
};

}  // namespace arg_kind
}  // namespace quarvelle::py
