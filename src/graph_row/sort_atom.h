// Sort atoms: the self-contained, totally ordered image of a value that ORDER BY keys, logical
// row keys and cursor tokens are made of. Numbers of every kind meet as one byte-comparable key,
// so Int 1, UInt 1 and Float 1.0 are one atom; nulls sort after everything in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/range_key.h"
#include "graph_row/row_value.h"

namespace quarvelle {

enum class SortAtomKind : uint8_t { Null, Bool, Numeric, String, Bytes, NodeId, EdgeId, Path, List, Map };

struct SortAtom;

struct AtomString {
  std::string bytes;
};
struct AtomBytes {
  std::vector<uint8_t> bytes;
};
struct PathAtom {
  uint64_t hop_count = 0;
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};
using AtomList = std::vector<SortAtom>;
using AtomMap = std::vector<std::pair<std::string, SortAtom>>;

// The variant index is the SortAtomKind, which is also the atom's tag in cursor payloads.
struct SortAtom {
  using Storage = std::variant<std::monostate, bool, NumericRangeSortKey, AtomString, AtomBytes,
                               NodeIdRef, EdgeIdRef, Box<PathAtom>, AtomList, AtomMap>;

  SortAtomKind kind() const { return static_cast<SortAtomKind>(storage.index()); }
  bool is_null() const { return storage.index() == 0; }

  static SortAtom null() { return {}; }
  static SortAtom boolean(bool b) { return SortAtom{Storage(std::in_place_index<1>, b)}; }
  static SortAtom numeric(const NumericRangeSortKey& k) { return SortAtom{Storage(std::in_place_index<2>, k)}; }
  static SortAtom string(std::string s) { return SortAtom{Storage(std::in_place_index<3>, AtomString{std::move(s)})}; }
  static SortAtom bytes(std::vector<uint8_t> b) { return SortAtom{Storage(std::in_place_index<4>, AtomBytes{std::move(b)})}; }
  static SortAtom node_id(uint64_t id) { return SortAtom{Storage(std::in_place_index<5>, NodeIdRef{id})}; }
  static SortAtom edge_id(uint64_t id) { return SortAtom{Storage(std::in_place_index<6>, EdgeIdRef{id})}; }
  static SortAtom path(PathAtom p) { return SortAtom{Storage(std::in_place_index<7>, Box<PathAtom>(std::move(p)))}; }
  static SortAtom list(AtomList l) { return SortAtom{Storage(std::in_place_index<8>, std::move(l))}; }
  static SortAtom map(AtomMap m) { return SortAtom{Storage(std::in_place_index<9>, std::move(m))}; }

  Storage storage;
};

// ORDER BY items: lists and maps are refused, as are NaN and infinities.
SortAtom value_to_order_atom(const GraphExprValue& value);
// Logical row keys: lists and maps become nested atoms.
SortAtom value_to_row_key_atom(const GraphExprValue& value);
// The key a numeric atom of an Int, UInt or Float value holds (non-finite floats fail as above),
// for writers that store a number's key as it stands and need no atom around it; absent for
// values of other kinds.
std::optional<NumericRangeSortKey> numeric_atom_key(const GraphExprValue& value);

// The total atom order: <0, 0, >0. Variants order Bool < Numeric < String < Bytes < NodeId <
// EdgeId < Path < List < Map, with Null after all of them.
int compare_row_key_atoms(const SortAtom& a, const SortAtom& b);

// One direction per ORDER BY item: 0 ascending, 1 descending.
enum class OrderDirectionByte : uint8_t { Asc = 0, Desc = 1 };

// Rows by order key (per item, reversed for descending except where a null is involved, so
// nulls stay last), then by logical row key ascending; a shorter key sorts first.
int compare_row_key_lists(std::span<const SortAtom> a_order, std::span<const SortAtom> a_logical,
                          std::span<const SortAtom> b_order, std::span<const SortAtom> b_logical,
                          std::span<const uint8_t> directions);

// Sort bytes: the row order as plain bytes, for sorting many rows. Each row's order key and logical
// row key are written once into one byte string whose unsigned byte order, then shorter first,
// is exactly compare_row_key_lists: a sort then compares a few machine words per row instead of
// walking atom variants, and never allocates. Atoms stay the stored form (cursor tokens); the
// bytes are never stored.
//
// Every atom image starts with a byte in 1..255 (its variant, or 255 for null) and no image is
// a prefix of another, so concatenated images compare atom by atom, and the 0 that ends each
// section sorts a shorter key first. A descending image is the complement of the ascending one,
// which reverses its order; a null keeps its 255 so that it stays last.
namespace sort_bytes {

// Ends the order key or the logical row key.
inline void end_key(std::string& out) { out.push_back('\0'); }
void append_null(std::string& out);
void append_node_id(std::string& out, uint64_t id);
void append_edge_id(std::string& out, uint64_t id);
void append_path(std::string& out, std::span<const uint64_t> node_ids, std::span<const uint64_t> edge_ids);
// As value_to_order_atom, with its errors, then the atom's image.
void append_order_value(std::string& out, const GraphExprValue& value, bool descending);
// As value_to_row_key_atom, with its errors, then the atom's image.
void append_row_key_value(std::string& out, const GraphExprValue& value);
void append_atom(std::string& out, const SortAtom& atom, bool descending);
// The order key (directions as compare_row_key_lists reads them), then the logical row key.
void append_row(std::string& out, std::span<const SortAtom> order, std::span<const SortAtom> logical,
                std::span<const uint8_t> directions);

// <0, 0, >0, as compare_row_key_lists on the rows the two strings were written from.
int compare(std::string_view a, std::string_view b);

}  // namespace sort_bytes

// The sort bytes of many rows in one buffer, and their order. Write a row's bytes at the end of
// bytes() and close it with end_row().
class RowSortKeys {
 public:
  void reserve(size_t rows, size_t bytes_per_row);
  std::string& bytes() { return bytes_; }
  void end_row() { ends_.push_back(bytes_.size()); }
  // No rows, the room kept.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  std::string_view key(size_t row) const {
    const size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(bytes_).substr(begin, ends_[row] - begin);
  }
  // The rows in ascending row order; equal rows keep their order of writing.
  std::vector<uint32_t> sorted_order() const;
  // The same into `out`, whose room serves again.
  void sorted_order(std::vector<uint32_t>& out) const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

}  // namespace quarvelle
