// Component kinds, digests, the wire records and "segment_manifest.dat" with its validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_manifest.h"
#include "segment/component_wire.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::to_hex;
using K = ComponentKind;

// A digest of one repeated byte: different seeds give different digests, and expected bytes can be
// written down without hashing.
Digest32 filled(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

ByteSpan as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The error a call throws (kind and message), or nothing.
template <typename F>
std::optional<std::pair<EngineErrorKind, std::string>> error_of(F&& f) {
  // EngineError alone is caught. Another exception type passes through and fails the test with its
  // own text instead of being taken for no error.
  try {
    f();
  } catch (const EngineError& e) {
    return std::pair(e.kind(), e.message());
  }
  return std::nullopt;
}

// Returns the message after checking that the error is a ManifestError. A function with a result
// cannot use ASSERT, so when nothing is thrown it records a failure and returns an empty string,
// and the caller's comparison fails as well.
template <typename F>
std::string manifest_message(F&& f) {
  const auto e = error_of(f);
  EXPECT_TRUE(e.has_value());
  if (!e) return "";
  EXPECT_EQ(e->first, EngineErrorKind::ManifestError) << e->second;
  return e->second;
}

// The counterpart for payloads the msgpack reader refuses: the decoder reports those as
// SerializationError, while a bad envelope or a bad value is a ManifestError.
template <typename F>
std::string serialization_message(F&& f) {
  const auto e = error_of(f);
  EXPECT_TRUE(e.has_value());
  if (!e) return "";
  EXPECT_EQ(e->first, EngineErrorKind::SerializationError) << e->second;
  return e->second;
}

// A record of a known kind with its contract, a packed range and a consistent dependency digest.
ComponentRecord packed_record(ComponentKind kind, uint8_t seed, uint64_t offset, uint64_t len,
                              uint64_t index_id = 0) {
  ComponentRecord r;
  r.kind = kind;
  r.index_id = index_id;
  // Made from the seed, not computed from the fields. Validation accepts that, since it compares
  // ids with each other and does not recompute them, but two records in one manifest need
  // different seeds.
  r.component_id = filled(seed);
  r.requirement = component_contract(kind).requirement;
  r.trust_class = component_contract(kind).trust;
  // The length is kept twice, in the handle and in the record, and validation wants both equal.
  r.handle = PackedRange{offset, len, filled(0xee)};
  r.payload_len = len;
  r.payload_digest = filled(static_cast<uint8_t>(seed + 100));
  r.dependencies = {{ComponentDependency::SourceGroup{0, filled(seed)}}};
  // Has to follow the assignment of the list: validation hashes the dependencies again and
  // compares.
  r.dependency_digest = dependency_digest(r.dependencies);
  r.build_fingerprint = 1000 + seed;
  return r;
}

ComponentRecord external_record(ComponentKind kind, uint8_t seed, std::string path, uint64_t len,
                                uint64_t index_id = 0) {
  // Starts as a packed record and then swaps the handle, so contract, ids and digests follow the
  // same rules. The payload begins right after the identity header.
  ComponentRecord r = packed_record(kind, seed, 0, len, index_id);
  r.handle = ExternalFile{std::move(path), kIdentityHeaderSize, len};
  return r;
}

// A manifest that touches every handle, dependency and optional-field form.
SegmentComponentManifest sample_manifest() {
  SegmentComponentManifest m;
  m.segment_id = 42;
  m.generation = 3;
  // A negative time needs a signed msgpack integer; the counts 300 and 70000 below take the 16-bit
  // and the 32-bit unsigned form.
  m.built_at_ms = -5000;
  m.segment_data_id = filled(0x81);
  m.node_count = 300;
  m.edge_count = 70000;
  m.build_kind = ComponentManifestBuildKind::Compaction;
  m.components.push_back(packed_record(K::NodeRecords, 1, 0, 10));
  ComponentRecord eq = external_record(K::NodePropertyEqualityIndex, 2, "node_prop_eq_5.dat", 5, 5);
  // With the helper's source group this record ends up with seven dependencies that cover the six
  // wire tags. Their positions matter: the digest test reverses the list and then edits the
  // entries at 0 and 5.
  eq.dependencies.push_back({ComponentDependency::DeclaredIndex{
      5, 77, SecondaryIndexTarget::Entity::NodeProperty, SecondaryIndexKind::Range}});
  eq.dependencies.push_back({ComponentDependency::Component{
      ComponentKey::of(K::EdgePropertyRangeIndex, 9), filled(0x33)}});
  eq.dependencies.push_back({ComponentDependency::Component{ComponentKey::of(K::KeyIndex), filled(4)}});
  eq.dependencies.push_back({ComponentDependency::DenseVectorConfigFingerprint{1}});
  eq.dependencies.push_back({ComponentDependency::SparseVectorConfigFingerprint{2}});
  eq.dependencies.push_back({ComponentDependency::OtherFingerprint{std::numeric_limits<uint64_t>::max()}});
  // The helper's digest covered one dependency; without this line the sample itself would fail
  // validation.
  eq.dependency_digest = dependency_digest(eq.dependencies);
  eq.payload_digest.reset();
  // Differs from the manifest's generation 3, so a decoder that mixes the two up fails the round
  // trip.
  eq.created_generation = 2;
  m.components.push_back(eq);
  ComponentRecord stats = external_record(K::PlannerStats, 3, "planner_stats.dat", 300);
  stats.requirement = ComponentRequirement::optional(std::nullopt);
  m.components.push_back(stats);
  return m;
}

ByteBuffer wrap_envelope(ByteSpan payload, uint32_t segment_format_version = 10) {
  // Builds the 28-byte envelope by hand, so the encoder is not checked against itself: 8 bytes of
  // magic, version 1 in 4, the segment format version in 4, the payload length in 8 and its
  // checksum in 4, numbers lowest byte first. The payload is not looked at, so broken ones can be
  // wrapped too.
  ByteBuffer out = {'Q', 'V', 'S', 'I', 'D', '0', '1', 0, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(segment_format_version >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> (8 * i)));
  const uint32_t crc = crc32(payload);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Serializes without validating, so tests can also encode manifests that the file writer would
// refuse.
ByteBuffer payload_of(const SegmentComponentManifest& m) {
  ByteBuffer p;
  serialize_segment_component_manifest(p, segment_component_manifest_to_wire(m));
  return p;
}

using test_support::TempDir;

// --- kinds and contracts ---

TEST(ComponentKindTest, TagsDecodeWithTheirIndexIds) {
  // A known tag with a missing or an unwanted index id throws, and an id of 0 counts as present. A
  // tag outside the known ones gives an empty result instead, with or without an id, so the caller
  // can decide whether the record may be kept.
  EXPECT_EQ(component_kind_from_tag(17, 4), (ComponentKey{K::NodePropertyEqualityIndex, 4}));
  EXPECT_EQ(component_kind_from_tag(34, std::nullopt), ComponentKey{K::PackedSegmentContainer});
  EXPECT_EQ(manifest_message([] { component_kind_from_tag(17, std::nullopt); }),
            "component kind tag 17 requires index_id");
  EXPECT_EQ(manifest_message([] { component_kind_from_tag(33, std::nullopt); }),
            "component kind tag 33 requires index_id");
  EXPECT_EQ(manifest_message([] { component_kind_from_tag(1, 0); }),
            "component kind tag 1 does not accept index_id");
  for (uint32_t tag : {0u, 35u, 200u}) {
    EXPECT_FALSE(component_kind_from_tag(tag, std::nullopt));
    EXPECT_FALSE(component_kind_from_tag(tag, 7));
  }
  // Walks the enum by position and takes each kind to its tag and back, so a kind without a
  // matching pair of mappings fails here.
  for (size_t p = 0; p < kComponentKindCount; ++p) {
    const auto kind = static_cast<K>(p);
    const auto id = kind_has_index_id(kind) ? std::optional<uint64_t>(9) : std::nullopt;
    EXPECT_EQ(component_kind_from_tag(kind_tag(kind), id)->kind, kind);
  }
}

TEST(ComponentKindTest, DisplayKeysAndStorage) {
  EXPECT_EQ(component_key_text(ComponentKey::of(K::KeyIndex)), "KeyIndex");
  EXPECT_EQ(component_key_text(ComponentKey::of(K::EdgePropertyRangeIndex, 3)),
            "EdgePropertyRangeIndex { index_id: 3 }");
  EXPECT_NE(ComponentKey::of(K::EdgePropertyEqualityIndex, 3),
            ComponentKey::of(K::EdgePropertyEqualityIndex, 4));
  // A non-index kind never carries an id, whatever is passed.
  EXPECT_EQ(ComponentKey::of(K::KeyIndex, 5), ComponentKey::of(K::KeyIndex));
  // Collects positions in the enum, not wire tags, so reordering the enum changes this list even
  // if the storage rules stay the same.
  std::vector<size_t> core;
  for (size_t p = 0; p < kComponentKindCount; ++p) {
    if (kind_allowed_in_core(static_cast<K>(p))) core.push_back(p);
  }
  EXPECT_EQ(core, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19, 20,
                                       21, 24, 25, 26}));
}

TEST(ComponentKindTest, ContractsAndRequirementBytes) {
  const auto& weight = component_contract(K::EdgeWeightIndex);
  // The requirement fits in one byte, where 8 means required and 7 optional without a fallback.
  // EdgeWeightIndex has the value 0 and is optional all the same, so zero must not be read as "not
  // set".
  EXPECT_TRUE(weight.optional);
  EXPECT_EQ(weight.requirement.value, 0);
  EXPECT_NE(weight.requirement, ComponentRequirement::optional(3));
  EXPECT_EQ(component_contract(K::NodeRecords).requirement, ComponentRequirement::required());
  EXPECT_EQ(component_contract(K::NodeRecords).requirement.value, 8);
  EXPECT_EQ(component_contract(K::PlannerStats).requirement.value, 5);
  EXPECT_EQ(component_contract(K::DegreeDelta).trust, ComponentTrust::DegreeCache);
  EXPECT_EQ(component_contract(K::PackedSegmentContainer).trust, ComponentTrust::AuxiliaryBlob);
  EXPECT_EQ(component_contract(K::SparsePostings).requirement.value, 4);
  EXPECT_EQ(ComponentRequirement::optional(std::nullopt).value, 7);
  EXPECT_FALSE(ComponentRequirement::optional(std::nullopt).fallback());
}

TEST(ComponentKindTest, AvailabilityText) {
  using S = ComponentAvailability::State;
  EXPECT_EQ(component_availability_text({S::Missing, ""}), "Missing");
  EXPECT_EQ(component_availability_text({S::Incompatible, "corrupt record: a \"b\""}),
            "Incompatible { reason: \"corrupt record: a \\\"b\\\"\" }");
}

// --- digests ---

TEST(ComponentDigestTest, DependencyDigestIsOrderFreeAndCoversEveryField) {
  // An empty list still hashes the tag, with no count after it, so a record without dependencies
  // has a digest to store and check.
  EXPECT_EQ(dependency_digest({}), sha256(as_span("quarvelle.component.dependencies.v1")));
  std::vector<ComponentDependency> deps = sample_manifest().components[1].dependencies;
  const Digest32 base = dependency_digest(deps);
  // The list stays reversed for the rest of the test, which puts the OtherFingerprint at 0 and the
  // DeclaredIndex at 5.
  std::reverse(deps.begin(), deps.end());
  EXPECT_EQ(dependency_digest(deps), base);

  // The digest is SHA-256 of the tag and the sorted 96-byte entries.
  std::vector<CanonicalDependencyEntry> entries;
  for (const auto& d : deps) entries.push_back(canonical_dependency_entry(dependency_to_wire(d)));
  // Sorting the encoded entries is what frees the digest from the order of the list; the arrays
  // compare byte by byte from the front.
  std::sort(entries.begin(), entries.end());
  Sha256 h;
  h.update(std::string_view("quarvelle.component.dependencies.v1"));
  for (const auto& e : entries) h.update(ByteSpan(e));
  EXPECT_EQ(h.finish(), base);

  // Each edit starts from an unchanged copy and touches one field, so a field left out of the hash
  // would show up as an equal digest.
  auto changed = deps;
  std::get<ComponentDependency::OtherFingerprint>(changed[0].value).fingerprint -= 1;
  EXPECT_NE(dependency_digest(changed), base);
  changed = deps;
  std::get<ComponentDependency::DeclaredIndex>(changed[5].value).target =
      SecondaryIndexTarget::Entity::EdgeProperty;
  EXPECT_NE(dependency_digest(changed), base);
}

TEST(ComponentDigestTest, CanonicalEntryLayout) {
  const auto wire = dependency_to_wire(
      {ComponentDependency::Component{ComponentKey::of(K::KeyIndex), filled(0xab)}});
  EXPECT_FALSE(wire.component_index_id);
  // Each field has a fixed place, used or not: the tag at 0, the kind tag at 1 to 4, the index id
  // at 5 to 12, the component id at 13 to 44, the group tag at 45 and the group id at 46 to 77;
  // the declared index fills 78 to 95. Without an index id its eight bytes are zero.
  const auto e = canonical_dependency_entry(wire);
  EXPECT_EQ(e[0], 1);
  EXPECT_EQ(to_hex(ByteSpan(e).subspan(1, 4)), "06000000");
  EXPECT_EQ(to_hex(ByteSpan(e).subspan(5, 8)), "0000000000000000");
  EXPECT_EQ(e[13], 0xab);
  EXPECT_EQ(e[44], 0xab);
  EXPECT_EQ(e[45], 0);

  // Groups are stored plus one, so group 8 becomes 9 and zero stays free for "no group".
  const auto group = canonical_dependency_entry(
      dependency_to_wire({ComponentDependency::SourceGroup{8, filled(0x11)}}));
  EXPECT_EQ(group[0], 2);
  EXPECT_EQ(group[45], 9);
  EXPECT_EQ(group[46], 0x11);
  // The 18 bytes are 8 for index id 0x0102, one each for target and index kind, and 8 for
  // fingerprint 0x0a0b, lowest byte first; 78 + 18 reaches the entry's full 96.
  const auto declared = canonical_dependency_entry(dependency_to_wire({ComponentDependency::DeclaredIndex{
      0x0102, 0x0a0b, SecondaryIndexTarget::Entity::EdgeProperty, SecondaryIndexKind::Range}}));
  EXPECT_EQ(to_hex(ByteSpan(declared).subspan(78, 18)), "0201000000000000" "0202" "0b0a000000000000");
}

TEST(ComponentDigestTest, DependencyFromWireChecksInOrder) {
  using W = ComponentDependencyWireV1;
  // Starts a wire record with the tag alone. The cases below add one field at a time, so each
  // stops at the next missing or bad one, and together they spell out the order of the checks.
  auto w = [](uint8_t tag) {
    W d;
    d.dependency_tag = tag;
    return d;
  };
  struct Case {
    W wire;
    std::string message;
  };
  W kind_only = w(1);
  kind_only.component_kind_tag = 6;
  // Tag 17 is an index kind, so its missing index id is reported before the component id, which is
  // missing too.
  W index_kind = w(1);
  index_kind.component_kind_tag = 17;
  // An unknown kind is an error in a dependency, unlike in an optional record, where it is kept.
  W unknown_kind = w(1);
  unknown_kind.component_kind_tag = 99;
  // The group id is present, so the tag alone is at fault: accepted tags end at 9, which is group
  // 8.
  W group10 = w(2);
  group10.group_tag = 10;
  group10.group_id = filled(1);
  W group_no_id = w(2);
  group_no_id.group_tag = 9;
  W idx = w(3);
  idx.index_id = 1;
  // The copies take the index id along, so these variants get one check further than idx does.
  W idx_target = idx;
  idx_target.target_kind_tag = 3;
  W idx_kind = idx;
  idx_kind.target_kind_tag = 2;
  W idx_kind3 = idx_kind;
  idx_kind3.secondary_index_kind_tag = 3;
  W idx_fp = idx_kind;
  idx_fp.secondary_index_kind_tag = 1;
  W dense_with_group = w(4);
  dense_with_group.group_id = filled(1);
  const std::vector<Case> cases = {
      {w(1), "missing dependency component kind tag"},
      {index_kind, "component kind tag 17 requires index_id"},
      {unknown_kind, "dependency references unknown component kind"},
      {kind_only, "missing dependency component id"},
      {w(2), "missing dependency source group tag"},
      {group10, "unknown source group tag 10"},
      {group_no_id, "missing dependency source group id"},
      {w(3), "missing dependency index id"},
      {idx, "missing dependency target kind tag"},
      {idx_target, "unknown secondary index target tag 3"},
      {idx_kind, "missing dependency secondary index kind tag"},
      {idx_kind3, "unknown secondary index kind tag 3"},
      {idx_fp, "missing dependency fingerprint"},
      {dense_with_group, "missing dependency fingerprint"},
      {w(5), "missing dependency fingerprint"},
      {w(6), "missing dependency fingerprint"},
      {w(0), "unknown dependency tag 0"},
      {w(7), "unknown dependency tag 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_message([&] { dependency_from_wire(c.wire); }), c.message);
    // Hashing a wire list makes the same checks with the same messages, so a malformed dependency
    // gets no digest.
    const std::vector<W> list = {c.wire};
    EXPECT_EQ(manifest_message([&] { dependencies_digest(list); }), c.message);
  }
  W group9 = w(2);
  group9.group_tag = 9;
  group9.group_id = filled(3);
  EXPECT_EQ(dependency_from_wire(group9),
            (ComponentDependency{ComponentDependency::SourceGroup{8, filled(3)}}));
  // Every in-memory dependency survives the trip through its wire form.
  const SegmentComponentManifest sample = sample_manifest();
  for (const auto& d : sample.components[1].dependencies) {
    EXPECT_EQ(dependency_from_wire(dependency_to_wire(d)), d);
  }
}

TEST(ComponentDigestTest, IdentityDigestIsTheFixedMessage) {
  // Eight different bytes in the index id make its byte order visible in the message; equal bytes
  // would hide a swap.
  const ComponentKey key = ComponentKey::of(K::NodePropertyRangeIndex, 0x0102030405060708);
  const Digest32 id = component_identity_digest(7, key, 1, 300, filled(0xaa), filled(0xbb), 99);
  ByteBuffer msg;
  const std::string tag = "quarvelle.component.identity.v1";
  msg.insert(msg.end(), tag.begin(), tag.end());
  // In order: 7 in 8 bytes, kind tag 18 (0x12) in 4, the index id in 8, 1 in 4 and 300 (0x012c) in
  // 8. With the 31-byte tag, two digests and the fingerprint 99 (0x63) in 8 bytes, that makes 31 +
  // 32 + 64 + 8 = 135.
  const ByteBuffer fields = from_hex(
      "0700000000000000" "12000000" "0807060504030201" "01000000" "2c01000000000000");
  msg.insert(msg.end(), fields.begin(), fields.end());
  msg.insert(msg.end(), 32, 0xaa);
  msg.insert(msg.end(), 32, 0xbb);
  const ByteBuffer fp = from_hex("6300000000000000");
  msg.insert(msg.end(), fp.begin(), fp.end());
  ASSERT_EQ(msg.size(), 135u);
  EXPECT_EQ(id, sha256(msg));
  // Without a payload digest the field is 32 zero bytes.
  EXPECT_EQ(component_identity_digest(7, key, 1, 300, std::nullopt, filled(0xbb), 99),
            component_identity_digest(7, key, 1, 300, Digest32{}, filled(0xbb), 99));
}

TEST(ComponentDigestTest, FingerprintsAndDeclarations) {
  // Zeros in front and 0xff behind show two rules: a fingerprint comes from the first eight bytes
  // alone, and a zero there is replaced by 1, so 0 does not occur as a fingerprint.
  Digest32 zero_head = filled(0xff);
  std::fill(zero_head.begin(), zero_head.begin() + 8, 0);
  EXPECT_EQ(fingerprint_of(zero_head), 1u);
  Digest32 counting{};
  for (uint8_t i = 0; i < 8; ++i) counting[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(fingerprint_of(counting), 0x0807060504030201u);

  // Name length, name, the segment format version and the settings, all little-endian.
  ByteBuffer fields = from_hex("0b00000000000000");
  const std::string name = "flush.nodes";
  fields.insert(fields.end(), name.begin(), name.end());
  const ByteBuffer tail = from_hex("0a00000000000000" "0500000000000000");
  fields.insert(fields.end(), tail.begin(), tail.end());
  const std::array<uint64_t, 1> five = {5};
  EXPECT_EQ(semantic_fingerprint("flush.nodes", five),
            fingerprint_of(sha256_tagged("quarvelle.semantic_fingerprint.v1", fields)));

  SecondaryIndexDeclaration decl;
  decl.index_id = 3;
  decl.target = {SecondaryIndexTarget::Entity::EdgeProperty, 9, "age"};
  decl.kind = SecondaryIndexKind::Range;
  ByteBuffer dfields = from_hex("0300000000000000" "02" "09000000" "0300000000000000");
  dfields.insert(dfields.end(), {'a', 'g', 'e'});
  const ByteBuffer dtail = from_hex("02" "0000000000000000" "0100000000000000" "0200000000000000");
  dfields.insert(dfields.end(), dtail.begin(), dtail.end());
  const auto dep = std::get<ComponentDependency::DeclaredIndex>(
      secondary_index_declaration_digest(decl).value);
  EXPECT_EQ(dep.fingerprint,
            fingerprint_of(sha256_tagged("quarvelle.secondary_index_declaration.v1", dfields)));
  EXPECT_EQ(dep.index_id, 3u);
  // The state is not part of the digest: after the change to Failed the declaration still gives
  // the same dependency, so an index build that changes state does not by itself invalidate what
  // depends on the declaration.
  decl.state = SecondaryIndexState::Failed;
  EXPECT_EQ(secondary_index_declaration_digest(decl), (ComponentDependency{dep}));

  // Planner statistics follow the Ready declarations only.
  std::vector<SecondaryIndexDeclaration> declared = {decl};
  // With no Ready declaration the settings are just the count, 0. Once the one declaration is
  // Ready they become the count 1, its id 3 and its fingerprint.
  const std::array<uint64_t, 1> zero = {0};
  EXPECT_EQ(planner_stats_component_identity(declared),
            semantic_fingerprint("flush.planner_stats", zero));
  const auto before = declared_index_dependencies(filled(1), declared);
  // The one entry is the source group; the Failed declaration adds nothing.
  EXPECT_EQ(before.size(), 1u);
  declared[0].state = SecondaryIndexState::Ready;
  const std::array<uint64_t, 3> one = {1, 3, dep.fingerprint};
  EXPECT_EQ(planner_stats_component_identity(declared),
            semantic_fingerprint("flush.planner_stats", one));
  EXPECT_NE(dependency_digest(declared_index_dependencies(filled(1), declared)),
            dependency_digest(before));
}

TEST(ComponentDigestTest, SourceGroupsAndDataIdentity) {
  const std::array<Digest32, 2> members = {filled(1), filled(2)};
  // The group number is hashed plus one, so group 3 starts with the byte 4; the member ids follow
  // in the order given.
  ByteBuffer body = {4};
  body.insert(body.end(), 32, 1);
  body.insert(body.end(), 32, 2);
  EXPECT_EQ(source_group_digest(3, members),
            sha256_tagged("quarvelle.component.source_group.v1", body));

  // The first missing source component is the one named. With no records that is NodeRecords; with
  // node and edge records and metadata present, it is Tombstones.
  std::vector<ComponentRecord> records;
  EXPECT_EQ(manifest_message([&] { segment_data_id(1, 0, 0, records); }),
            "missing source component NodeRecords");
  records = {packed_record(K::NodeRecords, 1, 0, 0), packed_record(K::EdgeRecords, 2, 0, 0),
             packed_record(K::NodeMetadata, 3, 0, 0), packed_record(K::EdgeMetadata, 4, 0, 0)};
  EXPECT_EQ(manifest_message([&] { segment_data_id(1, 0, 0, records); }),
            "missing source component Tombstones");
  records.push_back(packed_record(K::Tombstones, 5, 0, 0));
  const SegmentDataIdentity id = segment_data_id(9, 2, 3, records);
  // Group 0 hashes the ids of the node records, the node metadata and the tombstones, in this
  // order. The seeds 1, 3 and 5 tell which record went where.
  const std::array<Digest32, 3> g0 = {filled(1), filled(3), filled(5)};
  EXPECT_EQ(id.groups[0], source_group_digest(0, g0));
  // Group 6 builds on the digest of group 0 rather than on the component ids below it. With these
  // five records its other two places are zero, and they still take part in the hash.
  const std::array<Digest32, 3> g6 = {id.groups[0], Digest32{}, Digest32{}};
  EXPECT_EQ(id.groups[6], source_group_digest(6, g6));
  ByteBuffer data = from_hex("0900000000000000" "0200000000000000" "0300000000000000");
  // Of the nine groups, 0, 1, 6 and 7 go into the data id. Three numbers of 8 bytes and four
  // digests of 32 give 24 + 128 = 152 bytes.
  for (size_t g : {0, 1, 6, 7}) data.insert(data.end(), id.groups[g].begin(), id.groups[g].end());
  ASSERT_EQ(data.size(), 152u);
  EXPECT_EQ(id.data_id, sha256_tagged("quarvelle.segment_data.v1", data));
}

TEST(ComponentDigestTest, ExpectedIdentities) {
  std::array<Digest32, 9> groups{};
  for (uint8_t g = 0; g < 9; ++g) groups[g] = filled(g);
  std::vector<SecondaryIndexDeclaration> declared(1);
  declared[0].index_id = 5;
  declared[0].target.entity = SecondaryIndexTarget::Entity::NodeProperty;
  std::vector<ComponentRecord> records;

  const auto key_index = expected_component_identity(ComponentKey::of(K::KeyIndex), groups,
                                                     declared, std::nullopt, records);
  EXPECT_EQ(key_index.build_fingerprint, semantic_fingerprint("flush.key_index"));
  EXPECT_EQ(key_index.dependencies,
            (std::vector<ComponentDependency>{{ComponentDependency::SourceGroup{0, groups[0]}}}));

  const auto eq = expected_component_identity(ComponentKey::of(K::NodePropertyEqualityIndex, 5),
                                              groups, declared, std::nullopt, records);
  // The index id is a setting of the fingerprint, so two indexes of the same kind get different
  // ones. The declaration with that id becomes the second dependency, after the source group.
  const std::array<uint64_t, 1> five = {5};
  EXPECT_EQ(eq.build_fingerprint, semantic_fingerprint("semantic.node_prop_eq.v2", five));
  ASSERT_EQ(eq.dependencies.size(), 2u);
  EXPECT_EQ(eq.dependencies[1], secondary_index_declaration_digest(declared[0]));

  // Index 5 is declared, but for node properties: the entity has to match as well as the id.
  const auto e = error_of([&] {
    expected_component_identity(ComponentKey::of(K::EdgePropertyEqualityIndex, 5), groups,
                                declared, std::nullopt, records);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EngineErrorKind::CorruptRecord);
  EXPECT_EQ(e->second,
            "component EdgePropertyEqualityIndex { index_id: 5 } has no matching secondary index "
            "declaration");
  // The record list is empty, and a blob's identity needs its metadata component, so this is an
  // error rather than a dependency silently left out.
  const auto blob = error_of([&] {
    expected_component_identity(ComponentKey::of(K::NodeDenseVectorBlob), groups, declared,
                                std::nullopt, records);
  });
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->second, "vector blob missing metadata component");

  const auto hnsw = expected_component_identity(ComponentKey::of(K::DenseHnswGraph), groups,
                                                declared, std::nullopt, records);
  // Without a dense vector config the dependency is still there, with a fingerprint under a name
  // of its own, so a config added later changes the identity.
  EXPECT_EQ(hnsw.dependencies[1], (ComponentDependency{ComponentDependency::DenseVectorConfigFingerprint{
                                      semantic_fingerprint("dense_vector_config.none")}}));
  DenseVectorConfig config;
  config.dimension = 4;
  config.metric = DenseVectorMetric::DotProduct;
  // The first setting is the dimension; the others come from the metric and from fields left at
  // their defaults, so a changed default shows here.
  const std::array<uint64_t, 4> settings = {4, 3, 16, 200};
  EXPECT_EQ(dense_vector_config_fingerprint(config),
            semantic_fingerprint("dense_vector_config", settings));
}

// --- wire records ---

TEST(ComponentWireTest, ExactBytes) {
  ByteBuffer out;
  // Seven elements (0x97): tag 1, a string of 12 bytes (0xac), 192 behind its prefix 0xcc, 10, and
  // then nil, 0 and 0 for the fields an external file does not use. They are written all the same,
  // because the array form goes by position.
  write_component_handle(out, component_handle_to_wire(ExternalFile{"segment.core", 192, 10}));
  EXPECT_EQ(to_hex(out), "9701ac" + to_hex(as_span("segment.core")) + "ccc00ac00000");

  out.clear();
  // Ten elements (0x9a), with 0xc0 for each one that is not set. Group 0 is written as 1, and the
  // digest is an array of 32 small integers behind dc0020, not a binary blob.
  write_component_dependency(
      out, dependency_to_wire({ComponentDependency::SourceGroup{0, filled(0x01)}}));
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(to_hex(out), "9a02c0c0c001" "dc0020" + ones + "c0c0c0c0");

  out.clear();
  // Bytes up to 0x7f take one byte and larger ones two, so an encoded digest has between 3 + 32 =
  // 35 and 3 + 64 = 67 bytes. Positions after a digest therefore hold just for small seeds such as
  // the ones used here.
  write_digest(out, filled(0x7f));
  EXPECT_EQ(out.size(), 35u);
  out.clear();
  write_digest(out, filled(0x80));
  EXPECT_EQ(out.size(), 67u);
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(0, 5)), "dc0020cc80");
  MsgpackReader r(out);
  EXPECT_EQ(deserialize_digest(r), filled(0x80));

  ComponentRecord rec = packed_record(K::NodeMetadata, 9, 0, 0);
  rec.dependencies.clear();
  rec.dependency_digest = dependency_digest({});
  rec.build_fingerprint = std::numeric_limits<uint64_t>::max();
  out.clear();
  write_component_record(out, component_record_to_wire(rec));
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(0, 4)), "9edc0020");
  // After the 35-byte id: kind tag 3, nil index id, version 1, generation 1, tags 1 0 2.
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(36, 7)), "03c001010100" "02");
  // The empty dependency list is 0x90, and the largest fingerprint takes the longest form, 0xcf
  // and eight bytes: ten bytes in all.
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(out.size() - 10)), "90cfffffffffffffffff");

  ComponentRecord eq = packed_record(K::NodePropertyEqualityIndex, 9, 0, 0, 300);
  out.clear();
  write_component_record(out, component_record_to_wire(eq));
  // Kind tag 17 is 0x11, and where the nil stood before there is now index id 300, as 0xcd and
  // 0x012c.
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(36, 4)), "11cd012c");
}

std::string decode_record_error(const ByteBuffer& bytes) {
  // Reads a bare record outside a manifest, so the reader's own MsgpackError arrives here
  // unconverted. An empty result means that the record decoded.
  try {
    MsgpackReader r(bytes);
    deserialize_component_record(r);
  } catch (const MsgpackError& e) {
    return e.what();
  }
  return "";
}

// A record as an array, with field `at` replaced by the raw bytes `value`.
ByteBuffer record_with_field(size_t at, const ByteBuffer& value, size_t fields = 14) {
  const auto wire = component_record_to_wire(packed_record(K::NodeRecords, 1, 0, 4));
  // The parts stand in the order of the array form, and the cases address them by that position: 9
  // is payload_len, 12 the dependencies. Index id and payload digest are written as nil.
  std::vector<ByteBuffer> parts(14);
  write_digest(parts[0], wire.component_id);
  msgpack::write_uint(parts[1], wire.kind_tag);
  msgpack::write_nil(parts[2]);
  msgpack::write_uint(parts[3], wire.logical_format_version);
  msgpack::write_uint(parts[4], wire.created_generation);
  msgpack::write_uint(parts[5], wire.requirement_tag);
  msgpack::write_uint(parts[6], wire.fallback_tag);
  msgpack::write_uint(parts[7], wire.trust_class_tag);
  write_component_handle(parts[8], wire.handle);
  msgpack::write_uint(parts[9], wire.payload_len);
  msgpack::write_nil(parts[10]);
  write_digest(parts[11], wire.dependency_digest);
  write_component_dependencies(parts[12], wire.dependencies);
  msgpack::write_uint(parts[13], wire.build_fingerprint);
  // A position of 14 or more replaces nothing; the cases that just change the field count pass 99.
  if (at < 14) parts[at] = value;
  ByteBuffer out;
  // The header claims as many elements as follow: 13 leaves out the last part and 15 adds a nil,
  // so the count is wrong but the bytes are not cut short.
  msgpack::write_array_header(out, static_cast<uint32_t>(fields));
  for (size_t i = 0; i < std::min<size_t>(fields, 14); ++i) out.insert(out.end(), parts[i].begin(), parts[i].end());
  for (size_t i = 14; i < fields; ++i) msgpack::write_nil(out);
  return out;
}

TEST(ComponentWireTest, DecoderErrors) {
  struct Case {
    ByteBuffer bytes;
    std::string message;
  };
  // Header and contents agree in these arrays, so the length alone is wrong in the first two.
  // digest_big has 32 elements, but its first is 256 (0xcd 0x0100), one more than a byte holds.
  ByteBuffer digest31 = from_hex("dc001f");
  digest31.insert(digest31.end(), 31, 0x01);
  ByteBuffer digest33 = from_hex("dc0021");
  digest33.insert(digest33.end(), 33, 0x01);
  ByteBuffer digest_big = from_hex("dc0020cd0100");
  digest_big.insert(digest_big.end(), 31, 0x01);
  // The texts are compared in full. Too few elements are reported with the count found and the
  // type's name, too many with just the count expected, so the two cases stay distinguishable.
  const std::vector<Case> cases = {
      {record_with_field(99, {}, 13),
       "invalid length 13, expected struct SegmentComponentRecordWireV1 with 14 elements"},
      {record_with_field(99, {}, 15), "array had incorrect length, expected 14"},
      {record_with_field(5, from_hex("cd0100")), "invalid value: integer `256`, expected u8"},
      {record_with_field(1, from_hex("cf0000000100000000")),
       "invalid value: integer `4294967296`, expected u32"},
      {record_with_field(9, from_hex("ff")), "invalid value: integer `-1`, expected u64"},
      {record_with_field(9, from_hex("c0")), "invalid type: unit value, expected u64"},
      {record_with_field(9, from_hex("c3")), "invalid type: boolean `true`, expected u64"},
      {record_with_field(9, from_hex("a161")), "wrong msgpack marker FixStr(1)"},
      {record_with_field(9, from_hex("90")), "wrong msgpack marker FixArray(0)"},
      {record_with_field(0, digest31), "invalid length 31, expected an array of length 32"},
      {record_with_field(0, digest33), "array had incorrect length, expected 32"},
      {record_with_field(0, digest_big), "invalid value: integer `256`, expected u8"},
      {record_with_field(0, from_hex("05")), "invalid type: integer `5`, expected an array of length 32"},
      {record_with_field(12, from_hex("c0")), "invalid type: unit value, expected a sequence"},
      {record_with_field(8, from_hex("9601c00000c000")),
       "invalid length 6, expected struct ComponentHandleWireV1 with 7 elements"},
      {record_with_field(12, from_hex("9199" "01c0c0c0c0c0c0c0c0")),
       "invalid length 9, expected struct ComponentDependencyWireV1 with 10 elements"},
      {from_hex("c0"), "invalid type: unit value, expected struct SegmentComponentRecordWireV1"},
      {from_hex("a3616263"),
       "invalid type: string \"abc\", expected struct SegmentComponentRecordWireV1"},
      {from_hex("81c001"), "invalid type: unit value, expected field identifier"},
      {from_hex("81ff01"), "invalid type: integer `-1`, expected field identifier"},
      {from_hex("9e"), "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_record_error(c.bytes), c.message) << to_hex(c.bytes);

  // A signed form holding a fitting value is read like the unsigned one.
  const ByteBuffer signed_generation = record_with_field(4, from_hex("d005"));
  MsgpackReader r(signed_generation);
  EXPECT_EQ(deserialize_component_record(r).created_generation, 5u);
}

// The record as a map with the given field names and pre-encoded values.
ByteBuffer record_map(const std::vector<std::pair<std::string, ByteBuffer>>& entries) {
  // Writes names and values as given, with no check for order, repeats or unknown names, so tests
  // can build maps that the encoder would not.
  ByteBuffer out;
  msgpack::write_map_header(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    msgpack::write_str(out, k);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(ComponentWireTest, MapForms) {
  const auto wire = component_record_to_wire(packed_record(K::NodeRecords, 1, 0, 4));
  auto enc = [](auto&& f) {
    ByteBuffer b;
    f(b);
    return b;
  };
  auto u = [&](uint64_t v) { return enc([&](ByteBuffer& b) { msgpack::write_uint(b, v); }); };
  // Nearly the reverse of the array's order, with an unknown name whose value, an array of two,
  // must be skipped whole. index_id and payload_digest are left out, since optional fields may be
  // absent; build_fingerprint may not, as the next check shows.
  std::vector<std::pair<std::string, ByteBuffer>> entries = {
      {"build_fingerprint", u(wire.build_fingerprint)},
      {"dependencies", enc([&](ByteBuffer& b) { write_component_dependencies(b, wire.dependencies); })},
      {"unrelated", from_hex("92c0c0")},
      {"dependency_digest", enc([&](ByteBuffer& b) { write_digest(b, wire.dependency_digest); })},
      {"payload_len", u(wire.payload_len)},
      {"handle", enc([&](ByteBuffer& b) { write_component_handle(b, wire.handle); })},
      {"trust_class_tag", u(wire.trust_class_tag)},
      {"fallback_tag", u(wire.fallback_tag)},
      {"requirement_tag", u(wire.requirement_tag)},
      {"created_generation", u(wire.created_generation)},
      {"logical_format_version", u(wire.logical_format_version)},
      {"kind_tag", u(wire.kind_tag)},
      {"component_id", enc([&](ByteBuffer& b) { write_digest(b, wire.component_id); })},
  };
  const ByteBuffer as_map = record_map(entries);
  MsgpackReader r(as_map);
  auto expected = wire;
  expected.payload_digest.reset();
  EXPECT_EQ(deserialize_component_record(r), expected);

  auto missing = entries;
  missing.erase(missing.begin());
  EXPECT_EQ(decode_record_error(record_map(missing)), "missing field `build_fingerprint`");
  auto twice = entries;
  // A repeated name is refused, so the result cannot depend on which of the two values counts.
  twice.push_back({"kind_tag", u(1)});
  EXPECT_EQ(decode_record_error(record_map(twice)), "duplicate field `kind_tag`");

  // A map of one entry: 0x81, a 14-byte string (0xae) that spells dependency_tag, and the value 4.
  // The other nine fields are absent and keep their defaults.
  const ByteBuffer dep_map = from_hex("81ae646570656e64656e63795f74616704");
  MsgpackReader dep(dep_map);
  ComponentDependencyWireV1 only_tag;
  only_tag.dependency_tag = 4;
  EXPECT_EQ(deserialize_component_dependency(dep), only_tag);
}

// --- the manifest file ---

TEST(SegmentManifestTest, EncodesAndDecodesExactly) {
  const SegmentComponentManifest m = sample_manifest();
  const ByteBuffer file = encode_segment_manifest_file(m);
  // Magic, envelope version 1 and format version 10 are spelled out, and the 8 bytes of payload
  // length come from wrap_envelope. The payload begins at 28 with 0x9a, an array of ten.
  EXPECT_EQ(to_hex(ByteSpan(file).subspan(0, 24)),
            "5156534944303100" "01000000" "0a000000" +
                to_hex(ByteSpan(wrap_envelope(payload_of(m))).subspan(16, 8)));
  EXPECT_EQ(to_hex(ByteSpan(file).subspan(28, 3)), "9a010a");
  EXPECT_EQ(file, wrap_envelope(payload_of(m)));
  EXPECT_EQ(decode_segment_component_manifest(file), m);
  // Negative times take the signed forms.
  EXPECT_NE(to_hex(payload_of(m)).find("d1ec78"), std::string::npos);
}

TEST(SegmentManifestTest, EnvelopeErrorsInOrder) {
  const ByteBuffer good = encode_segment_manifest_file(sample_manifest());
  auto with = [&](size_t at, uint8_t value) {
    ByteBuffer b = good;
    b[at] = value;
    return b;
  };
  auto header_claiming = [](uint64_t n) {
    ByteBuffer b = wrap_envelope({});
    // Overwrites the length field at bytes 16 to 23 while the payload stays empty, so a huge claim
    // needs no huge buffer.
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  };
  ByteBuffer cut = good;
  // 28 bytes of envelope leave 12 of payload, the "actual=12" expected below.
  cut.resize(40);
  struct Case {
    ByteBuffer bytes;
    std::string message;
  };
  // Follows the order of the checks. 27 bytes are one short of an envelope. 16777216 (2^24) is the
  // cap itself and still allowed, so that claim gets as far as the length comparison, while one
  // more is refused first. Byte 40 lies in the payload and byte 25 in the stored checksum, so
  // either side of that comparison can be the damaged one.
  const std::vector<Case> cases = {
      {ByteBuffer(27, 0), "segment component manifest is shorter than envelope"},
      {with(6, '2'), "segment component manifest has bad magic"},
      {with(8, 2), "unsupported segment component manifest envelope version 2"},
      {header_claiming(16777217), "segment component manifest exceeds hard cap"},
      {header_claiming(16777216),
       "segment component manifest payload length mismatch: header=16777216, actual=0"},
      {cut, fmt::format("segment component manifest payload length mismatch: header={}, actual=12",
                        good.size() - 28)},
      {with(40, good[40] ^ 0x01), "segment component manifest payload crc mismatch"},
      {with(25, good[25] ^ 0x10), "segment component manifest payload crc mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_message([&] { decode_segment_component_manifest(c.bytes); }), c.message);
  }
  // Here the envelope is consistent, so an empty payload passes its checks and fails in the
  // msgpack reader, as another kind of error.
  EXPECT_EQ(serialization_message([] { decode_segment_component_manifest(wrap_envelope({})); }),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(SegmentManifestTest, RootShapes) {
  const SegmentComponentManifest m = sample_manifest();
  const auto wire = segment_component_manifest_to_wire(m);
  std::vector<std::pair<std::string, ByteBuffer>> fields;
  auto enc = [](auto&& f) {
    ByteBuffer b;
    f(b);
    return b;
  };
  auto u = [&](uint64_t v) { return enc([&](ByteBuffer& b) { msgpack::write_uint(b, v); }); };
  // Must stay in the order of the array form: array_of writes these values by position, and the
  // generation is erased by its position, 3.
  fields = {
      {"format_version", u(wire.format_version)},
      {"segment_format_version", u(wire.segment_format_version)},
      {"segment_id", u(wire.segment_id)},
      {"generation", u(wire.generation)},
      {"built_at_ms", enc([&](ByteBuffer& b) { msgpack::write_int(b, wire.built_at_ms); })},
      {"build_kind_tag", u(wire.build_kind_tag)},
      {"segment_data_id", enc([&](ByteBuffer& b) { write_digest(b, wire.segment_data_id); })},
      {"node_count", u(wire.node_count)},
      {"edge_count", u(wire.edge_count)},
      {"components", enc([&](ByteBuffer& b) { write_component_records(b, wire.components); })},
  };
  // Any key order, with an extra key, reads as the array form does.
  auto shuffled = fields;
  // After the reversal components comes first, ahead of both versions; the rotation by four then
  // puts it behind them. Both orders must decode alike, so the decoder cannot rely on having seen
  // other fields already.
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.insert(shuffled.begin() + 3, {"comment", from_hex("a26869")});
  EXPECT_EQ(decode_segment_component_manifest(wrap_envelope(record_map(shuffled))), m);
  std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
  EXPECT_EQ(decode_segment_component_manifest(wrap_envelope(record_map(shuffled))), m);

  auto no_generation = fields;
  no_generation.erase(no_generation.begin() + 3);
  EXPECT_EQ(serialization_message([&] {
              decode_segment_component_manifest(wrap_envelope(record_map(no_generation)));
            }),
            "missing field `generation`");

  auto array_of = [&](size_t n) {
    ByteBuffer b;
    msgpack::write_array_header(b, static_cast<uint32_t>(n));
    for (size_t i = 0; i < std::min<size_t>(n, 10); ++i) b.insert(b.end(), fields[i].second.begin(), fields[i].second.end());
    for (size_t i = 10; i < n; ++i) msgpack::write_nil(b);
    return wrap_envelope(b);
  };
  EXPECT_EQ(serialization_message([&] { decode_segment_component_manifest(array_of(9)); }),
            "invalid length 9, expected struct SegmentComponentManifestWireV1 with 10 elements");
  EXPECT_EQ(serialization_message([&] { decode_segment_component_manifest(array_of(11)); }),
            "array had incorrect length, expected 10");
  EXPECT_EQ(serialization_message([] { decode_segment_component_manifest(wrap_envelope(from_hex("c3"))); }),
            "invalid type: boolean `true`, expected struct SegmentComponentManifestWireV1");

  // Bytes after the root are not examined.
  ByteBuffer trailing = payload_of(m);
  // The envelope's length and checksum cover these bytes too, so they cause no envelope error.
  // 0xc1 is not a valid msgpack marker and would fail if it were read.
  trailing.insert(trailing.end(), {0xc1, 0xff, 0x00});
  EXPECT_EQ(decode_segment_component_manifest(wrap_envelope(trailing)), m);

  // Nesting beyond the decoder's budget.
  ByteBuffer deep_map;
  // Builds 1100 maps of one entry, each the value of the unknown key "x" in the one around it.
  // Skipping a value means walking into it, so the depth has to be limited; the limit is reached
  // before the missing innermost value is noticed.
  for (int i = 0; i < 1100; ++i) deep_map.insert(deep_map.end(), {0x81, 0xa1, 'x'});
  EXPECT_EQ(serialization_message([&] { decode_segment_component_manifest(wrap_envelope(deep_map)); }),
            "depth limit exceeded");
}

TEST(SegmentManifestTest, BuildKindsAndFormatVersions) {
  SegmentComponentManifest m = sample_manifest();
  // Sets the tag on the wire form, which also takes tags that stand for no build kind, such as 0
  // and 5.
  auto with_tag = [&](uint8_t tag) {
    auto wire = segment_component_manifest_to_wire(m);
    wire.build_kind_tag = tag;
    ByteBuffer p;
    serialize_segment_component_manifest(p, wire);
    return wrap_envelope(p);
  };
  for (uint8_t tag : {0, 5}) {
    EXPECT_EQ(manifest_message([&] { decode_segment_component_manifest(with_tag(tag)); }),
              fmt::format("unknown component manifest build kind tag {}", tag));
  }
  const auto reserved = decode_segment_component_manifest(with_tag(4));
  EXPECT_EQ(reserved.build_kind, ComponentManifestBuildKind::Reserved);
  // Tag 4 is kept as Reserved when read, but a refresh writes its own build kind, tag 3, and
  // raises the generation from 3 to 4.
  const auto refreshed = component_refresh_manifest(reserved, reserved.components);
  EXPECT_EQ(segment_component_manifest_to_wire(refreshed).build_kind_tag, 3);
  EXPECT_EQ(refreshed.generation, 4u);
  auto at_max = reserved;
  at_max.generation = std::numeric_limits<uint64_t>::max();
  // At the largest generation the increment stays put; wrapping to 0 would make the newest
  // manifest look like the oldest.
  EXPECT_EQ(component_refresh_manifest(at_max, {}).generation, std::numeric_limits<uint64_t>::max());

  // The envelope's segment format version wins over the payload's.
  m.segment_format_version = 9;
  // 9 in the payload against 10 in the envelope reads as 10. With 9 in both it reads as 9, so the
  // result is not just a fixed number.
  const auto read = decode_segment_component_manifest(wrap_envelope(payload_of(m), 10));
  EXPECT_EQ(read.segment_format_version, 10u);
  EXPECT_EQ(decode_segment_component_manifest(wrap_envelope(payload_of(m), 9)).segment_format_version,
            9u);
}

SegmentComponentRecordWireV1 unknown_wire(uint32_t tag, uint8_t seed) {
  // A valid optional record whose kind tag is then replaced. The new handle has the same length 8,
  // since validation compares the lengths of unknown records as well. Two such records in one
  // manifest need different seeds.
  auto w = component_record_to_wire(packed_record(K::DegreeDelta, seed, 0, 8));
  w.kind_tag = tag;
  w.handle = component_handle_to_wire(ExternalFile{"future.dat", 192, 8});
  return w;
}

TEST(SegmentManifestTest, UnknownOptionalRecordsSurviveARewrite) {
  TempDir dir;
  SegmentComponentManifest m = sample_manifest();
  auto wire = segment_component_manifest_to_wire(m);
  // Stands in front of the known records, so the decoder has to read on after it. On writing,
  // unknown records go behind the known ones, which makes it back() at the end.
  wire.components.insert(wire.components.begin(), unknown_wire(200, 50));
  ByteBuffer p;
  serialize_segment_component_manifest(p, wire);
  const auto read = decode_segment_component_manifest(wrap_envelope(p));
  ASSERT_EQ(read.unknown_components.size(), 1u);
  EXPECT_EQ(read.unknown_components[0], unknown_wire(200, 50));
  EXPECT_EQ(read.components, m.components);

  // The refresh is handed just the known records and has to carry the unknown ones over from the
  // manifest it is based on; otherwise a rewrite would lose them.
  write_segment_manifest(dir.path(), component_refresh_manifest(read, read.components));
  const auto again = segment_manifest_path(dir.path());
  EXPECT_EQ(again.unknown_components, read.unknown_components);
  const auto rewritten = segment_component_manifest_to_wire(again);
  EXPECT_EQ(rewritten.components.back(), unknown_wire(200, 50));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "segment_manifest.tmp"));

  // Marked as required (tag 1 with fallback tag 0), the same record fails the whole manifest: an
  // unknown kind can be passed over when it is optional, not when it is required.
  wire.components[0].requirement_tag = 1;
  wire.components[0].fallback_tag = 0;
  p.clear();
  serialize_segment_component_manifest(p, wire);
  EXPECT_EQ(manifest_message([&] { decode_segment_component_manifest(wrap_envelope(p)); }),
            "unknown required component kind tag 200");
}

TEST(SegmentManifestTest, ConversionErrors) {
  struct Case {
    // Edits a fresh wire form each time. Records 0, 1 and 2 are the packed node records, the
    // external equality index and the optional planner statistics, so each edit picks a record its
    // rule applies to.
    std::function<void(SegmentComponentManifestWireV1&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& w) { w.components[0].trust_class_tag = 9; }, "unknown component trust class tag 9"},
      {[](auto& w) { w.components[0].trust_class_tag = 0; }, "unknown component trust class tag 0"},
      {[](auto& w) { w.components[0].index_id = 0; }, "component kind tag 1 does not accept index_id"},
      {[](auto& w) { w.components[1].index_id.reset(); }, "component kind tag 17 requires index_id"},
      {[](auto& w) { w.components[0].requirement_tag = 3; }, "unknown component requirement tag 3"},
      {[](auto& w) { w.components[0].fallback_tag = 3; }, "required component must use empty fallback tag"},
      {[](auto& w) { w.components[2].fallback_tag = 8; }, "unknown component fallback tag 8"},
      {[](auto& w) { w.components[0].handle.handle_tag = 3; }, "unknown component handle tag 3"},
      {[](auto& w) { w.components[0].handle.container_component_id.reset(); },
       "packed component handle missing container id"},
      {[](auto& w) { w.components[1].handle.relative_path.reset(); },
       "external component handle missing relative_path"},
      {[](auto& w) { w.components[1].handle.relative_path = "../x.dat"; },
       "component relative path must be normalized"},
      {[](auto& w) { w.components[1].dependencies[0].group_tag = 10; }, "unknown source group tag 10"},
  };
  for (const auto& c : cases) {
    auto wire = segment_component_manifest_to_wire(sample_manifest());
    c.edit(wire);
    EXPECT_EQ(manifest_message([&] { segment_component_manifest_from_wire(wire); }), c.message);
  }
  // A packed handle's path and an external handle's container id are dropped.
  auto wire = segment_component_manifest_to_wire(sample_manifest());
  // Conversion keeps the fields that the handle's own tag calls for, so the result equals the
  // untouched sample instead of being an error.
  wire.components[0].handle.relative_path = "ignored.dat";
  wire.components[1].handle.container_component_id = filled(1);
  EXPECT_EQ(segment_component_manifest_from_wire(wire).components, sample_manifest().components);
}

TEST(SegmentManifestTest, ValidationInOrder) {
  struct Case {
    std::function<void(SegmentComponentManifest&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& m) {
         // Breaks two rules at once; the version is the one reported, so it is checked before the
         // records.
         m.format_version = 2;
         m.components.push_back(m.components[0]);
       },
       "unsupported segment component manifest payload version 2"},
      {[](auto& m) { m.components.push_back(packed_record(K::KeyIndex, 1, 0, 0)); }, "duplicate component id"},
      {[](auto& m) { m.components.push_back(packed_record(K::NodeRecords, 9, 0, 0)); },
       "duplicate known component kind"},
      {[](auto& m) {
         // Same kind and same index id, 5, as record 1. With id 4 such a record is accepted
         // further down.
         m.components.push_back(external_record(K::NodePropertyEqualityIndex, 9, "b.dat", 1, 5));
       },
       "duplicate known component kind"},
      {[](auto& m) { std::get<ExternalFile>(m.components[2].handle).relative_path = "a\\b.dat"; },
       "component relative path must not contain backslashes"},
      {[](auto& m) {
         m.components[2].payload_len = 120;
         std::get<ExternalFile>(m.components[2].handle).payload_len = 100;
       },
       "component payload length mismatch: record=120, handle=100"},
      {[](auto& m) { m.components[1].dependencies.pop_back(); },
       "component dependency digest does not match dependency list"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         // Component ids must be unique across known and unknown records together, not just within
         // each list.
         w.component_id = m.components[0].component_id;
         m.unknown_components.push_back(w);
       },
       "duplicate component id"},
      {[](auto& m) { m.unknown_components.push_back(unknown_wire(7, 60)); },
       "unknown optional component record uses a known kind tag"},
      {[](auto& m) {
         auto w = unknown_wire(7, 60);
         // Tag 7 belongs to a known kind that takes no index id, so the unwanted id is reported
         // before the known kind is.
         w.index_id = 1;
         m.unknown_components.push_back(w);
       },
       "component kind tag 7 does not accept index_id"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         w.requirement_tag = 1;
         w.fallback_tag = 0;
         m.unknown_components.push_back(w);
       },
       "unknown component record must be optional"},
      {[](auto& m) {
         m.unknown_components.push_back(unknown_wire(90, 60));
         // The component ids differ, but tag and absent index id are the same, and that pair must
         // be unique among the unknown records.
         m.unknown_components.push_back(unknown_wire(90, 61));
       },
       "duplicate unknown optional component kind"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         w.handle.handle_tag = 0;
         m.unknown_components.push_back(w);
       },
       "unknown component handle tag 0"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         w.payload_len = 9;
         m.unknown_components.push_back(w);
       },
       "component payload length mismatch: record=9, handle=8"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         w.dependencies.push_back(w.dependencies[0]);
         // Changed to another valid group, so the entry is acceptable and just the stored digest
         // no longer fits the list.
         w.dependencies[1].group_tag = 2;
         m.unknown_components.push_back(w);
       },
       "unknown component dependency digest does not match dependency list"},
      {[](auto& m) {
         auto w = unknown_wire(90, 60);
         // The stored digest no longer fits here either, but an entry with tag 9 cannot be hashed
         // at all, so that error comes first.
         w.dependencies[0].dependency_tag = 9;
         m.unknown_components.push_back(w);
       },
       "unknown dependency tag 9"},
  };
  for (const auto& c : cases) {
    SegmentComponentManifest m = sample_manifest();
    c.edit(m);
    EXPECT_EQ(manifest_message([&] { validate_segment_component_manifest(m); }), c.message);
  }

  // What passes: distinct index ids, unknown kinds that differ by index id, any trust tag of an
  // unknown record, tag 0 with an index id, and no records at all.
  SegmentComponentManifest ok = sample_manifest();
  ok.components.push_back(external_record(K::NodePropertyEqualityIndex, 9, "c.dat", 1, 4));
  auto a = unknown_wire(90, 60);
  auto b = unknown_wire(90, 61);
  b.index_id = 1;
  b.trust_class_tag = 200;
  auto zero = unknown_wire(0, 62);
  zero.index_id = 3;
  zero.trust_class_tag = 0;
  ok.unknown_components = {a, b, zero};
  EXPECT_NO_THROW(validate_segment_component_manifest(ok));
  EXPECT_NO_THROW(validate_segment_component_manifest(SegmentComponentManifest{}));
}

TEST(SegmentManifestTest, FailedValidationWritesNothing) {
  TempDir dir;
  write_segment_manifest(dir.path(), sample_manifest());
  const std::string before = read_whole_file(dir.path() / "segment_manifest.dat", 1 << 20);
  // A leftover from an earlier write. It must survive the refused one, which shows that validation
  // runs before the temporary file is opened.
  write_file_synced(dir.path() / "segment_manifest.tmp", "stale");
  SegmentComponentManifest bad = sample_manifest();
  bad.format_version = 2;
  EXPECT_EQ(manifest_message([&] { write_segment_manifest(dir.path(), bad); }),
            "unsupported segment component manifest payload version 2");
  EXPECT_EQ(read_whole_file(dir.path() / "segment_manifest.dat", 1 << 20), before);
  EXPECT_EQ(read_whole_file(dir.path() / "segment_manifest.tmp", 1 << 20), "stale");
  // A later good write truncates and replaces the stale temporary.
  write_segment_manifest(dir.path(), sample_manifest());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "segment_manifest.tmp"));
  EXPECT_EQ(segment_manifest_path(dir.path()), sample_manifest());

  const auto missing = error_of([&] { segment_manifest_path(dir.path() / "nowhere"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, EngineErrorKind::IoError);

  // A file far beyond the cap is judged by its envelope.
  std::filesystem::create_directories(dir.path() / "big");
  {
    ByteBuffer header = wrap_envelope({});
    // The length field starts at byte 16, lowest byte first, so a 2 in byte 19 stands for 2 x 2^24
    // = 33554432.
    header[18] = 0x00;
    header[19] = 0x02;  // claims 32 MiB
    std::ofstream out(dir.path() / "big" / "segment_manifest.dat", std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    // One byte at 17 MiB makes the file longer than the 16 MiB cap without filling the gap by
    // hand. The claimed and the real length disagree as well, yet the cap is what gets reported.
    out.seekp(17 * 1024 * 1024);
    out.put(0);
  }
  EXPECT_EQ(manifest_message([&] { segment_manifest_path(dir.path() / "big"); }),
            "segment component manifest exceeds hard cap");
}


// --- buffered component files ---

// A file of a hundred megabytes is synced ahead a few times while it is written; the bytes,
// the header at the front and the file's length stay exactly what was handed over, whether the
// file is moved while a sync ahead runs and whichever way its end is synced.
class BufferedComponentFileSyncTest : public ::testing::TestWithParam<bool> {};

TEST_P(BufferedComponentFileSyncTest, LargeFileKeepsEveryByte) {
  const bool sync_at_end = GetParam();
  TempDir dir;
  const std::filesystem::path path = dir.path() / "large.dat";
  constexpr size_t kTotal = size_t{100} << 20;
  // Computes each byte from its position, so the check needs no copy of the 100 MiB. A plain
  // counter would repeat after 256 bytes and hide blocks shifted by that much; this pattern
  // repeats after 2^21 bytes.
  const auto byte_at = [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
  ByteBuffer chunk;
  BufferedComponentFile file = BufferedComponentFile::create(path, SegmentDurability::Synced);
  size_t written = 0;
  bool moved = false;
  std::mt19937 rng(7);
  // The write sizes come from a generator with a fixed seed, so they are the same in each run. The
  // last one is cut to what is left, and written ends exactly at kTotal.
  while (written < kTotal) {
    // Small writes go through the buffer, large ones straight to the file.
    const size_t n = std::min(kTotal - written, rng() % 2 == 0 ? size_t{1000} : size_t{3} << 20);
    chunk.resize(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = byte_at(written + i);
    file.write(chunk);
    written += n;
    // Moves the file once, past 40 MiB: out through the move constructor and back through move
    // assignment, so both have to take along whatever is still buffered.
    if (!moved && written > (size_t{40} << 20)) {
      BufferedComponentFile other = std::move(file);
      file = std::move(other);
      moved = true;
    }
  }
  // The header is handed over last but belongs in front of the payload, so its place must have
  // been kept free since the first write. Its bytes count up from 1, which makes a shifted header
  // visible.
  IdentityHeaderBytes header{};
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i + 1);
  file.finish_with_header(header, sync_at_end);
  file.close();

  ASSERT_EQ(std::filesystem::file_size(path), kIdentityHeaderSize + kTotal);
  std::ifstream in(path, std::ios::binary);
  ByteBuffer got(kIdentityHeaderSize);
  in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), header.begin()));
  // 100 MiB divides evenly into blocks of 1 MiB, so each read must be full, and a short one means
  // missing bytes.
  got.resize(size_t{1} << 20);
  // kTotal stands for "none found", since valid positions end at kTotal - 1. The first wrong byte
  // ends both loops and its position is what a failure prints, instead of one message for each
  // byte.
  size_t first_wrong = kTotal;
  for (size_t at = 0; at < kTotal && first_wrong == kTotal; at += got.size()) {
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(got.size()));
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != byte_at(at + i)) {
        first_wrong = at + i;
        break;
      }
    }
  }
  EXPECT_EQ(first_wrong, kTotal);
}

INSTANTIATE_TEST_SUITE_P(SyncAtEnd, BufferedComponentFileSyncTest, ::testing::Bool());

}  // namespace
}  // namespace quarvelle
