#include "query/edge_filter.h"

#include <bit>
#include <string_view>

#include "core/numeric.h"
#include "query/filter_keys.h"

namespace quarvelle {

namespace {

using E = NormalizedEdgeFilter;

constexpr size_t kLengthSize = 8;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

void put_u64(ByteBuffer& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u32(ByteBuffer& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_i64(ByteBuffer& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }

void put_len_prefixed(ByteBuffer& out, ByteSpan bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_len_prefixed(ByteBuffer& out, std::string_view s) {
  put_len_prefixed(out, ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The child's key goes straight into `out` behind a length placeholder filled in afterwards.
void put_len_prefixed_child(ByteBuffer& out, const E& child) {
  const size_t length_at = out.size();
  out.resize(length_at + kLengthSize);
  append_edge_filter_canonical_key(out, child);
  uint64_t length = out.size() - length_at - kLengthSize;
  for (size_t i = kLengthSize; i-- > 0; length >>= 8) {
    out[length_at + i] = static_cast<uint8_t>(length);
  }
}

void put_weight_end(ByteBuffer& out, const std::optional<float>& end) {
  put_u32(out, end ? std::bit_cast<uint32_t>(*end) : 0u);
}

}  // namespace

void append_edge_filter_canonical_key(ByteBuffer& out, const NormalizedEdgeFilter& filter) {
  out.push_back(filter.tag());
  std::visit(Overloaded{
                 [](const E::MatchAll&) {},
                 [](const E::MatchNone&) {},
                 [&](const E::PropertyEquals& f) {
                   put_len_prefixed(out, f.key);
                   put_len_prefixed(out, canonical_numeric_form(f.value));
                 },
                 [&](const E::PropertyIn& f) {
                   put_len_prefixed(out, f.key);
                   for (const ByteBuffer& key : f.keys) put_len_prefixed(out, key);
                 },
                 [&](const E::PropertyRange& f) {
                   put_len_prefixed(out, f.key);
                   range_bound_sort_key(out, f.lower);
                   range_bound_sort_key(out, f.upper);
                 },
                 [&](const E::PropertyExists& f) { put_len_prefixed(out, f.key); },
                 [&](const E::PropertyMissing& f) { put_len_prefixed(out, f.key); },
                 [&](const E::WeightRange& f) {
                   put_weight_end(out, f.lower);
                   put_weight_end(out, f.upper);
                   out.push_back(f.lower ? 1 : 0);
                   out.push_back(f.upper ? 1 : 0);
                 },
                 [&](const E::UpdatedAtRange& f) {
                   put_i64(out, f.lower_ms);
                   put_i64(out, f.upper_ms);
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
