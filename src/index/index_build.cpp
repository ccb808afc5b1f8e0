/*
 * Builds property sidecars for a segment that already exists, by reading its records back, and
 * publishes them as optional components. The collectors walk the metadata rows, keep those with
 * the wanted label, decode just the indexed property and gather value and id into finished
 * equality or range entries. The publishers hand such entries to one shared routine that derives
 * the component's identity and dependencies from the declaration and the segment's manifest.
 * Collecting touches no files of its own making, so a caller collects first and publishes the
 * result afterwards.
 */
#include "index/index_build.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "access/index_declarations.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_manifest.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/optional_publication.h"
#include "segment/sidecar_files.h"

namespace quarvelle {

namespace {

using Entity = SecondaryIndexTarget::Entity;

// Calls `visit(id, value)` for the indexed property of every node row carrying the label.
template <typename Visit>
void for_each_node_value(const SegmentView& view, uint32_t label_id, std::string_view prop_key,
                         Visit&& visit) {
  const ByteSpan payload = component_bytes(view.node_metadata);
  const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
  if (!header) return;
  for (uint64_t row = 0; row < header->row_count; ++row) {
    const NodeMetadataRow r = read_node_metadata_row(payload, *header, row);
    // The label test comes first because it needs only the metadata row, while decoding has to go
    // to the record itself.
    if (!r.labels.contains(label_id)) continue;
    const std::optional<PropValue> value =
        decode_node_targeted_property(view, r.node_id, r.data_offset, prop_key);
    // A row that yields no value is not visited, so an entity without the property has no entry at
    // all rather than one under a null key.
    if (value) visit(r.node_id, *value);
  }
}

// Same contract as the node walk, but an edge has exactly one label, so the test is an equality
// instead of a set lookup.
template <typename Visit>
void for_each_edge_value(const SegmentView& view, uint32_t label_id, std::string_view prop_key,
                         Visit&& visit) {
  const uint64_t rows = leading_count(view.edge_metadata);
  for (uint64_t row = 0; row < rows; ++row) {
    const EdgeMetadataRow r = read_edge_metadata_row(view, row);
    if (r.label_id != label_id) continue;
    const std::optional<PropValue> value =
        decode_edge_targeted_property(view, r.edge_id, r.record_offset, prop_key);
    if (value) visit(r.edge_id, *value);
  }
}

// The walk is passed in as a function that takes a visitor, which lets nodes and edges share the
// gathering and finishing. Pairs pile up in row order and are grouped only once the walk has
// ended; if nothing is visited, the finished entries are built from an empty list.
template <typename Walk>
EqualityEntries collect_equality(Walk&& walk) {
  EqualityPairs pairs;
  walk([&](uint64_t id, const PropValue& value) { add_equality_pair(pairs, value, id); });
  return finished_equality_entries(std::move(pairs));
}

template <typename Walk>
RangeEntries collect_range(Walk&& walk) {
  RangeEntries entries;
  walk([&](uint64_t id, const PropValue& value) { add_range_entry(entries, value, id); });
  // Rows arrive in metadata order, not by key, so this has to follow the last add; the entries are
  // not in their stored order before it.
  finish_range_entries(entries);
  return entries;
}

}  // namespace

EqualityEntries collect_node_equality_entries(const SegmentView& view, uint32_t label_id,
                                              std::string_view prop_key) {
  return collect_equality([&](auto&& visit) { for_each_node_value(view, label_id, prop_key, visit); });
}

EqualityEntries collect_edge_equality_entries(const SegmentView& view, uint32_t label_id,
                                              std::string_view prop_key) {
  return collect_equality([&](auto&& visit) { for_each_edge_value(view, label_id, prop_key, visit); });
}

RangeEntries collect_node_range_entries(const SegmentView& view, uint32_t label_id,
                                        std::string_view prop_key) {
  return collect_range([&](auto&& visit) { for_each_node_value(view, label_id, prop_key, visit); });
}

RangeEntries collect_edge_range_entries(const SegmentView& view, uint32_t label_id,
                                        std::string_view prop_key) {
  return collect_range([&](auto&& visit) { for_each_edge_value(view, label_id, prop_key, visit); });
}

// Target and kind are parameters of their own and decide the component kind, path, fingerprint and
// payload format together, so they must agree with what `write_payload` writes. The declaration
// supplies the index id and its part of the dependencies.
void publish_property_sidecar(const std::filesystem::path& segment_dir,
                              const SecondaryIndexDeclaration& declaration, Entity target,
                              SecondaryIndexKind kind,
                              const std::function<void(ComponentFileWriter&)>& write_payload,
                              const std::function<void()>& before_final_check) {
  const uint64_t index_id = declaration.index_id;
  const ComponentKind component_kind = property_sidecar_kind(target, kind);
  // Node and edge sidecars depend on different source data, so the target picks which group digest
  // of the segment is recorded as the dependency.
  const uint8_t group = property_sidecar_source_group(target);
  // The dependencies are taken from the manifest as first read; the one read next is the base
  // the publication builds on and is checked before anything is written.
  const PublicationBase first = load_publication_base(segment_dir);
  OptionalComponent component;
  // The key joins component kind and index id, which lets one segment carry sidecars of many
  // indexes side by side: ids 4 and 9 of the same kind are two separate components.
  component.key = ComponentKey::of(component_kind, index_id);
  component.relative_path = property_sidecar_relative_path(target, kind, index_id);
  component.build_fingerprint = property_sidecar_build_fingerprint(target, kind, index_id);
  component.dependencies = property_sidecar_dependencies(declaration, first.identity.groups[group]);
  // `before_final_check` is only passed through; the four wrappers below leave it at its default.
  publish_optional_component(segment_dir, load_checked_publication_base(segment_dir),
                             std::move(component), write_payload, before_final_check);
}

// This and the three publishers after it fix the target and kind to match the payload writer they
// use. Entries must already be finished, as the collectors return them; they are taken by value,
// so the callback's reference stays valid for the whole publication.
void publish_node_equality_sidecar(const std::filesystem::path& segment_dir,
                                   const SecondaryIndexDeclaration& declaration,
                                   EqualityEntries entries) {
  publish_property_sidecar(segment_dir, declaration, Entity::NodeProperty, SecondaryIndexKind::Equality,
                           [&](ComponentFileWriter& out) { write_equality_sidecar_payload(out, entries); });
}

void publish_edge_equality_sidecar(const std::filesystem::path& segment_dir,
                                   const SecondaryIndexDeclaration& declaration,
                                   EqualityEntries entries) {
  publish_property_sidecar(segment_dir, declaration, Entity::EdgeProperty, SecondaryIndexKind::Equality,
                           [&](ComponentFileWriter& out) { write_equality_sidecar_payload(out, entries); });
}

void publish_node_range_sidecar(const std::filesystem::path& segment_dir,
                                const SecondaryIndexDeclaration& declaration, RangeEntries entries) {
  publish_property_sidecar(segment_dir, declaration, Entity::NodeProperty, SecondaryIndexKind::Range,
                           [&](ComponentFileWriter& out) { write_range_sidecar_payload(out, entries); });
}

void publish_edge_range_sidecar(const std::filesystem::path& segment_dir,
                                const SecondaryIndexDeclaration& declaration, RangeEntries entries) {
  publish_property_sidecar(segment_dir, declaration, Entity::EdgeProperty, SecondaryIndexKind::Range,
                           [&](ComponentFileWriter& out) { write_range_sidecar_payload(out, entries); });
}


// The segment ids are passed on exactly as given, neither sorted nor checked for repeats, and an
// empty list still gives a publication.
std::optional<ReadyIndexPublication> make_ready_index_publication(
    const SecondaryIndexDeclaration& declaration, std::vector<uint64_t> segment_ids) {
  // Any state other than Ready gives nullopt, so callers have to test the result before using it,
  // and the id list handed in is dropped.
  if (declaration.state != SecondaryIndexState::Ready) return std::nullopt;
  ReadyIndexPublication out;
  out.prop_key = declaration.target.prop_key;
  out.segment_ids = std::move(segment_ids);
  out.target = declaration.target;
  out.index_id = declaration.index_id;
  // Computed from the declaration as passed here, so it describes the same declaration as the
  // target, kind and id set beside it.
  out.declaration_fingerprint = declaration_fingerprint(declaration);
  out.label_id = declaration.target.label_id;
  out.kind = declaration.kind;
  return out;
}

}  // namespace quarvelle
