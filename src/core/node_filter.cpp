/*
 * Tests node records against a normalized filter and serializes such filters to byte keys.
 * Matching supplies a property lookup or a leaf verdict to shared evaluators. Key building starts
 * at append_node_filter_key, which writes the tag, then lets SharedLeafKey write a leaf's fields
 * or recurses through put_len_prefixed_child for And, Or and Not. Numbers are big-endian and byte
 * strings carry their length.
 */
#include "core/node_filter.h"

#include <stdexcept>
#include <string_view>

#include "core/overloaded.h"

namespace quarvelle {

namespace {

using F = NormalizedNodeFilter;

// Bytes after the length field of a present bound: inclusive 1, sign 1, exponent 4, mantissa 8 +
// 8. It must change together with range_bound_sort_key.
constexpr uint64_t kBoundItemLength = 22;

void put_len_prefixed_child(ByteBuffer& out, const F& child) {
  put_key_child(out, child, [](ByteBuffer& o, const F& c) { append_node_filter_key(o, c); });
}

}  // namespace

bool record_matches_filter(const NormalizedNodeFilter& filter, const NodeRecord& record) {
  return filter_matches_lookup(
      filter, [&](std::string_view key) { return record.props.find(key); }, record.updated_at);
}

// Judges a filter from the timestamp alone. Both ends are inclusive: with a range of 100 to 200,
// 200 is True and 201 False.
PartialVerdict time_window_matches(const NormalizedNodeFilter& filter, int64_t updated_at) {
  return evaluate_partially(filter, [&](const F& leaf) {
    if (leaf.get_if<F::MatchAll>() != nullptr) return PartialVerdict::True;
    if (leaf.get_if<F::MatchNone>() != nullptr) return PartialVerdict::False;
    if (const auto* f = leaf.get_if<F::UpdatedAtRange>()) {
      return f->lower_ms <= updated_at && updated_at <= f->upper_ms ? PartialVerdict::True
                                                                     : PartialVerdict::False;
    }
    return PartialVerdict::Undecided;  // the property predicates need the record
  });
}

// An absent bound is the single byte 00; a present one takes 1 + 8 + 22 = 31 bytes. A non-numeric
// value throws before anything is appended.
void range_bound_sort_key(ByteBuffer& out, const std::optional<RangeBound>& bound) {
  if (!bound) {
    out.push_back(0x00);
    return;
  }
  const std::optional<NumericDecomposition> d = decompose_numeric(bound->value);
  if (!d) throw std::logic_error("validated range bound must be numeric");
  out.push_back(0x01);
  put_key_u64(out, kBoundItemLength);
  out.push_back(bound->inclusive() ? 1 : 0);
  out.push_back(static_cast<uint8_t>(d->sign));
  put_key_u32(out, static_cast<uint32_t>(d->exponent));
  put_key_u64(out, 0);  // the mantissa as an unsigned 128-bit number: its high half
  put_key_u64(out, d->mantissa);
}

void put_key_u64(ByteBuffer& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_key_u32(ByteBuffer& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length prefix keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise give the same
// bytes.
void put_key_bytes(ByteBuffer& out, ByteSpan bytes) {
  put_key_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_key_bytes(ByteBuffer& out, std::string_view s) {
  put_key_bytes(out, ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void SharedLeafKey::operator()(const F::PropertyEquals& f) const {
  put_key_bytes(out, f.key);
  put_key_bytes(out, canonical_numeric_form(f.value));
}

void SharedLeafKey::operator()(const F::PropertyIn& f) const {
  put_key_bytes(out, f.key);
  // Written in stored order without a count, so the same keys in another order give a different
  // result.
  for (const ByteBuffer& key : f.keys) put_key_bytes(out, key);
}

void SharedLeafKey::operator()(const F::PropertyRange& f) const {
  put_key_bytes(out, f.key);
  range_bound_sort_key(out, f.lower);
  range_bound_sort_key(out, f.upper);
}

// Exists and Missing write identical bytes; the tag that append_node_filter_key puts first tells
// them apart.
void SharedLeafKey::operator()(const F::PropertyExists& f) const { put_key_bytes(out, f.key); }
void SharedLeafKey::operator()(const F::PropertyMissing& f) const { put_key_bytes(out, f.key); }

void SharedLeafKey::operator()(const F::UpdatedAtRange& f) const {
  put_key_u64(out, static_cast<uint64_t>(f.lower_ms));
  put_key_u64(out, static_cast<uint64_t>(f.upper_ms));
}

void append_node_filter_key(ByteBuffer& out, const NormalizedNodeFilter& filter) {
  out.push_back(filter.tag());
  std::visit(Overloaded{
                 SharedLeafKey{out},
                 [&](const F::And& f) {
                   // Children keep their stored order, so reordering them changes the key.
                   for (const F& child : f.children) put_len_prefixed_child(out, child);
                 },
                 [&](const F::Or& f) {
                   for (const F& child : f.children) put_len_prefixed_child(out, child);
                 },
                 [&](const F::Not& f) { put_len_prefixed_child(out, f.child()); },
             },
             filter.node());
}

ByteBuffer node_filter_key(const NormalizedNodeFilter& filter) {
  ByteBuffer out;
  append_node_filter_key(out, filter);
  return out;
}

}  // namespace quarvelle
