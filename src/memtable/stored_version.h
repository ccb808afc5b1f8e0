// How readers see a live version the memtable stores: its properties through StoredProps, and
// a whole copy through copy_stored_record. No reader of a stored version touches its `props`
// field directly; the form in which the memtable keeps a version's properties is known here
// alone, so that it can change without touching the readers. A caller that needs a whole
// property map (a copy out of the memtable, a full selection) asks for it; every other reader
// looks up single keys or walks the entries in key order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/prop_value.h"
#include "core/property_selection.h"
#include "core/records.h"

namespace quarvelle {

// A view of one stored version's properties, valid while the version is: the caller holds the
// memtable's lock for as long as it uses the view and anything it hands out.
class StoredProps {
 public:
  explicit StoredProps(const PropertyMap& map) : map_(&map) {}

  bool empty() const { return map_->empty(); }
  size_t size() const { return map_->size(); }

  // The value under `key`, or null when the version has none.
  const PropValue* find(std::string_view key) const { return map_->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Calls f(key, value) for every entry in ascending key order.
  template <typename F>
  void for_each(F&& f) const {
    for (const PropertyMap::Entry& e : *map_) f(std::string_view(e.first), e.second);
  }

  // The whole map, as a caller that keeps it needs it.
  PropertyMap to_map() const { return *map_; }

  // The entries a selection names (missing keys skipped, repeats stored once).
  PropertyMap select(const PropertySelection& selection) const {
    switch (selection.kind) {
      case PropertySelection::Kind::None: return {};
      case PropertySelection::Kind::All: return to_map();
      case PropertySelection::Kind::Keys: break;
    }
    PropertyMap out;
    out.reserve(std::min(selection.keys.size(), map_->size()));
    for (const std::string& key : selection.keys) {
      if (const PropValue* value = map_->find(key)) out.insert_or_assign(key, *value);
    }
    return out;
  }

  // The memory the properties occupy outside the version, for a reader that starts loading it
  // ahead of use; empty when there is none.
  std::span<const std::byte> block() const {
    if (map_->empty()) return {};
    return std::as_bytes(std::span(map_->entries()));
  }

 private:
  const PropertyMap* map_;
};

inline StoredProps stored_props(const NodeRecord& stored) { return StoredProps(stored.props); }
inline StoredProps stored_props(const EdgeRecord& stored) { return StoredProps(stored.props); }

// A whole copy of a stored live version, its properties included, owned by the caller.
inline NodeRecord copy_stored_record(const NodeRecord& stored) { return stored; }
inline EdgeRecord copy_stored_record(const EdgeRecord& stored) { return stored; }

}  // namespace quarvelle
