/*
 * Turns a segment directory into a SegmentView, refusing what the manifest disproves before it
 * opens payloads. Records are compared with recomputed digests, packed ranges with the mapped
 * container, and the opens then share the record and status maps in SegmentComponents and the
 * PackedCoreContext. The order matters: the record map must be filled before an open looks up a
 * key, Incompatible verdicts stored before the optional opens read them, and counts taken before
 * the validators that need them. An uncaught EngineError abandons the half-built view; an optional
 * failure caught here leaves a verdict and lets the open go on.
 */
#include "segment/segment_open.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_manifest.h"
#include "segment/time_index_layout.h"
#include "segment/vector_validation.h"
#include "util/fs.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

using K = ComponentKind;
using S = ComponentAvailability::State;

// The checks of one record against its kind's contract and the current sources; the first
// failure is thrown.
void check_component_record(const SegmentComponentManifest& manifest, const ComponentRecord& r,
                            const std::array<Digest32, kSourceGroupCount + 1>& groups,
                            std::span<const SecondaryIndexDeclaration> declared,
                            const std::optional<DenseVectorConfig>& dense_config) {
  // No payload is read here: the record's fields are held against values recomputed from the
  // manifest, the declarations and the vector configuration. The bytes themselves are compared
  // with payload_digest in component_content_failure.
  const ComponentKey key = r.key();
  const std::string name = component_key_text(key);
  const ComponentContract& contract = component_contract(r.kind);
  if (r.requirement != contract.requirement) {
    corrupt(fmt::format("component {} requirement does not match manifest contract", name));
  }
  if (r.trust_class != contract.trust) {
    corrupt(fmt::format("component {} trust class does not match manifest contract", name));
  }
  // Tested before the id, which is computed from the constant; another version could otherwise
  // show up only as an id mismatch.
  if (r.logical_format_version != kComponentLogicalFormatVersion) {
    corrupt(fmt::format("component {} has unsupported logical format version {}", name,
                        r.logical_format_version));
  }
  // The expected identity is derived from the current sources and not from the record, so a
  // component built from other data or under another declaration can be told apart by the two
  // comparisons below.
  const ExpectedComponentIdentity expected =
      expected_component_identity(key, groups, declared, dense_config, manifest.components);
  if (dependency_digest(expected.dependencies) != r.dependency_digest) {
    corrupt(fmt::format("component {} dependency digest does not match current source identity",
                        name));
  }
  if (expected.build_fingerprint != r.build_fingerprint) {
    corrupt(fmt::format("component {} build fingerprint does not match current semantics", name));
  }
  // The dependency digest and fingerprint are confirmed by now, so this ties in the rest: segment
  // id, key, payload length and payload digest. A record carried over from another segment fails
  // here, because its id was computed over that segment's id.
  const Digest32 id =
      component_identity_digest(manifest.segment_id, key, kComponentLogicalFormatVersion,
                                r.payload_len, r.payload_digest, r.dependency_digest,
                                r.build_fingerprint);
  if (id != r.component_id) {
    corrupt(fmt::format("component {} id does not match expected identity fields", name));
  }
}

// A non-empty packed range in half-open form, [start, end). The tag and index_id serve only to
// order ranges with equal bounds; the key names the component in messages, and optional says
// whether it may be rejected here.
struct RangeItem {
  uint64_t start;
  uint64_t end;
  uint32_t tag;
  uint64_t index_id;
  ComponentKey key;
  bool optional;
};

// The packed ranges of the records against the opened container; refusals of optional
// components go into the context's rejected map.
void check_packed_ranges(const SegmentComponentManifest& manifest, PackedCoreContext& context) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<RangeItem> items;
  for (const ComponentRecord& r : manifest.components) {
    // Records stored as external files have no packed range and take no part in these checks.
    const auto* range = std::get_if<PackedRange>(&r.handle);
    if (range == nullptr) continue;
    const std::string name = component_key_text(r.key());
    // The first rule that fails supplies the message. The order of the tests matters, since the
    // end of the range is added up only after the overflow test has passed.
    std::optional<std::string> failure;
    if (!kind_allowed_in_core(r.kind)) {
      failure = fmt::format("component {} is not allowed in {}", name, kPackedCoreFileName);
    } else if (range->container_component_id != context.container_component_id) {
      failure = fmt::format("packed component {} points at the wrong {} container", name,
                            kPackedCoreFileName);
    } else if (r.payload_len != range->len) {
      failure = fmt::format("packed component {} payload length does not match packed range", name);
    } else if (range->offset > kMax - range->len) {
      // The limit is tested by subtraction because the sum may wrap: offset 2^64 - 10 with length
      // 20 would add up to 10 and pass the end test that follows.
      failure = fmt::format("packed component {} range overflows", name);
    } else if (range->offset + range->len > context.payload_len) {
      // The end is exclusive, so offset 96 with length 32 fits a payload of 128 bytes, while
      // offset 97 ends at 129 and is refused.
      failure = fmt::format("packed component {} range [{}, {}) exceeds {} payload length {}", name,
                            range->offset, range->offset + range->len, kPackedCoreFileName,
                            context.payload_len);
    }
    if (failure) {
      // A required record that breaks these rules was refused by the container validation.
      if (!r.requirement.is_required()) context.rejected.insert_or_assign(r.key(), *failure);
      // A refused range stays out of the overlap test, so its bad bounds cannot get a neighbour
      // rejected.
      continue;
    }
    // An empty range covers no bytes and cannot overlap anything, wherever its offset points.
    if (range->len > 0) {
      items.push_back({range->offset, range->offset + range->len, kind_tag(r.kind), r.index_id,
                       r.key(), !r.requirement.is_required()});
    }
  }
  // std::sort is not stable, so the tag and index id settle equal bounds; which range is reported
  // as previous and which as current then does not depend on manifest order.
  std::sort(items.begin(), items.end(), [](const RangeItem& a, const RangeItem& b) {
    return std::tie(a.start, a.end, a.tag, a.index_id) < std::tie(b.start, b.end, b.tag, b.index_id);
  });
  // Written as i + 1 < size() because size() - 1 would wrap on an empty list.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const RangeItem& prev = items[i];
    const RangeItem& cur = items[i + 1];
    // Touching ranges are fine: [0, 64) and [64, 96) pass, while [0, 64) and [60, 96) overlap.
    if (cur.start >= prev.end) continue;
    const std::string message = fmt::format(
        "packed component range overlaps another range: previous={} [{}, {}), current={} [{}, {})",
        component_key_text(prev.key), prev.start, prev.end, component_key_text(cur.key), cur.start,
        cur.end);
    // A component that overlaps both neighbours is entered twice, and the later message, the one
    // about its successor, replaces the first.
    if (prev.optional) context.rejected.insert_or_assign(prev.key, message);
    if (cur.optional) context.rejected.insert_or_assign(cur.key, message);
  }
}

}  // namespace

// Returns a complete view or throws. The verdicts on optional components stay in view->components,
// where later requests find them.
std::shared_ptr<SegmentView> open_segment_from_manifest(
    const std::filesystem::path& segment_dir, const SegmentInfo& info,
    const std::optional<DenseVectorConfig>& dense_config,
    std::span<const SecondaryIndexDeclaration> declared, const SegmentOpenServices& services) {
  // Tested before the read so that a directory without the manifest gets this message and not a
  // plain I/O error.
  if (!file_metadata(segment_dir / kSegmentManifestFileName)) {
    corrupt("unsupported segment format: missing segment_manifest.dat; rebuild the database");
  }
  const SegmentComponentManifest manifest = segment_manifest_path(segment_dir);
  // The version is settled before other manifest fields are relied on.
  if (manifest.segment_format_version != kSegmentFormatVersion) {
    corrupt(fmt::format("unsupported segment manifest version {}; rebuild the database",
                        manifest.segment_format_version));
  }
  const SegmentDataIdentity identity = check_segment_manifest_root(info, manifest);
  const auto groups = identity.all_groups();

  auto view = std::make_shared<SegmentView>();
  view->segment_id = info.id;
  view->dir = segment_dir;
  view->segment_data_id = manifest.segment_data_id;
  view->manifest_generation = manifest.generation;
  SegmentComponents& c = view->components;
  c.segment_id = info.id;
  // Every open below finds its record through this map, so it is filled first. If a key occurs
  // twice, the last record is kept.
  for (const ComponentRecord& r : manifest.components) c.records.insert_or_assign(r.key(), r);

  for (const ComponentRecord& r : manifest.components) {
    try {
      check_component_record(manifest, r, groups, declared, dense_config);
    } catch (const EngineError& e) {
      // A required record ends the open with the original error. For an optional one the loop goes
      // on, so one stale index does not hide the verdicts on the others.
      if (r.requirement.is_required()) throw;
      // open_component_view returns nothing for a key that already has a verdict other than
      // Available, so a component marked here is not opened by it later.
      set_component_status(c, r.key(), {S::Incompatible, e.display()});
    }
  }

  // Works on the records alone, before the container is mapped. Its error is not caught, so a
  // refusal fails the open.
  validate_packed_core_container(manifest.components, PackedValidationMode::Open);

  PackedCoreContext context;
  const auto container = std::find_if(
      manifest.components.begin(), manifest.components.end(),
      [](const ComponentRecord& r) { return r.kind == K::PackedSegmentContainer; });
  if (container != manifest.components.end()) {
    std::optional<OpenedComponent> opened = open_external_component(segment_dir, info.id, *container);
    // An empty container file comes back as no component at all; without its header there is
    // nothing to resolve packed ranges against.
    if (!opened) corrupt(fmt::format("{} must contain an identity header", kPackedCoreFileName));
    context.mapping = opened->mapping;
    context.container_component_id = container->component_id;
    context.payload_offset = opened->offset;
    context.payload_len = opened->len;
    check_packed_ranges(manifest, context);
  }
  // This pointer is set even when the manifest lists no container; the context then has no entries
  // in its rejected map.
  const PackedCoreContext* packed = &context;
  const std::filesystem::path& dir = segment_dir;

  for (const SecondaryIndexDeclaration& d : declared) {
    // Only edge property declarations are opened here; declarations on other targets are passed
    // over.
    if (d.target.entity != SecondaryIndexTarget::Entity::EdgeProperty) continue;
    const K kind = d.kind == SecondaryIndexKind::Equality ? K::EdgePropertyEqualityIndex
                                                          : K::EdgePropertyRangeIndex;
    // The returned view is dropped on purpose: what remains is the status stored for the key, so
    // each declared index has a verdict by the end of the open.
    open_component_view(c, packed, dir, ComponentKey::of(kind, d.index_id));
  }

  // Each of these calls throws when the record is absent or its open fails, so code past this
  // block can take the twelve views as set.
  view->node_records = open_required_component(c, packed, dir, K::NodeRecords);
  view->edge_records = open_required_component(c, packed, dir, K::EdgeRecords);
  view->adj_out_index = open_required_component(c, packed, dir, K::AdjOutIndex);
  view->adj_out_postings = open_required_component(c, packed, dir, K::AdjOutPostings);
  view->adj_in_index = open_required_component(c, packed, dir, K::AdjInIndex);
  view->adj_in_postings = open_required_component(c, packed, dir, K::AdjInPostings);
  view->key_index = open_required_component(c, packed, dir, K::KeyIndex);
  view->node_label_index = open_required_component(c, packed, dir, K::NodeLabelIndex);
  view->edge_label_index = open_required_component(c, packed, dir, K::EdgeLabelIndex);
  view->edge_triple_index = open_required_component(c, packed, dir, K::EdgeTripleIndex);
  view->node_metadata = open_required_component(c, packed, dir, K::NodeMetadata);
  view->edge_metadata = open_required_component(c, packed, dir, K::EdgeMetadata);

  view->edge_weight_index = open_optional_component(c, packed, dir, K::EdgeWeightIndex);
  // The result is empty for a refused table but holds 0 for a valid table without entries. The
  // resets below test for presence, so an empty valid table keeps its view.
  view->edge_weight_count =
      check_counted_table(c, K::EdgeWeightIndex, view->edge_weight_index, weight_index::kEntrySize,
                          "edge_weight_index");
  view->edge_updated_at_index = open_optional_component(c, packed, dir, K::EdgeUpdatedAtIndex);
  view->edge_updated_at_count = check_counted_table(
      c, K::EdgeUpdatedAtIndex, view->edge_updated_at_index, time_index::kEntrySize,
      "edge_updated_at_index");
  view->edge_valid_from_index = open_optional_component(c, packed, dir, K::EdgeValidFromIndex);
  view->edge_valid_from_count = check_counted_table(
      c, K::EdgeValidFromIndex, view->edge_valid_from_index, time_index::kEntrySize,
      "edge_valid_from_index");
  view->edge_valid_to_index = open_optional_component(c, packed, dir, K::EdgeValidToIndex);
  view->edge_valid_to_count = check_counted_table(
      c, K::EdgeValidToIndex, view->edge_valid_to_index, time_index::kEntrySize,
      "edge_valid_to_index");
  // A table whose count was refused is not read at all.
  if (!view->edge_weight_count) view->edge_weight_index.reset();
  if (!view->edge_updated_at_count) view->edge_updated_at_index.reset();
  if (!view->edge_valid_from_count) view->edge_valid_from_index.reset();
  if (!view->edge_valid_to_count) view->edge_valid_to_index.reset();

  // Vector components may be absent, but one that has a record must open: its failure throws and
  // ends the segment open, unlike that of the optional components around it.
  view->node_vector_metadata = open_optional_vector_component(c, packed, dir, K::NodeVectorMetadata);
  view->node_dense_vector_blob = open_optional_vector_component(c, packed, dir, K::NodeDenseVectorBlob);
  view->node_sparse_vector_blob =
      open_optional_vector_component(c, packed, dir, K::NodeSparseVectorBlob);

  view->dense_hnsw_metadata = open_optional_component(c, packed, dir, K::DenseHnswMetadata);
  view->dense_hnsw_graph = open_optional_component(c, packed, dir, K::DenseHnswGraph);
  view->sparse_posting_index = open_optional_component(c, packed, dir, K::SparsePostingIndex);
  view->sparse_postings = open_optional_component(c, packed, dir, K::SparsePostings);

  view->degree_sidecar = open_degree_sidecar(c, dir);

  view->timestamp_index = open_required_component(c, packed, dir, K::TimestampIndex);
  view->tombstones = open_required_component(c, packed, dir, K::Tombstones);
  // A truncated entry throws and fails the open; carrying on without tombstones would bring
  // deleted ids back.
  SegmentTombstones tombstones = check_tombstones_component(component_bytes(view->tombstones));
  view->node_tombstones = std::move(tombstones.nodes);
  view->edge_tombstones = std::move(tombstones.edges);

  // Both counts must be set before the planner statistics are loaded, as they are handed to the
  // acceptance check.
  view->node_count = leading_count(view->node_records);
  view->edge_count = leading_count(view->edge_records);
  view->planner_stats = load_planner_stats_component(c, dir, info.id, view->node_count,
                                                     view->edge_count, services.planner_stats_check);
  view->node_metadata_row_count = leading_count(view->node_metadata);

  // This call stands outside any try, so a refusal fails the open. The counts it returns are what
  // the dense and sparse index checks below compare with.
  const NodeVectorCounts vectors = validate_node_vector_components(
      info.id, component_bytes(view->node_vector_metadata),
      component_bytes(view->node_dense_vector_blob).size(),
      component_bytes(view->node_sparse_vector_blob).size(), view->node_metadata_row_count);
  view->dense_vector_count = vectors.dense;
  view->sparse_vector_count = vectors.sparse;

  try {
    view->dense_hnsw_header =
        validate_dense_hnsw_files(component_bytes(view->dense_hnsw_metadata),
                                  component_bytes(view->dense_hnsw_graph).size(),
                                  vectors.dense, dense_config);
    // Reached only when validation did not throw; it may still yield no header, and the flag then
    // says unavailable.
    view->dense_hnsw_available.store(view->dense_hnsw_header.has_value());
  } catch (const EngineError& e) {
    // Metadata and graph are checked as a pair, so both receive the verdict even if only one is at
    // fault.
    refresh_component_status(c, ComponentKey::of(K::DenseHnswMetadata),
                             ComponentKey::of(K::DenseHnswGraph), format_component_reason(e));
    // Refused files are not searched.
    view->dense_hnsw_metadata.reset();
    view->dense_hnsw_graph.reset();
  }

  try {
    validate_sparse_posting_files(component_bytes(view->sparse_posting_index),
                                  component_bytes(view->sparse_postings).size(), vectors.sparse);
  } catch (const EngineError& e) {
    check_optional_component_statuses(c, e);
    // Both files are dropped together, which also makes the usability test below come out false.
    view->sparse_posting_index.reset();
    view->sparse_postings.reset();
  }
  // Index and postings are useful only together: an index with bytes beside an empty or absent
  // postings file counts as unusable.
  view->sparse_postings_usable = !component_bytes(view->sparse_posting_index).empty() &&
                                 !component_bytes(view->sparse_postings).empty();
  view->sparse_posting_flag.store(view->sparse_postings_usable ? 1 : 0);
  return view;
}

}  // namespace quarvelle
