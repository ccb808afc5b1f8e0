// The nodes of a label whose property equals a value or lies in a numeric range, found by
// scanning the label's merged postings and checking every candidate's newest visible record.
// Values compare with the cross-kind numeric equality and order (Int 5, UInt 5 and Float 5.0
// are one value); nodes hidden by a prune policy of the view at the wall-clock time of the call
// are left out. The declared-index paths come later; these are the scans every caller can fall
// back on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "core/index_decl.h"
#include "core/numeric.h"
#include "core/prop_value.h"
#include "read/label_scans.h"

namespace quarvelle {

// The declaration of the given kind on the node property (label, key), when the view has one,
// whatever its state; the caller takes an index path only for a Ready one.
std::optional<SecondaryIndexDeclaration> lookup_node_property_index(const ReadView& view,
                                                                    uint32_t label_id,
                                                                    std::string_view prop_key,
                                                                    SecondaryIndexKind kind);

// --- equality ---

// Every node of the label whose newest record holds `key` equal to `value`, ascending.
std::vector<uint64_t> find_nodes_by_property_scan(const ReadView& view, uint32_t label_id,
                                                  std::string_view key, const PropValue& value);

// One page of the same matches, ascending: with a limit n, the first n matches above `after`
// and `next_after` = the n-th exactly when a further match exists; without a limit (or 0) every
// match above `after` and no `next_after`.
IdPage find_nodes_page(const ReadView& view, uint32_t label_id, std::string_view key,
                       const PropValue& value, const IdPageRequest& request);

// --- numeric ranges ---

// A position in range order: the value and node id of the last item of a page.
struct RangeCursor {
  PropValue value;
  uint64_t node_id = 0;
};

struct RangePageRequest {
  std::optional<uint64_t> limit;  // absent or 0: no limit
  std::optional<RangeCursor> after;
};

// Node ids in range order (ascending numeric value, exact across Int, UInt and Float, then
// ascending node id) and, when the page is full and more matches follow, the cursor of its last
// item (the value as the node stores it).
struct RangePage {
  std::vector<uint64_t> ids;
  std::optional<RangeCursor> next;
};

// The nodes of the label whose newest `key` is a finite number inside the bounds and, with a
// cursor, after it in range order. Validates first with validate_range_query_bounds (no bound at
// all, a non-numeric or non-finite bound or cursor value: InvalidOperation with its text); an
// empty range (lower above upper, or equal ends not both included) gives an empty page. Callers
// with an unknown label call validate_range_query_bounds alone.
RangePage find_nodes_in_range(const ReadView& view, uint32_t label_id, std::string_view key,
                              const std::optional<RangeBound>& lower,
                              const std::optional<RangeBound>& upper,
                              const RangePageRequest& request);

// The scan behind find_nodes_in_range, for requests already validated and not empty.
RangePage find_nodes_in_range_scan(const ReadView& view, uint32_t label_id, std::string_view key,
                                   const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper,
                                   const RangePageRequest& request);

}  // namespace quarvelle
