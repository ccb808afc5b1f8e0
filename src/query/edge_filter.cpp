/*
 * Serialises a normalised edge filter into its canonical bytes and uses those bytes to order and
 * deduplicate filter lists. The writer visits the variant and recurses through
 * put_len_prefixed_child for And, Or and Not. Children are written in stored order, so equal sets
 * of children share a key only if they were sorted beforehand.
 */
#include "query/edge_filter.h"

#include <bit>
#include <string_view>

#include "core/overloaded.h"
#include "query/filter_keys.h"

namespace quarvelle {

namespace {

using E = NormalizedEdgeFilter;

// The cast keeps the two's complement bits, so -1 sorts after 0: key order is consistent but not
// numeric.
void put_i64(ByteBuffer& out, int64_t v) { put_key_u64(out, static_cast<uint64_t>(v)); }

// The length prefix marks where each child ends, so different child lists cannot run together into
// the same bytes.
void put_len_prefixed_child(ByteBuffer& out, const E& child) {
  put_key_child(out, child,
                [](ByteBuffer& o, const E& c) { append_edge_filter_canonical_key(o, c); });
}

void put_weight_end(ByteBuffer& out, const std::optional<float>& end) {
  put_key_u32(out, end ? std::bit_cast<uint32_t>(*end) : 0u);
}

}  // namespace

void append_edge_filter_canonical_key(ByteBuffer& out, const NormalizedEdgeFilter& filter) {
  out.push_back(filter.tag());
  std::visit(Overloaded{
                 SharedLeafKey{out},
                 [&](const E::WeightRange& f) {
                   put_weight_end(out, f.lower);
                   put_weight_end(out, f.upper);
                   // An absent end and 0.0 both write four zero bytes; only these presence bytes
                   // tell them apart.
                   out.push_back(f.lower ? 1 : 0);
                   out.push_back(f.upper ? 1 : 0);
                 },
                 [&](const E::ValidAt& f) { put_i64(out, f.epoch_ms); },
                 [&](const E::ValidFromRange& f) {
                   put_i64(out, f.lower_ms);
                   put_i64(out, f.upper_ms);
                 },
                 [&](const E::ValidToRange& f) {
                   put_i64(out, f.lower_ms);
                   put_i64(out, f.upper_ms);
                 },
                 [&](const E::And& f) {
                   for (const E& child : f.children) put_len_prefixed_child(out, child);
                 },
                 [&](const E::Or& f) {
                   for (const E& child : f.children) put_len_prefixed_child(out, child);
                 },
                 [&](const E::Not& f) { put_len_prefixed_child(out, f.child()); },
             },
             filter.node());
}

ByteBuffer edge_filter_canonical_key(const NormalizedEdgeFilter& filter) {
  ByteBuffer out;
  append_edge_filter_canonical_key(out, filter);
  return out;
}

std::vector<NormalizedEdgeFilter> sort_dedup_edge_filters(std::vector<NormalizedEdgeFilter> filters) {
  return filter_order::sort_dedup_by_key(std::move(filters), [](const NormalizedEdgeFilter& f) {
    return edge_filter_canonical_key(f);
  });
}

}  // namespace quarvelle
