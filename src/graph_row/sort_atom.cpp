#include "graph_row/sort_atom.h"

#include <algorithm>
#include <cstring>

#include "core/engine_error.h"
#include "graph_row/exact_number.h"

namespace quarvelle {

namespace {

[[noreturn]] void throw_non_finite_order() {
  throw EngineError::invalid_operation("graph row non-finite floats are not valid in order contexts");
}

SortAtom to_atom(const GraphExprValue& value, bool nested_ok, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  switch (value.kind()) {
    case ExprKind::Null: return SortAtom::null();
    case ExprKind::Bool: return SortAtom::boolean(value.as_bool());
    case ExprKind::Int:
      return SortAtom::numeric(encode_numeric_range_key(exact_number::from_int(value.as_int())));
    case ExprKind::UInt:
      return SortAtom::numeric(encode_numeric_range_key(exact_number::from_uint(value.as_uint())));
    case ExprKind::Float: {
      const double d = value.as_float();
      if (!exact_number::is_finite(d)) throw_non_finite_order();
      return SortAtom::numeric(encode_numeric_range_key(exact_number::from_finite_double(d)));
    }
    case ExprKind::String: return SortAtom::string(value.as_string());
    case ExprKind::Bytes: return SortAtom::bytes(value.as_bytes());
    case ExprKind::Node: return SortAtom::node_id(value.as_node().id);
    case ExprKind::Edge: return SortAtom::edge_id(value.as_edge().id);
    case ExprKind::Path: {
      const BoundPath& p = value.as_path();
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
      for (const auto& [k, v] : value.as_map()) out.emplace_back(k, to_atom(v, true, depth + 1));
      return SortAtom::map(std::move(out));
    }
  }
  return SortAtom::null();
}

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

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

int compare_atoms(const SortAtom& a, const SortAtom& b, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  const bool an = a.is_null();
  const bool bn = b.is_null();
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
      if (int c = cmp3(x.hop_count, y.hop_count)) return c;
      if (int c = compare_ids(x.node_ids, y.node_ids)) return c;
      return compare_ids(x.edge_ids, y.edge_ids);
    }
    case SortAtomKind::List: {
      const auto& x = std::get<8>(a.storage);
      const auto& y = std::get<8>(b.storage);
      const size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        if (int c = compare_atoms(x[i], y[i], depth + 1)) return c;
      }
      return cmp3(x.size(), y.size());
    }
    case SortAtomKind::Map: {
      const auto& x = std::get<9>(a.storage);
      const auto& y = std::get<9>(b.storage);
      const size_t n = std::min(x.size(), y.size());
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

SortAtom value_to_order_atom(const GraphExprValue& value) { return to_atom(value, false, 0); }

SortAtom value_to_row_key_atom(const GraphExprValue& value) { return to_atom(value, true, 0); }

int compare_row_key_atoms(const SortAtom& a, const SortAtom& b) { return compare_atoms(a, b, 0); }

int compare_row_key_lists(std::span<const SortAtom> a_order, std::span<const SortAtom> a_logical,
                          std::span<const SortAtom> b_order, std::span<const SortAtom> b_logical,
                          std::span<const uint8_t> directions) {
  const size_t n = std::min(a_order.size(), b_order.size());
  for (size_t i = 0; i < n; ++i) {
    const SortAtom& x = a_order[i];
    const SortAtom& y = b_order[i];
    int c = compare_atoms(x, y, 0);
    if (c == 0) continue;
    const bool descending = i < directions.size() && directions[i] == 1;
    if (descending && !x.is_null() && !y.is_null()) c = -c;
    return c;
  }
  if (a_order.size() != b_order.size()) return a_order.size() < b_order.size() ? -1 : 1;
  const size_t m = std::min(a_logical.size(), b_logical.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = compare_atoms(a_logical[i], b_logical[i], 0)) return c;
  }
  return cmp3(a_logical.size(), b_logical.size());
}

}  // namespace quarvelle
