// Property values and property maps: the values of node and edge properties, unchanged from the
// write request through the log, the memtables and the segments to the readers.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quarvelle {

// The kind order is also the kind index 0-8 that the stored form accepts in place of a name.
enum class PropKind : uint8_t { Null, Bool, Int, UInt, Float, String, Bytes, Array, Map };
std::string_view prop_kind_name(PropKind kind);

class PropValue;
using PropBytes = std::vector<uint8_t>;
using PropArray = std::vector<PropValue>;

// String keys to values, unique, iterated in ascending byte-wise order of the UTF-8 keys (a key
// that is a proper prefix of another comes first). Stored as a sorted vector: maps are small,
// decoded in key order, and read far more often than changed.
class PropertyMap {
 public:
  using Entry = std::pair<std::string, PropValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  PropertyMap() = default;

  // Inserts or replaces; returns true when the key was new.
  bool insert_or_assign(std::string key, PropValue value);
  // The same with the key copied from a view straight into its entry: what decoders use, so
  // that each key and value is built once where it stays.
  bool insert_or_assign_view(std::string_view key, PropValue&& value);
  // Adds an entry whose key sorts after every key the map holds, as a builder that merges
  // sorted inputs knows it does: no search and no comparison.
  void append_sorted(std::string_view key, PropValue&& value);
  bool erase(std::string_view key);
  const PropValue* find(std::string_view key) const;
  PropValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view key);
  std::vector<Entry>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Entry> entries_;
};

class PropValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               PropBytes, PropArray, PropertyMap>;

  PropValue() = default;  // Null
  // The value of the kind numbered `I` (the PropKind of that number), built in place from `v`:
  // the factories below return it without moving a variant, and an optional emplaces it as it
  // stands (`emplace(std::in_place_index<2>, v)`) instead of moving in a value made beside it.
  template <size_t I, typename T>
  PropValue(std::in_place_index_t<I> kind, T&& v) : storage_(kind, std::forward<T>(v)) {}

  static PropValue null() { return PropValue(); }
  static PropValue boolean(bool v) { return PropValue(std::in_place_index<1>, v); }
  static PropValue integer(int64_t v) { return PropValue(std::in_place_index<2>, v); }
  static PropValue uinteger(uint64_t v) { return PropValue(std::in_place_index<3>, v); }
  static PropValue floating(double v) { return PropValue(std::in_place_index<4>, v); }
  static PropValue string(std::string v) { return PropValue(std::in_place_index<5>, std::move(v)); }
  static PropValue bytes(PropBytes v) { return PropValue(std::in_place_index<6>, std::move(v)); }
  static PropValue array(PropArray v) { return PropValue(std::in_place_index<7>, std::move(v)); }
  static PropValue map(PropertyMap v) { return PropValue(std::in_place_index<8>, std::move(v)); }

  PropKind kind() const { return static_cast<PropKind>(storage_.index()); }
  bool is_null() const { return kind() == PropKind::Null; }

  // Accessors require the matching kind (checked by std::get).
  bool as_bool() const { return std::get<1>(storage_); }
  int64_t as_int() const { return std::get<2>(storage_); }
  uint64_t as_uint() const { return std::get<3>(storage_); }
  double as_float() const { return std::get<4>(storage_); }
  const std::string& as_string() const { return std::get<5>(storage_); }
  const PropBytes& as_bytes() const { return std::get<6>(storage_); }
  const PropArray& as_array() const { return std::get<7>(storage_); }
  PropArray& as_array() { return std::get<7>(storage_); }
  const PropertyMap& as_map() const { return std::get<8>(storage_); }
  PropertyMap& as_map() { return std::get<8>(storage_); }

  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

// The debug text: Null, Bool(true), Int(-1), UInt(3), Float(1.5), String("x"), Bytes([0, 255]),
// Array([Int(1), Null]), Map({"k": String("x")}).
void fmt_prop_value_debug(const PropValue& value, std::string& out);
std::string prop_value_debug(const PropValue& value);

// --- PropertyMap members that need PropValue complete ---

inline std::vector<PropertyMap::Entry>::iterator PropertyMap::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

inline std::vector<PropertyMap::Entry>::const_iterator PropertyMap::lower_bound(
    std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

inline bool PropertyMap::insert_or_assign(std::string key, PropValue value) {
  // Appending in key order (the decoder's and most builders' case) skips the search.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return false;
  }
  entries_.emplace(it, std::move(key), std::move(value));
  return true;
}

inline bool PropertyMap::insert_or_assign_view(std::string_view key, PropValue&& value) {
  if (entries_.empty() || std::string_view(entries_.back().first) < key) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::move(value)));
    return true;
  }
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return false;
  }
  entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(std::move(value)));
  return true;
}

inline void PropertyMap::append_sorted(std::string_view key, PropValue&& value) {
  assert(entries_.empty() || std::string_view(entries_.back().first) < key);
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
}

inline bool PropertyMap::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

inline const PropValue* PropertyMap::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

inline PropValue* PropertyMap::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace quarvelle
