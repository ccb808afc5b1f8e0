// The stored form of property values and property maps. Every value is written as a one-entry
// map from its kind name to its payload ("Null" alone as a bare string), map entries in key
// order, so equal maps always give equal bytes and a reader never guesses a kind.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/msgpack.h"
#include "core/prop_value.h"

namespace quarvelle {

void encode_prop_map(const PropertyMap& map, ByteBuffer& out);
// The same for the entries of a map, in key order, held elsewhere than in a PropertyMap.
void encode_prop_entries(std::span<const PropertyMap::Entry> entries, ByteBuffer& out);
// The two steps of encode_prop_entries, for an encoder that sizes its buffer once for a whole
// record around the map: the most bytes the entries can take, then the entries written at `at`,
// which has room for that many; returns the end of what was written.
size_t prop_entries_encoded_bound(std::span<const PropertyMap::Entry> entries);
uint8_t* write_prop_entries(std::span<const PropertyMap::Entry> entries, uint8_t* at);
void encode_prop_value(const PropValue& value, ByteBuffer& out);
ByteBuffer encode_prop_map(const PropertyMap& map);

// Decoders throw MsgpackError with the texts callers embed; no partial map is returned.
PropertyMap decode_prop_map(MsgpackReader& reader);
PropValue decode_prop_value(MsgpackReader& reader);
PropertyMap decode_prop_map(ByteSpan bytes);

// Reads an encoded map and returns only the value under `wanted` (the last occurrence when the
// key repeats), skipping the other values without building them.
std::optional<PropValue> decode_property_for_key(MsgpackReader& reader, std::string_view wanted);
// The values of several keys in one pass over the map: out[i] receives the value of wanted[i]
// (none when the map lacks it); the other values are skipped undecoded.
void decode_properties_for_keys(MsgpackReader& reader, std::span<const std::string> wanted,
                                std::span<std::optional<PropValue>> out);

// The fast form of decode_properties_for_keys for maps whose entries are all scalars as the
// encoder writes them (ASCII fixstr keys; Null, Bool, Int, UInt, Float and ASCII strings of
// under 256 bytes): the bytes are read in place, and only the wanted values are built. Returns
// false, with `out` unspecified, at the first entry in any other form; the caller then runs the
// general decoder, which gives the same values or the error a damaged map deserves.
bool decode_scalar_properties_for_keys(ByteSpan map, std::span<const std::string> wanted,
                                       std::span<std::optional<PropValue>> out);
// The same for one key.
bool decode_scalar_property_for_key(ByteSpan map, std::string_view wanted,
                                    std::optional<PropValue>& out);
// Whether the value under `key` in a map of those scalar forms equals `value` as
// prop_values_equal says (false when the map lacks the key), read in place without building the
// stored value; none at the first entry in any other form, where the caller decodes instead.
std::optional<bool> scalar_property_equals(ByteSpan map, std::string_view key,
                                           const PropValue& value);

// Reads an encoded map keeping only the keys listed in `wanted` (sorted or not).
PropertyMap decode_prop_map_selected(MsgpackReader& reader, std::span<const std::string> wanted);

// The deepest nesting the decoder reads back: the outer map is one level, and every nested map,
// array and byte string (written as an array) adds one.
inline constexpr unsigned kMaxPropNestingDepth = kMsgpackDepthBudget - 1;

// Refuses, before anything is logged, a property map the decoder could not read back, with an
// InvalidOperation that names the limit.
void check_prop_map_nesting(const PropertyMap& map);

}  // namespace quarvelle
