/*
 * Computes the SHA-256 digests and 64-bit fingerprints that tie a segment's components to their
 * payloads, their sources and the settings they were built with. Dependencies pass from their
 * typed form to a wire form and then to fixed-width entries, which are sorted and hashed.
 * segment_data_id folds component ids into source groups and some of those groups into one data
 * id. expected_component_identity then picks, by component kind, the groups and fingerprints a
 * component has to depend on. Results depend on the arguments and constants alone, so a changed
 * tag, field order or width gives different digests for the same data.
 */
#include "segment/component_digest.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// A tag of its own for each purpose keeps equal field bytes hashed for two purposes from giving
// the same digest. Editing a tag changes every digest made with it.
constexpr std::string_view kIdentityTag = "quarvelle.component.identity.v1";
constexpr std::string_view kDependenciesTag = "quarvelle.component.dependencies.v1";
constexpr std::string_view kSourceGroupTag = "quarvelle.component.source_group.v1";
constexpr std::string_view kSemanticTag = "quarvelle.semantic_fingerprint.v1";
constexpr std::string_view kDeclarationTag = "quarvelle.secondary_index_declaration.v1";
constexpr std::string_view kSegmentDataTag = "quarvelle.segment_data.v1";


[[noreturn]] void missing(std::string_view what) {
  throw EngineError::manifest(fmt::format("missing {}", what));
}

// The tags start at 1 because canonical_dependency_entry writes 0 for an absent field.
// dependency_from_wire accepts exactly 1 and 2, so both sides have to change together.
uint8_t target_tag(SecondaryIndexTarget::Entity e) {
  return e == SecondaryIndexTarget::Entity::NodeProperty ? 1 : 2;
}
uint8_t index_kind_tag(SecondaryIndexKind k) { return k == SecondaryIndexKind::Equality ? 1 : 2; }

// Sorting by id makes whatever is hashed from the result independent of declaration order; entries
// with equal ids keep the order they were declared in. The pointers refer into `declared`, which
// must outlive the result.
std::vector<const SecondaryIndexDeclaration*> ready_by_id(
    std::span<const SecondaryIndexDeclaration> declared) {
  std::vector<const SecondaryIndexDeclaration*> ready;
  for (const auto& d : declared) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(&d);
  }
  std::stable_sort(ready.begin(), ready.end(),
                   [](const auto* a, const auto* b) { return a->index_id < b->index_id; });
  return ready;
}

// Looks at the kind alone and ignores any index id, so with several records of one kind the first
// in the list wins. source_component_digest is the strict counterpart that compares the whole key.
std::optional<Digest32> first_component_id(std::span<const ComponentRecord> records,
                                           ComponentKind kind) {
  for (const auto& r : records) {
    if (r.kind == kind) return r.component_id;
  }
  return std::nullopt;
}

// `g` is not checked: it has to be at most kSourceGroupCount, the last slot, which holds the
// segment's data id.
ComponentDependency group_dep(const std::array<Digest32, kSourceGroupCount + 1>& groups,
                              uint8_t g) {
  return {ComponentDependency::SourceGroup{g, groups[g]}};
}

}  // namespace

// A digest that begins with eight zero bytes gives 1, the same as one that begins with 01 and
// seven zeros. Keeping 0 out means that a computed fingerprint never looks like the 0 written for
// an absent one in a canonical entry.
uint64_t fingerprint_of(const Digest32& digest) {
  // The first eight digest bytes as a little-endian u64, moved off 0.
  const uint64_t v = get_le<uint64_t>(digest.data());
  return v == 0 ? 1 : v;
}

Digest32 component_payload_digest(ByteSpan payload) { return sha256(payload); }

// Meant for messages, not for comparing: a digest that starts with ab and ends with 04 prints as
// "ab..04", and so does every other digest with those two end bytes.
std::string abbreviated_digest(const Digest32& digest) {
  return fmt::format("{:02x}..{:02x}", digest.front(), digest.back());
}

std::string payload_digest_mismatch_text(const Digest32& stored, const Digest32& computed) {
  return fmt::format("payload SHA-256 mismatch: expected {}, got {}", abbreviated_digest(stored),
                     abbreviated_digest(computed));
}

// Hashes a fixed layout of 104 bytes: segment id at 0, kind tag at 8, index id at 12, format
// version at 20, payload length at 24, payload digest at 32, dependency digest at 64 and build
// fingerprint at 96. The fields meet without gaps, so widening one moves all that follow and
// changes every identity.
Digest32 component_identity_digest(uint64_t segment_id, const ComponentKey& key,
                                   uint32_t logical_format_version, uint64_t payload_len,
                                   const std::optional<Digest32>& payload_digest,
                                   const Digest32& dependency_digest, uint64_t build_fingerprint) {
  std::array<uint8_t, 104> fields{};
  put_le(fields.data() + 0, segment_id);
  put_le(fields.data() + 8, key.tag());
  // An index id left in the key of a kind that has none is not hashed, so it cannot change the
  // identity.
  put_le(fields.data() + 12, kind_has_index_id(key.kind) ? key.index_id : uint64_t{0});
  put_le(fields.data() + 20, logical_format_version);
  put_le(fields.data() + 24, payload_len);
  // Without a payload digest, bytes 32 to 63 stay zero and the later fields keep their places.
  if (payload_digest) std::memcpy(fields.data() + 32, payload_digest->data(), 32);
  std::memcpy(fields.data() + 64, dependency_digest.data(), 32);
  put_le(fields.data() + 96, build_fingerprint);
  return sha256_tagged(kIdentityTag, fields);
}

// Sets only the fields that belong to the dependency's own tag. The others stay unset and become
// zeros in the canonical entry. dependency_from_wire is the inverse, so a new alternative needs a
// tag in both.
ComponentDependencyWireV1 dependency_to_wire(const ComponentDependency& dependency) {
  ComponentDependencyWireV1 w;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ComponentDependency::Component>) {
          w.dependency_tag = 1;
          w.component_kind_tag = d.kind.tag();
          w.component_index_id = d.kind.wire_index_id();
          w.component_id = d.component_id;
        } else if constexpr (std::is_same_v<D, ComponentDependency::SourceGroup>) {
          w.dependency_tag = 2;
          // Groups count from 0 but their wire tags from 1, since 0 stands for an absent tag:
          // group 0 is written as 1, and group 8, the data id, as 9.
          w.group_tag = static_cast<uint8_t>(d.group + 1);
          w.group_id = d.digest;
        } else if constexpr (std::is_same_v<D, ComponentDependency::DeclaredIndex>) {
          w.dependency_tag = 3;
          w.index_id = d.index_id;
          w.target_kind_tag = target_tag(d.target);
          w.secondary_index_kind_tag = index_kind_tag(d.index_kind);
          w.fingerprint = d.fingerprint;
        } else if constexpr (std::is_same_v<D, ComponentDependency::DenseVectorConfigFingerprint>) {
          w.dependency_tag = 4;
          w.fingerprint = d.fingerprint;
        } else if constexpr (std::is_same_v<D,
                                            ComponentDependency::SparseVectorConfigFingerprint>) {
          w.dependency_tag = 5;
          w.fingerprint = d.fingerprint;
        } else {
          w.dependency_tag = 6;
          w.fingerprint = d.fingerprint;
        }
      },
      dependency.value);
  return w;
}

// Checks that the fields its tag calls for are present and in range, and throws a manifest error
// otherwise. Fields that belong to other tags are not looked at.
ComponentDependency dependency_from_wire(const ComponentDependencyWireV1& w) {
  switch (w.dependency_tag) {
    case 1: {
      if (!w.component_kind_tag) missing("dependency component kind tag");
      // The index id is handed on while still optional, without a check of its own here; a
      // combination the lookup does not recognise comes back empty and is rejected on the next
      // line.
      const auto key = component_kind_from_tag(*w.component_kind_tag, w.component_index_id);
      if (!key) throw EngineError::manifest("dependency references unknown component kind");
      if (!w.component_id) missing("dependency component id");
      return {ComponentDependency::Component{*key, *w.component_id}};
    }
    case 2: {
      if (!w.group_tag) missing("dependency source group tag");
      // The lower bound also protects the subtraction below, which would turn tag 0 into group
      // 255. The upper bound of 9 lets the data id through as group 8.
      if (*w.group_tag < 1 || *w.group_tag > 9) {
        throw EngineError::manifest(fmt::format("unknown source group tag {}", *w.group_tag));
      }
      if (!w.group_id) missing("dependency source group id");
      return {ComponentDependency::SourceGroup{static_cast<uint8_t>(*w.group_tag - 1), *w.group_id}};
    }
    case 3: {
      if (!w.index_id) missing("dependency index id");
      if (!w.target_kind_tag) missing("dependency target kind tag");
      // The conversion at the end of this case tests only for 1, so without this check and the one
      // for the index kind an unknown tag would be read as an edge property or a range index.
      if (*w.target_kind_tag != 1 && *w.target_kind_tag != 2) {
        throw EngineError::manifest(
            fmt::format("unknown secondary index target tag {}", *w.target_kind_tag));
      }
      if (!w.secondary_index_kind_tag) missing("dependency secondary index kind tag");
      if (*w.secondary_index_kind_tag != 1 && *w.secondary_index_kind_tag != 2) {
        throw EngineError::manifest(
            fmt::format("unknown secondary index kind tag {}", *w.secondary_index_kind_tag));
      }
      if (!w.fingerprint) missing("dependency fingerprint");
      return {ComponentDependency::DeclaredIndex{
          *w.index_id, *w.fingerprint,
          *w.target_kind_tag == 1 ? SecondaryIndexTarget::Entity::NodeProperty
                                  : SecondaryIndexTarget::Entity::EdgeProperty,
          *w.secondary_index_kind_tag == 1 ? SecondaryIndexKind::Equality
                                           : SecondaryIndexKind::Range}};
    }
    case 4:
    case 5:
    case 6: {
      if (!w.fingerprint) missing("dependency fingerprint");
      if (w.dependency_tag == 4) return {ComponentDependency::DenseVectorConfigFingerprint{*w.fingerprint}};
      if (w.dependency_tag == 5) return {ComponentDependency::SparseVectorConfigFingerprint{*w.fingerprint}};
      return {ComponentDependency::OtherFingerprint{*w.fingerprint}};
    }
    default:
      throw EngineError::manifest(fmt::format("unknown dependency tag {}", w.dependency_tag));
  }
}

// Packs every field at a fixed offset whatever the tag, from the dependency tag at byte 0 to the
// fingerprint at bytes 88 to 95. An index id of 7, for example, puts 07 at byte 78 and zeros up to
// byte 85. An absent number and a stored 0 give the same bytes.
CanonicalDependencyEntry canonical_dependency_entry(const ComponentDependencyWireV1& w) {
  CanonicalDependencyEntry e{};
  e[0] = w.dependency_tag;
  put_le(e.data() + 1, w.component_kind_tag.value_or(0));
  put_le(e.data() + 5, w.component_index_id.value_or(0));
  if (w.component_id) std::memcpy(e.data() + 13, w.component_id->data(), 32);
  e[45] = w.group_tag.value_or(0);
  if (w.group_id) std::memcpy(e.data() + 46, w.group_id->data(), 32);
  put_le(e.data() + 78, w.index_id.value_or(0));
  e[86] = w.target_kind_tag.value_or(0);
  e[87] = w.secondary_index_kind_tag.value_or(0);
  put_le(e.data() + 88, w.fingerprint.value_or(0));
  return e;
}

// The digest does not depend on the order of the list, but duplicates are kept and do change it.
// An empty list gives the hash of the tag alone.
Digest32 dependencies_digest(std::span<const ComponentDependencyWireV1> dependencies) {
  std::vector<CanonicalDependencyEntry> entries;
  entries.reserve(dependencies.size());
  for (const auto& w : dependencies) {
    // Called only for its checks: it throws on a malformed dependency before anything is hashed,
    // and its result is dropped.
    dependency_from_wire(w);
    entries.push_back(canonical_dependency_entry(w));
  }
  // Entries compare byte by byte, so the dependency tag decides first. As all have the same width,
  // they can be hashed one after another without separators.
  std::sort(entries.begin(), entries.end());
  Sha256 h;
  h.update(kDependenciesTag);
  for (const auto& e : entries) h.update(ByteSpan(e));
  return h.finish();
}

// Goes through the wire form so that typed dependencies and the same ones read from a manifest
// give the same digest.
Digest32 dependency_digest(std::span<const ComponentDependency> dependencies) {
  std::vector<ComponentDependencyWireV1> wire;
  wire.reserve(dependencies.size());
  for (const auto& d : dependencies) wire.push_back(dependency_to_wire(d));
  return dependencies_digest(wire);
}

// The order of the members counts, so callers must keep it fixed. The group's number is hashed
// ahead of them, which keeps two groups with the same members apart.
Digest32 source_group_digest(uint8_t group, std::span<const Digest32> members) {
  Sha256 h;
  h.update(kSourceGroupTag);
  const uint8_t tag = static_cast<uint8_t>(group + 1);
  h.update(ByteSpan(&tag, 1));
  for (const auto& m : members) h.update(ByteSpan(m));
  return h.finish();
}

// The name's length goes before its bytes, so that no part of the name can be taken for a setting.
// Settings come last and carry no count. The segment format version is included, so raising it
// changes every fingerprint made here.
uint64_t semantic_fingerprint(std::string_view writer_name, std::span<const uint64_t> settings) {
  ByteBuffer fields;
  // The 16 covers the name length and the format version, 8 bytes each: a name of 5 bytes with 2
  // settings takes 16 + 5 + 16 = 37 bytes.
  fields.reserve(16 + writer_name.size() + 8 * settings.size());
  append_le<uint64_t>(fields, writer_name.size());
  fields.insert(fields.end(), writer_name.begin(), writer_name.end());
  append_le<uint64_t>(fields, kSegmentFormatVersion);
  for (uint64_t s : settings) append_le(fields, s);
  return fingerprint_of(sha256_tagged(kSemanticTag, fields));
}

// Hashes what defines the index: its id, target and kind. The declaration's state is left out, so
// an index that becomes Ready keeps its fingerprint.
ComponentDependency secondary_index_declaration_digest(const SecondaryIndexDeclaration& decl) {
  ByteBuffer fields;
  append_le<uint64_t>(fields, decl.index_id);
  fields.push_back(target_tag(decl.target.entity));
  append_le<uint32_t>(fields, decl.target.label_id);
  append_le<uint64_t>(fields, decl.target.prop_key.size());
  fields.insert(fields.end(), decl.target.prop_key.begin(), decl.target.prop_key.end());
  fields.push_back(index_kind_tag(decl.kind));
  // These constants are part of the hashed bytes: changing or dropping one changes the fingerprint
  // of every declaration.
  append_le<uint64_t>(fields, 0);
  append_le<uint64_t>(fields, 1);
  append_le<uint64_t>(fields, 2);
  return {ComponentDependency::DeclaredIndex{
      decl.index_id, fingerprint_of(sha256_tagged(kDeclarationTag, fields)), decl.target.entity,
      decl.kind}};
}

std::vector<ComponentDependency> declared_index_dependencies(
    const Digest32& segment_data_identity, std::span<const SecondaryIndexDeclaration> declared) {
  std::vector<ComponentDependency> out;
  // Group 8 is the slot after the source groups proper, where all_groups() puts the data id.
  out.push_back({ComponentDependency::SourceGroup{8, segment_data_identity}});
  for (const auto* d : ready_by_id(declared)) out.push_back(secondary_index_declaration_digest(*d));
  return out;
}

// The settings are the number of Ready declarations followed by an id and a fingerprint for each,
// in id order: two Ready indexes give five settings. Declaring an index that is not Ready changes
// nothing here.
uint64_t planner_stats_component_identity(std::span<const SecondaryIndexDeclaration> declared) {
  const auto ready = ready_by_id(declared);
  std::vector<uint64_t> settings;
  settings.push_back(ready.size());
  for (const auto* d : ready) {
    settings.push_back(d->index_id);
    settings.push_back(
        std::get<ComponentDependency::DeclaredIndex>(secondary_index_declaration_digest(*d).value)
            .fingerprint);
  }
  return semantic_fingerprint("flush.planner_stats", settings);
}

uint64_t dense_vector_config_fingerprint(const std::optional<DenseVectorConfig>& config) {
  // No configuration gets a name of its own instead of zeros for settings, so it cannot be
  // confused with a configuration whose values are all zero.
  if (!config) return semantic_fingerprint("dense_vector_config.none");
  const std::array<uint64_t, 4> settings = {config->dimension,
                                            static_cast<uint64_t>(config->metric) + 1,
                                            config->hnsw.m, config->hnsw.ef_construction};
  return semantic_fingerprint("dense_vector_config", settings);
}

uint64_t sparse_vector_config_fingerprint() { return semantic_fingerprint("sparse_vector_config"); }

// The names feed the build fingerprints and are looked up by kind_position(), so their order has
// to follow it. Renaming or moving an entry changes the expected fingerprint of the kinds
// affected.
std::optional<std::string_view> component_writer_name(ComponentKind kind) {
  static constexpr std::array<std::string_view, kComponentKindCount> kNames = {
      "flush.nodes",
      "flush.edges",
      "flush.node_meta",
      "flush.edge_meta",
      "flush.tombstones",
      "flush.key_index",
      "flush.node_label_index",
      "flush.edge_label_index",
      "flush.edge_triple_index",
      "flush.adj_out_idx",
      "flush.adj_out_dat",
      "flush.adj_in_idx",
      "flush.adj_in_dat",
      "flush.timestamp_index",
      "flush.prop_index",
      "flush.node_prop_hashes",
      "semantic.node_prop_eq.v2",
      "semantic.node_prop_range.v2",
      "flush.edge_weight_index",
      "flush.edge_updated_at_index",
      "flush.edge_valid_from_index",
      "flush.edge_valid_to_index",
      "flush.degree_delta",
      "",
      "flush.node_vector_meta",
      "flush.node_dense_vectors",
      "flush.node_sparse_vectors",
      "flush.dense_hnsw_meta",
      "flush.dense_hnsw_graph",
      "flush.sparse_posting_index",
      "flush.sparse_postings",
      "semantic.edge_prop_eq.v2",
      "semantic.edge_prop_range.v2",
      "flush.packed_segment_container",
  };
  // These statistics take their fingerprint from planner_stats_component_identity, which also
  // covers the declarations. Callers that dereference the result must not pass this kind.
  if (kind == ComponentKind::PlannerStats) return std::nullopt;
  return kNames[kind_position(kind)];
}

Digest32 source_component_digest(std::span<const ComponentRecord> records,
                                 const ComponentKey& key) {
  for (const auto& r : records) {
    if (r.key() == key) return r.component_id;
  }
  throw EngineError::manifest(
      fmt::format("missing source component {}", component_key_text(key)));
}

std::array<Digest32, kSourceGroupCount + 1> SegmentDataIdentity::all_groups() const {
  std::array<Digest32, kSourceGroupCount + 1> out{};
  std::copy(groups.begin(), groups.end(), out.begin());
  out[kSourceGroupCount] = data_id;
  return out;
}

// Builds the groups from the ids of the segment's components, then the data id from four of the
// groups. Records, metadata and tombstones have to be present, or a manifest error is thrown; the
// vector and property hash components may be missing.
SegmentDataIdentity segment_data_id(uint64_t segment_id, uint64_t node_count, uint64_t edge_count,
                                    std::span<const ComponentRecord> records) {
  using K = ComponentKind;
  auto required = [&](K kind) { return source_component_digest(records, ComponentKey::of(kind)); };
  const Digest32 nodes = required(K::NodeRecords);
  const Digest32 edges = required(K::EdgeRecords);
  const Digest32 node_meta = required(K::NodeMetadata);
  const Digest32 edge_meta = required(K::EdgeMetadata);
  const Digest32 tombstones = required(K::Tombstones);
  // A missing component counts as a zero digest instead of being left out, so each member keeps
  // its position within the group.
  auto optional = [&](K kind) { return first_component_id(records, kind).value_or(Digest32{}); };
  const Digest32 vector_meta = optional(K::NodeVectorMetadata);
  const Digest32 dense = optional(K::NodeDenseVectorBlob);
  const Digest32 sparse = optional(K::NodeSparseVectorBlob);
  const Digest32 prop_hashes = optional(K::NodePropertyHashMetadata);

  SegmentDataIdentity id;
  auto& g = id.groups;
  // Groups 0 and 1 come first because later ones hash their digests. A change to the tombstones
  // therefore reaches all eight groups: 0, 1 and 4 directly, 2, 3, 6 and 7 through group 0, and 5
  // through group 1.
  g[0] = source_group_digest(0, std::array{nodes, node_meta, tombstones});
  g[1] = source_group_digest(1, std::array{edges, edge_meta, tombstones});
  g[2] = source_group_digest(2, std::array<Digest32, 1>{g[0]});
  g[3] = source_group_digest(3, std::array{g[0], prop_hashes});
  // The edge records are left out here, so a change to them alone does not touch what depends on
  // this group.
  g[4] = source_group_digest(4, std::array{edge_meta, tombstones});
  g[5] = source_group_digest(5, std::array<Digest32, 1>{g[1]});
  g[6] = source_group_digest(6, std::array{g[0], vector_meta, dense});
  g[7] = source_group_digest(7, std::array{g[0], vector_meta, sparse});

  ByteBuffer fields;
  append_le(fields, segment_id);
  append_le(fields, node_count);
  append_le(fields, edge_count);
  // Groups 2 and 5 only rehash 0 and 1, and the members of group 4 are already in group 1. Group 3
  // adds the property hashes, so a change to those alone does not alter the data id. The input is
  // 3 × 8 + 4 × 32 = 152 bytes.
  for (size_t i : {0, 1, 6, 7}) fields.insert(fields.end(), g[i].begin(), g[i].end());
  id.data_id = sha256_tagged(kSegmentDataTag, fields);
  return id;
}

// Works out which dependencies and build fingerprint a component of this key should have;
// comparing them with what is stored is left to the caller. `groups` has to be laid out as
// all_groups() returns it, with the data id last.
ExpectedComponentIdentity expected_component_identity(
    const ComponentKey& key, const std::array<Digest32, kSourceGroupCount + 1>& groups,
    std::span<const SecondaryIndexDeclaration> declared,
    const std::optional<DenseVectorConfig>& dense_config,
    std::span<const ComponentRecord> records) {
  using K = ComponentKind;
  ExpectedComponentIdentity out;
  // Dereferences the writer name without a check, so it must not be called for PlannerStats, which
  // has none.
  auto sf = [&] { out.build_fingerprint = semantic_fingerprint(*component_writer_name(key.kind)); };
  auto declared_dep = [&](uint8_t group, SecondaryIndexTarget::Entity entity) {
    out.dependencies.push_back(group_dep(groups, group));
    const SecondaryIndexDeclaration* match = nullptr;
    for (const auto& d : declared) {
      // Both the id and the entity must match: a node property declaration with the right id does
      // not serve an edge property index.
      if (d.index_id == key.index_id && d.target.entity == entity) {
        match = &d;
        break;
      }
    }
    if (match == nullptr) {
      throw EngineError::corrupt_record(fmt::format(
          "component {} has no matching secondary index declaration", component_key_text(key)));
    }
    out.dependencies.push_back(secondary_index_declaration_digest(*match));
    // The index id goes in as a setting, so two indexes of the same kind get different
    // fingerprints.
    const std::array<uint64_t, 1> settings = {key.index_id};
    out.build_fingerprint = semantic_fingerprint(*component_writer_name(key.kind), settings);
  };
  switch (key.kind) {
    // These kinds get no dependencies, only the fingerprint of their writer. The first five are
    // themselves the sources that the groups are made from.
    case K::NodeRecords:
    case K::EdgeRecords:
    case K::NodeMetadata:
    case K::EdgeMetadata:
    case K::Tombstones:
    case K::PackedSegmentContainer:
      sf();
      break;
    // Property hashes and vector metadata depend on group 0, not on groups 3, 6 or 7: those
    // contain these components' own ids, and the identity would then depend on itself.
    case K::KeyIndex:
    case K::NodeLabelIndex:
    case K::TimestampIndex:
    case K::NodePropertyHashMetadata:
    case K::NodeVectorMetadata:
      out.dependencies.push_back(group_dep(groups, 0));
      sf();
      break;
    case K::EdgeLabelIndex:
    case K::EdgeTripleIndex:
    case K::AdjOutIndex:
    case K::AdjOutPostings:
    case K::AdjInIndex:
    case K::AdjInPostings:
      out.dependencies.push_back(group_dep(groups, 1));
      sf();
      break;
    case K::LegacyNodePropertyIndex:
      out.dependencies.push_back(group_dep(groups, 2));
      sf();
      break;
    case K::EdgeWeightIndex:
    case K::EdgeUpdatedAtIndex:
    case K::EdgeValidFromIndex:
    case K::EdgeValidToIndex:
      out.dependencies.push_back(group_dep(groups, 4));
      sf();
      break;
    case K::DegreeDelta:
      out.dependencies.push_back(group_dep(groups, 5));
      sf();
      break;
    case K::NodePropertyEqualityIndex:
    case K::NodePropertyRangeIndex:
      declared_dep(2, SecondaryIndexTarget::Entity::NodeProperty);
      break;
    case K::EdgePropertyEqualityIndex:
    case K::EdgePropertyRangeIndex:
      declared_dep(1, SecondaryIndexTarget::Entity::EdgeProperty);
      break;
    case K::PlannerStats:
      out.dependencies = declared_index_dependencies(groups[kSourceGroupCount], declared);
      out.build_fingerprint = planner_stats_component_identity(declared);
      break;
    case K::NodeDenseVectorBlob:
    // Groups 6 and 7 hash the blobs' own ids, so a blob names group 0 and the vector metadata
    // separately instead. Metadata that segment_data_id would accept as missing is an error here,
    // as a blob depends on it by id.
    case K::NodeSparseVectorBlob: {
      const auto meta = first_component_id(records, K::NodeVectorMetadata);
      if (!meta) throw EngineError::corrupt_record("vector blob missing metadata component");
      out.dependencies.push_back(group_dep(groups, 0));
      out.dependencies.push_back(
          {ComponentDependency::Component{ComponentKey::of(K::NodeVectorMetadata), *meta}});
      sf();
      break;
    }
    // Group 6 already covers the nodes, the vector metadata and the dense blob, so only the
    // configuration is added. An absent configuration is no error: it has a fingerprint of its
    // own.
    case K::DenseHnswMetadata:
    case K::DenseHnswGraph:
      out.dependencies.push_back(group_dep(groups, 6));
      out.dependencies.push_back(
          {ComponentDependency::DenseVectorConfigFingerprint{dense_vector_config_fingerprint(dense_config)}});
      sf();
      break;
    case K::SparsePostingIndex:
    case K::SparsePostings:
      out.dependencies.push_back(group_dep(groups, 7));
      out.dependencies.push_back(
          {ComponentDependency::SparseVectorConfigFingerprint{sparse_vector_config_fingerprint()}});
      sf();
      break;
  }
  return out;
}

}  // namespace quarvelle
