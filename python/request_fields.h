// The frame every structured request parser shares: accepting a top-level request (a dict, or an
// object whose to_dict() returns one), the typed field readers, the bool guard of integer
// fields and the unknown-key check of nested objects.
//
// Every message begins with the request path of the field: the request kind ("node query"),
// then a blank and the key of each nested field, "[i]" for a list element. Wrong Python types
// are TypeErrors, values outside their sets and refused keys ValueErrors; the interpreter's own
// conversion errors (OverflowError, TypeError, UnicodeEncodeError) pass through unchanged.
// Absent and None are the same for every optional field. All of it runs with the interpreter
// lock held and touches no engine state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "result_dict.h"

namespace quarvelle::py {

// The dict of a top-level request: a dict (or dict subclass) as it is, otherwise the result of
// its to_dict(), which must be a dict. An object without to_dict fails with TypeError
// "{kind} request must be a dict or expose to_dict()"; errors of the attribute lookup (other
// than AttributeError) and of the call pass through.
PyRef request_dict(PyObject* request, std::string_view kind);

// TypeError "{} must be an integer, not bool" for a bool (True is never the integer 1).
void reject_bool_for_int(PyObject* value, std::string_view path);

// The value under `key`, or null when the key is absent or holds None.
PyRef dict_get_opt_object(PyObject* dict, FixedKey& key);
// Whether the key is present at all; a key set to None counts as present.
bool dict_get_field(PyObject* dict, FixedKey& key);
// A bool (a numpy bool scalar by its truth value).
std::optional<bool> dict_get_opt_flag(PyObject* dict, FixedKey& key);
std::optional<std::string> dict_get_opt_str(PyObject* dict, FixedKey& key);
// The text of a str; anything else fails with the TypeError naming its type and str.
std::string require_str(PyObject* value);
// A str; absent or None fails with ValueError "{} is required" naming the key, not a path.
std::string dict_get_required_str(PyObject* dict, FixedKey& key);
// Any sequence of str but a str itself, in order.
std::optional<std::vector<std::string>> dict_get_opt_str_list(PyObject* dict, FixedKey& key);
// An unsigned 64-bit integer read at `path`; 0 is the same as no limit.
std::optional<uint64_t> dict_get_limit(PyObject* dict, FixedKey& key, std::string_view path);
// The same, with 0 kept as a value.
std::optional<uint64_t> dict_get_after(PyObject* dict, FixedKey& key, std::string_view path);
// A list (or list subclass, nothing else) of unsigned 64-bit ids, element i read at
// "{path}[i]"; order and repeats kept. Absent or None is the empty list.
std::vector<uint64_t> dict_get_id_list(PyObject* dict, FixedKey& key, std::string_view path);

// The unsigned 64-bit integer of a request field: the bool guard at `path`, then an int
// directly or any other object through __index__.
uint64_t request_u64(PyObject* value, std::string_view path);

// Fails on the first key, in dict order, that is none of `allowed` (exact bytes): ValueError
// "{} does not accept field '{}'" (path, key). A key that is not a str is a TypeError.
void check_known_keys(PyObject* dict, std::initializer_list<std::string_view> allowed,
                      std::string_view path);

// A request field's path: `path` followed by a key ("query label_filter") or an index ("stages[2]").
std::string sub(std::string_view path, std::string_view tail);
std::string at(std::string_view path, size_t i);

// The value itself, or the TypeError of a value that is not a dict (list).
PyObject* require_dict(PyObject* value);
PyObject* require_list(PyObject* value);

}  // namespace quarvelle::py
