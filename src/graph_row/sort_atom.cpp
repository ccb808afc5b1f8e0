/*
 * Puts graph-row values in a total order by two routes that have to agree. One builds SortAtom
 * trees with to_atom and walks them in compare_atoms; the other writes a value or an atom as bytes
 * whose plain memory order gives the same result. RowSortKeys then sorts row numbers by comparing
 * the finished byte keys. Both routes put nulls last whatever the direction, refuse non-finite
 * floats and bound their recursion by the same nesting limit, so a change to the order on one
 * route needs the matching change on the other.
 */
#include "graph_row/sort_atom.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/engine_error.h"
#include "graph_row/exact_number.h"

namespace quarvelle {

namespace {

// Shared by the atom route and the byte route, so that both refuse a non-finite float with the
// same error.
[[noreturn]] void throw_non_finite_order() {
  throw EngineError::invalid_operation("graph row non-finite floats are not valid in order contexts");
}

// nested_ok speaks for this level alone: the recursive calls pass true, so a false from the caller
// refuses just a list or map at the root. The depth counts levels below the root, which is 0.
SortAtom to_atom(const GraphExprValue& value, bool nested_ok, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  // Numbers go first because the three numeric kinds share one atom kind. A non-finite float
  // throws here, also when it sits deep inside a list or map.
  if (const std::optional<NumericRangeSortKey> key = numeric_atom_key(value)) return SortAtom::numeric(*key);
  switch (value.kind()) {
    case ExprKind::Null: return SortAtom::null();
    case ExprKind::Bool: return SortAtom::boolean(value.as_bool());
    case ExprKind::Int:
    case ExprKind::UInt:
    case ExprKind::Float: break;  // numbers took their key above
    case ExprKind::String: return SortAtom::string(value.as_string());
    case ExprKind::Bytes: return SortAtom::bytes(value.as_bytes());
    case ExprKind::Node: return SortAtom::node_id(value.as_node().id);
    case ExprKind::Edge: return SortAtom::edge_id(value.as_edge().id);
    case ExprKind::Path: {
      const BoundPath& p = value.as_path();
      // The hop count is the number of edges, stored beside the ids so that the comparison can
      // look at path length before any id.
      return SortAtom::path(PathAtom{p.edge_ids.size(), p.node_ids, p.edge_ids});
    }
    case ExprKind::List: {
      if (!nested_ok) {
        throw EngineError::invalid_operation("graph row list and map values are not orderable");
      }
      AtomList out;
      out.reserve(value.as_list().size());
      for (const auto& e : value.as_list()) out.push_back(to_atom(e, true, depth + 1));
      return SortAtom::list(std::move(out));
    }
    case ExprKind::Map: {
      if (!nested_ok) {
        throw EngineError::invalid_operation("graph row list and map values are not orderable");
      }
      AtomMap out;
      out.reserve(value.as_map().size());
      // OrderedMap iterates in ascending key order, and compare_atoms relies on that order when it
      // pairs the entries of two maps by position.
      for (const auto& [k, v] : value.as_map()) out.emplace_back(k, to_atom(v, true, depth + 1));
      return SortAtom::map(std::move(out));
    }
  }
  // Numeric kinds break out of the switch but have already returned through their key, so this
  // return serves to complete the function.
  return SortAtom::null();
}

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Unsigned byte order, with a prefix before the longer run. The length test keeps memcmp from
// being handed the null pointer that an empty vector may give as its data.
int compare_bytes(const void* a, size_t an, const void* b, size_t bn) {
  const size_t n = std::min(an, bn);
  if (n != 0) {
    const int c = std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return cmp3(an, bn);
}

int compare_ids(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return cmp3(a.size(), b.size());
}

// Negative when a sorts first, zero when equal, positive otherwise. Values of different kinds are
// ordered by kind alone, so any number comes before any string.
int compare_atoms(const SortAtom& a, const SortAtom& b, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  const bool an = a.is_null();
  const bool bn = b.is_null();
  // Nulls are settled before the kind indexes are looked at. This makes a null greater than every
  // other atom, inside lists and maps as well: [1] sorts before [null].
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  if (a.storage.index() != b.storage.index()) return cmp3(a.storage.index(), b.storage.index());
  switch (a.kind()) {
    case SortAtomKind::Null: return 0;
    case SortAtomKind::Bool: return cmp3(std::get<1>(a.storage), std::get<1>(b.storage));
    case SortAtomKind::Numeric: {
      const auto& x = std::get<2>(a.storage).bytes;
      const auto& y = std::get<2>(b.storage).bytes;
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case SortAtomKind::String: {
      const auto& x = std::get<3>(a.storage).bytes;
      const auto& y = std::get<3>(b.storage).bytes;
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case SortAtomKind::Bytes: {
      const auto& x = std::get<4>(a.storage).bytes;
      const auto& y = std::get<4>(b.storage).bytes;
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case SortAtomKind::NodeId: return cmp3(std::get<5>(a.storage).id, std::get<5>(b.storage).id);
    case SortAtomKind::EdgeId: return cmp3(std::get<6>(a.storage).id, std::get<6>(b.storage).id);
    case SortAtomKind::Path: {
      const PathAtom& x = *std::get<7>(a.storage);
      const PathAtom& y = *std::get<7>(b.storage);
      // Shorter paths come first; ids matter only between paths of equal hop count, node ids
      // before edge ids.
      if (int c = cmp3(x.hop_count, y.hop_count)) return c;
      if (int c = compare_ids(x.node_ids, y.node_ids)) return c;
      return compare_ids(x.edge_ids, y.edge_ids);
    }
    case SortAtomKind::List: {
      const auto& x = std::get<8>(a.storage);
      const auto& y = std::get<8>(b.storage);
      const size_t n = std::min(x.size(), y.size());
      // The first differing element decides and length comes last: [1, 9] sorts before [2], while
      // [1] sorts before [1, 9].
      for (size_t i = 0; i < n; ++i) {
        if (int c = compare_atoms(x[i], y[i], depth + 1)) return c;
      }
      return cmp3(x.size(), y.size());
    }
    case SortAtomKind::Map: {
      const auto& x = std::get<9>(a.storage);
      const auto& y = std::get<9>(b.storage);
      const size_t n = std::min(x.size(), y.size());
      // Entries are compared pairwise, key before value, and the size counts only when the shared
      // entries are equal. So {a: 1, b: 5} sorts before {a: 2}, and {a: 9} sorts before {b: 1}.
      for (size_t i = 0; i < n; ++i) {
        if (int c = compare_bytes(x[i].first.data(), x[i].first.size(), y[i].first.data(),
                                  y[i].first.size())) {
          return c;
        }
        if (int c = compare_atoms(x[i].second, y[i].second, depth + 1)) return c;
      }
      return cmp3(x.size(), y.size());
    }
  }
  return 0;
}

}  // namespace

// Empty for a value that is not a number, which to_atom takes as the sign to go on to its switch.
// Integers and floats are reduced to the same exact form, with no rounding of large integers to
// double on the way.
std::optional<NumericRangeSortKey> numeric_atom_key(const GraphExprValue& value) {
  switch (value.kind()) {
    case ExprKind::Int: return encode_numeric_range_key(exact_number::from_int(value.as_int()));
    case ExprKind::UInt: return encode_numeric_range_key(exact_number::from_uint(value.as_uint()));
    case ExprKind::Float: {
      const double d = value.as_float();
      if (!exact_number::is_finite(d)) throw_non_finite_order();
      return encode_numeric_range_key(exact_number::from_finite_double(d));
    }
    default: return std::nullopt;
  }
}

// For sort columns: a list or map as the whole value fails with InvalidOperation.
SortAtom value_to_order_atom(const GraphExprValue& value) { return to_atom(value, false, 0); }

// For row keys, where lists and maps are allowed at any depth up to the nesting limit.
SortAtom value_to_row_key_atom(const GraphExprValue& value) { return to_atom(value, true, 0); }

int compare_row_key_atoms(const SortAtom& a, const SortAtom& b) { return compare_atoms(a, b, 0); }

// Compares two rows by their order atoms, each in its own direction, then by their logical atoms,
// which are ascending throughout and break ties. append_row writes the byte form of this same
// arrangement.
int compare_row_key_lists(std::span<const SortAtom> a_order, std::span<const SortAtom> a_logical,
                          std::span<const SortAtom> b_order, std::span<const SortAtom> b_logical,
                          std::span<const uint8_t> directions) {
  const size_t n = std::min(a_order.size(), b_order.size());
  for (size_t i = 0; i < n; ++i) {
    const SortAtom& x = a_order[i];
    const SortAtom& y = b_order[i];
    int c = compare_atoms(x, y, 0);
    if (c == 0) continue;
    // A direction of 1 means descending; any other number, or a column past the end of directions,
    // means ascending.
    const bool descending = i < directions.size() && directions[i] == 1;
    // The sign flips only between two non-null atoms, which keeps nulls last in a descending
    // column: 3, 1, null rather than null, 3, 1.
    if (descending && !x.is_null() && !y.is_null()) c = -c;
    return c;
  }
  // Reached when the shared order atoms are all equal; the row with fewer of them then sorts
  // first, whatever the directions say.
  if (a_order.size() != b_order.size()) return a_order.size() < b_order.size() ? -1 : 1;
  const size_t m = std::min(a_logical.size(), b_logical.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = compare_atoms(a_logical[i], b_logical[i], 0)) return c;
  }
  return cmp3(a_logical.size(), b_logical.size());
}

namespace sort_bytes {

namespace {

// Nulls are written as this byte in both directions and are left out of the complement step, which
// keeps them last in descending columns too.
constexpr uint8_t kNullByte = 0xff;
constexpr char kMore = '\x01';  // another path id or map entry follows
constexpr char kEnd = '\0';     // a list, id list or map ends; sorts a shorter one first

// Past byte 12 a numeric key holds nothing of its own: the fraction is at most 64 significant
// bits, so its low half is all zeros (all ones for a negative, whose bytes run inverted) and the
// tail is zero. The class byte decides those bytes, so 13 bytes order exactly as 24.
constexpr size_t kNumericSortBytes = 13;

void put_kind(std::string& out, SortAtomKind kind) { out.push_back(static_cast<char>(kind)); }

// On a little-endian host the swap stores the most significant byte first, so comparing bytes
// compares the numbers: 1 ends in 00 01 and 256 ends in 01 00.
void store_be64(char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

void store_be32(char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  store_be64(b, v);
  out.append(b, 8);
}

// A kind byte and a 64-bit id, in one append.
void put_id(std::string& out, SortAtomKind kind, uint64_t id) {
  char b[9];
  b[0] = static_cast<char>(kind);
  store_be64(b + 1, id);
  out.append(b, 9);
}

void put_numeric(std::string& out, const NumericRangeSortKey& key) {
  // Checks that the dropped low half of the fraction is pure filler. A class byte of 0 marks a
  // negative, whose filler is 0xff; the last three bytes are the tail and are left out of the
  // check.
  assert(std::all_of(key.bytes.begin() + kNumericSortBytes, key.bytes.end() - 3,
                     [&](uint8_t b) { return b == (key.bytes[0] == 0 ? 0xff : 0); }));
  char b[1 + kNumericSortBytes];
  b[0] = static_cast<char>(SortAtomKind::Numeric);
  std::memcpy(b + 1, key.bytes.data(), kNumericSortBytes);
  out.append(b, sizeof b);
}

// The first 13 bytes of encode_numeric_range_key(d), written straight from the decomposition
// (rows write several numbers each; the full key would be built only to be cut).
void put_numeric(std::string& out, const NumericDecomposition& d) {
  // Starts zeroed, so a zero leaves its position and fraction bytes at 0 and every zero gets the
  // same image.
  char b[1 + kNumericSortBytes] = {};
  b[0] = static_cast<char>(SortAtomKind::Numeric);
  // The mantissa test also guards the shift below: a zero mantissa has 64 leading zeros, and
  // shifting a 64-bit word by 64 is undefined.
  if (d.sign == SignClass::Zero || d.mantissa == 0) {
    b[1] = static_cast<char>(SignClass::Zero);
  } else {
    const int lz = std::countl_zero(d.mantissa);
    // Position of the highest set bit, modulo 2^32 as the key's field stores it.
    const uint32_t p = static_cast<uint32_t>(d.exponent) + static_cast<uint32_t>(63 - lz);
    // Shifting the highest set bit to the top makes the result independent of how the value was
    // split. For 6, mantissa 6 with exponent 0 and mantissa 3 with exponent 1 both give position 2
    // and fraction 0xC000000000000000.
    const uint64_t fraction = d.mantissa << lz;
    b[1] = static_cast<char>(d.sign);
    if (d.sign == SignClass::Positive) {
      // The offset makes signed positions sort as unsigned ones: 0.5 has position -1 and stores
      // 0x7FFFFFFF, just below the 0x80000000 of 1.
      store_be32(b + 2, p + 0x80000000u);
      store_be64(b + 6, fraction);
    } else {
      // Larger magnitudes sort first among negatives: both fields run backwards.
      store_be32(b + 2, 0x7FFFFFFFu - p);
      // For -6 the fields are 0x7FFFFFFD and 0x3FFFFFFFFFFFFFFF, which sort before those of -1,
      // whose position field is 0x7FFFFFFF.
      store_be64(b + 6, ~fraction);
    }
  }
  out.append(b, sizeof b);
}

// Bytes as themselves, a zero byte as 0 255, then 0 0: byte order, then the prefix first.
void put_escaped(std::string& out, const void* data, size_t n) {
  // The bytes 61 00 62 become 61 00 ff 62 00 00. The 0 0 end mark is below an escaped zero, 0 255,
  // so a run ending here sorts before one that goes on with a zero byte.
  const char* p = static_cast<const char*>(data);
  // Most runs are short: names, and the big-endian counts and ids of a row's cursor key, whose
  // high bytes are zero. Escaped in one pass into a buffer, they go in one append, rather than a
  // search and two appends for each zero byte.
  constexpr size_t kShortRun = 64;
  if (n <= kShortRun) {
    // Room for the worst case, 64 zero bytes that each double, plus the two end bytes.
    char b[2 * kShortRun + 2];
    char* o = b;
    for (size_t i = 0; i < n; ++i) {
      *o++ = p[i];
      if (p[i] == '\0') *o++ = '\xff';
    }
    *o++ = '\0';
    *o++ = '\0';
    out.append(b, static_cast<size_t>(o - b));
    return;
  }
  const char* end = p + n;
  while (p != end) {
    // Long runs are copied in whole stretches between zero bytes, giving the same output as the
    // short branch.
    const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (z == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    const char* zp = static_cast<const char*>(z);
    out.append(p, static_cast<size_t>(zp - p));
    // The length is passed explicitly because the literal begins with a zero byte and would
    // otherwise be read as empty.
    out.append("\0\xff", 2);
    p = zp + 1;
  }
  out.append("\0\0", 2);
}

// A kind byte and escaped bytes; a short run without zero bytes goes in one append.
void put_text(std::string& out, SortAtomKind kind, const void* data, size_t n) {
  char b[32];
  // Up to 29 bytes fit beside the kind byte and the two end bytes. The output equals that of the
  // general way below, so which branch ran cannot affect the order.
  if (n <= sizeof b - 3 && std::memchr(data, 0, n) == nullptr) {
    b[0] = static_cast<char>(kind);
    std::memcpy(b + 1, data, n);
    b[n + 1] = '\0';
    b[n + 2] = '\0';
    out.append(b, n + 3);
    return;
  }
  put_kind(out, kind);
  put_escaped(out, data, n);
}

// Each id follows a kMore byte, which is above kEnd. Where one list stops and the other goes on,
// the shorter therefore sorts first, as in compare_ids.
void put_ids(std::string& out, std::span<const uint64_t> ids) {
  for (uint64_t id : ids) {
    out.push_back(kMore);
    put_u64(out, id);
  }
  out.push_back(kEnd);
}

// The fields go out in the order in which compare_atoms looks at them: hop count, node ids, edge
// ids.
void put_path(std::string& out, uint64_t hop_count, std::span<const uint64_t> node_ids,
              std::span<const uint64_t> edge_ids) {
  put_kind(out, SortAtomKind::Path);
  put_u64(out, hop_count);
  put_ids(out, node_ids);
  put_ids(out, edge_ids);
}

// Inverting each byte reverses the order, which works because no value's image is a proper prefix
// of another's. "a" ends in 00 00 where "ab" has 62; inverted, these are ff ff and 9d, so "ab" now
// comes first.
void complement_from(std::string& out, size_t start) {
  for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~static_cast<uint8_t>(out[i]));
}

// The image of to_atom(value, nested_ok, depth), failing where it fails.
void put_value(std::string& out, const GraphExprValue& value, bool nested_ok, unsigned depth) {
  // Writes straight from the value, without building an atom tree. An edit here has to be matched
  // in to_atom and put_atom, or keys from the different routes stop comparing alike.
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  switch (value.kind()) {
    case ExprKind::Null: out.push_back(static_cast<char>(kNullByte)); return;
    case ExprKind::Bool:
      put_kind(out, SortAtomKind::Bool);
      out.push_back(value.as_bool() ? '\x01' : '\0');
      return;
    case ExprKind::Int: put_numeric(out, exact_number::from_int(value.as_int())); return;
    case ExprKind::UInt: put_numeric(out, exact_number::from_uint(value.as_uint())); return;
    case ExprKind::Float: {
      const double d = value.as_float();
      if (!exact_number::is_finite(d)) throw_non_finite_order();
      put_numeric(out, exact_number::from_finite_double(d));
      return;
    }
    case ExprKind::String: put_text(out, SortAtomKind::String, value.as_string().data(), value.as_string().size()); return;
    case ExprKind::Bytes:
      put_kind(out, SortAtomKind::Bytes);
      put_escaped(out, value.as_bytes().data(), value.as_bytes().size());
      return;
    case ExprKind::Node: append_node_id(out, value.as_node().id); return;
    case ExprKind::Edge: append_edge_id(out, value.as_edge().id); return;
    case ExprKind::Path: {
      const BoundPath& p = value.as_path();
      put_path(out, p.edge_ids.size(), p.node_ids, p.edge_ids);
      return;
    }
    case ExprKind::List:
      if (!nested_ok) throw EngineError::invalid_operation("graph row list and map values are not orderable");
      put_kind(out, SortAtomKind::List);
      // Elements carry no kMore byte: the leading byte of each element's own image stands in that
      // place and is what gets compared with kEnd.
      for (const auto& e : value.as_list()) put_value(out, e, true, depth + 1);
      out.push_back(kEnd);
      return;
    case ExprKind::Map:
      if (!nested_ok) throw EngineError::invalid_operation("graph row list and map values are not orderable");
      put_kind(out, SortAtomKind::Map);
      for (const auto& [k, v] : value.as_map()) {
        // A key has no kind byte that could tell it from the end of the map, so each entry is
        // announced by kMore. The escaped key ends itself, and the value's image can follow
        // directly.
        out.push_back(kMore);
        put_escaped(out, k.data(), k.size());
        put_value(out, v, true, depth + 1);
      }
      out.push_back(kEnd);
      return;
  }
}

// Gives an atom the same bytes that put_value gives the value it was built from, so keys made
// either way can be compared with each other.
void put_atom(std::string& out, const SortAtom& atom, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  switch (atom.kind()) {
    case SortAtomKind::Null: out.push_back(static_cast<char>(kNullByte)); return;
    case SortAtomKind::Bool:
      put_kind(out, SortAtomKind::Bool);
      out.push_back(std::get<1>(atom.storage) ? '\x01' : '\0');
      return;
    // The atom holds the full key, so this takes the overload that cuts it to its first 13 bytes.
    case SortAtomKind::Numeric: put_numeric(out, std::get<2>(atom.storage)); return;
    case SortAtomKind::String: {
      const auto& x = std::get<3>(atom.storage).bytes;
      put_kind(out, SortAtomKind::String);
      put_escaped(out, x.data(), x.size());
      return;
    }
    case SortAtomKind::Bytes: {
      const auto& x = std::get<4>(atom.storage).bytes;
      put_kind(out, SortAtomKind::Bytes);
      put_escaped(out, x.data(), x.size());
      return;
    }
    case SortAtomKind::NodeId: append_node_id(out, std::get<5>(atom.storage).id); return;
    case SortAtomKind::EdgeId: append_edge_id(out, std::get<6>(atom.storage).id); return;
    case SortAtomKind::Path: {
      const PathAtom& p = *std::get<7>(atom.storage);
      put_path(out, p.hop_count, p.node_ids, p.edge_ids);
      return;
    }
    case SortAtomKind::List:
      put_kind(out, SortAtomKind::List);
      for (const SortAtom& e : std::get<8>(atom.storage)) put_atom(out, e, depth + 1);
      out.push_back(kEnd);
      return;
    case SortAtomKind::Map:
      put_kind(out, SortAtomKind::Map);
      for (const auto& [k, v] : std::get<9>(atom.storage)) {
        out.push_back(kMore);
        put_escaped(out, k.data(), k.size());
        put_atom(out, v, depth + 1);
      }
      out.push_back(kEnd);
      return;
  }
}

}  // namespace

void append_null(std::string& out) { out.push_back(static_cast<char>(kNullByte)); }

void append_node_id(std::string& out, uint64_t id) { put_id(out, SortAtomKind::NodeId, id); }

void append_edge_id(std::string& out, uint64_t id) { put_id(out, SortAtomKind::EdgeId, id); }

// Takes the hop count from the edge ids, as to_atom does for a bound path.
void append_path(std::string& out, std::span<const uint64_t> node_ids, std::span<const uint64_t> edge_ids) {
  put_path(out, edge_ids.size(), node_ids, edge_ids);
}

void append_order_value(std::string& out, const GraphExprValue& value, bool descending) {
  // The buffer may already hold earlier columns, so the complement must begin where this value
  // begins.
  const size_t start = out.size();
  put_value(out, value, false, 0);
  // A null keeps its byte even when descending, the counterpart of the null test in
  // compare_row_key_lists.
  if (descending && !value.is_null()) complement_from(out, start);
}

// A nested value that fails throws part way through, and the bytes written up to then stay in out.
void append_row_key_value(std::string& out, const GraphExprValue& value) { put_value(out, value, true, 0); }

// Unlike append_order_value, this takes lists and maps at the root too, since the atom has already
// been accepted by whoever built it.
void append_atom(std::string& out, const SortAtom& atom, bool descending) {
  const size_t start = out.size();
  put_atom(out, atom, 0);
  if (descending && !atom.is_null()) complement_from(out, start);
}

// Order atoms come first so that they decide before the logical ones, which are written ascending.
// A column without a direction counts as ascending, as in compare_row_key_lists.
void append_row(std::string& out, std::span<const SortAtom> order, std::span<const SortAtom> logical,
                std::span<const uint8_t> directions) {
  for (size_t i = 0; i < order.size(); ++i) {
    append_atom(out, order[i], i < directions.size() && directions[i] == 1);
  }
  end_key(out);
  for (const SortAtom& atom : logical) append_atom(out, atom, false);
  end_key(out);
}

int compare(std::string_view a, std::string_view b) { return compare_bytes(a.data(), a.size(), b.data(), b.size()); }

}  // namespace sort_bytes

namespace {

// The first 24 bytes of a row's sort bytes as three big-endian words (zero past the end) beside
// the row, so that std::sort moves and compares flat words; the rest of the bytes are read only
// when two rows share those 24.
struct SortEntry {
  uint64_t w[3];
  uint32_t row;
};

// Loads up to eight bytes as a big-endian number, so that comparing words compares bytes; missing
// bytes count as zero. The two bytes "ab" give 0x6162000000000000.
uint64_t load_word(const char* p, size_t available) {
  uint64_t v = 0;
  if (available >= 8) {
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < available ? static_cast<uint8_t>(p[i]) : 0);
  return v;
}

}  // namespace

// Sizes the buffers for an estimate; bytes_per_row is an average for the shared byte buffer, not a
// limit on a single key.
void RowSortKeys::reserve(size_t rows, size_t bytes_per_row) {
  ends_.reserve(rows);
  bytes_.reserve(rows * bytes_per_row);
}

std::vector<uint32_t> RowSortKeys::sorted_order() const {
  std::vector<uint32_t> out;
  sorted_order(out);
  return out;
}

// Fills out with row numbers in sorted order, so out[0] is the row that comes first. Former
// contents are replaced, which lets a caller reuse one vector.
void RowSortKeys::sorted_order(std::vector<uint32_t>& out) const {
  // Row numbers are 32-bit: order materialization is capped far below that.
  assert(ends_.size() <= std::numeric_limits<uint32_t>::max());
  // Rows are mostly written in row order already (a page reads its anchors ascending and each
  // anchor's rows in order): one pass over neighbours finds that and skips the sort, whose ties
  // keep the order of writing anyway.
  bool ascending = true;
  // Equal neighbours count as ascending, since ties keep the order of writing. With no rows or one
  // row the loop does not run and the identity order is returned.
  for (size_t r = 1; ascending && r < ends_.size(); ++r) ascending = sort_bytes::compare(key(r - 1), key(r)) <= 0;
  out.resize(ends_.size());
  if (ascending) {
    for (size_t r = 0; r < out.size(); ++r) out[r] = static_cast<uint32_t>(r);
    return;
  }
  std::vector<SortEntry> entries(ends_.size());
  for (size_t r = 0; r < ends_.size(); ++r) {
    const std::string_view k = key(r);
    SortEntry& e = entries[r];
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = i * 8;
      // The test comes before the subtraction, which would wrap around for a key shorter than this
      // word's offset.
      e.w[i] = at < k.size() ? load_word(k.data() + at, k.size() - at) : 0;
    }
    e.row = static_cast<uint32_t>(r);
  }
  // Zero padding keeps the order: where a padded word first differs from a real one, the shorter
  // key is a prefix of the longer, which sorts first anyway. Equal words leave the whole keys to
  // decide.
  std::sort(entries.begin(), entries.end(), [this](const SortEntry& x, const SortEntry& y) {
    if (x.w[0] != y.w[0]) return x.w[0] < y.w[0];
    if (x.w[1] != y.w[1]) return x.w[1] < y.w[1];
    if (x.w[2] != y.w[2]) return x.w[2] < y.w[2];
    // Equal words do not prove equal keys: they may differ after byte 24, or one may have real
    // zero bytes where the other has padding.
    if (int c = sort_bytes::compare(key(x.row), key(y.row))) return c < 0;
    // std::sort does not keep equal elements in place, so the row number breaks ties and restores
    // the order of writing.
    return x.row < y.row;
  });
  for (size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].row;
}

}  // namespace quarvelle
