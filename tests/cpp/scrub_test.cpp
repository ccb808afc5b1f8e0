// The integrity scrub over a flushed segment: a clean segment counts every component, and each
// kind of damage, on disk or in the decoded component manifest, gives its findings in the fixed
// order with the fixed texts; the report follows the manifest's order and counts failed
// components once each.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "scrub/component_verify.h"
#include "scrub/node_semantics.h"
#include "scrub/scrub.h"
#include "segment/component_manifest.h"
#include "segment/segment_writer.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the finding type. Inside the unnamed namespace below, the lookup would miss it and a failed
// comparison would fall back to the default printing.
void PrintTo(const ComponentScrubFinding& f, std::ostream* os) {
  *os << "(" << f.component_kind << ", " << scrub_finding_kind_name(f.finding_type) << ", "
      << f.detail << ")";
}

namespace {

using test_support::TempDir;
using K = ScrubFindingKind;

// The whole record is derived from the id, so expected texts can be worked out by hand. Ids
// divisible by 3 carry labels 2 and 5, the others 5 alone. For ids 1 to 20 that gives six nodes
// with two labels and 20 + 6 = 26 pairs of label and key, the entry count in the key index case.
NodeRecord node(uint64_t id) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(id % 3 == 0 ? std::vector<uint32_t>{2, 5}
                                                             : std::vector<uint32_t>{5});
  // Keys sort as text, not as numbers: among the nodes with label 2 the order is k12, k15, k18,
  // k3, k6, k9, so node 12 heads the key index.
  n.key = "k" + std::to_string(id);
  n.created_at = 99;
  n.updated_at = 100 + static_cast<int64_t>(id);
  n.weight = 0.5f * static_cast<float>(id);
  n.props.insert_or_assign("n", PropValue::integer(static_cast<int64_t>(id)));
  // The text ends in a digit, and flipping a digit's lowest bit gives another digit ('0' becomes
  // '1'), so the record still decodes. The payload flip cases rely on this.
  n.props.insert_or_assign("s", PropValue::string("v" + std::to_string(id)));
  return n;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = 1;
  e.created_at = 10;
  e.updated_at = 11;
  e.valid_to = kOpenValidTo;
  return e;
}

// A flushed segment 9 of nodes 1..20 and a few edges, with a degree sidecar beside
// "segment.core"; the manifest copy knows node labels 2 and 5.
struct Fixture {
  TempDir tmp;
  std::filesystem::path dir;
  SegmentInfo info;
  ManifestState manifest = fresh_manifest_state();

  // Runs the flush path end to end: records go into a memtable, the live ones are collected, and
  // the builder writes the segment below tmp. The id is a parameter so that two fixtures can stand
  // in one manifest, as 9 and 11 do in the database test.
  explicit Fixture(uint64_t segment_id = 9) {
    auto m = new_memtable();
    uint64_t seq = 0;
    // Sequence numbers run on across both loops: nodes take 1 to 20, edges 21 to 26. Edge i joins
    // node i to i + 1, so both ends are among the written nodes.
    for (uint64_t id = 1; id <= 20; ++id) memtable_apply_op(*m, node(id), ++seq);
    for (uint64_t id = 1; id <= 6; ++id) memtable_apply_op(*m, edge(id, id, id + 1), ++seq);
    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    in.segment_id = segment_id;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    // One delta entry is enough to get a degree_delta.dat. Cases that damage an external file use
    // it, since it can be changed or removed while segment.core stays intact.
    in.degree_deltas = std::vector<DegreeDeltaEntry>{degree_delta_entry(1, {1, 0, 1.0, 0, 0, 0, 0})};
    const FlushedSegmentDirectory built = build_flush_segment_directory(tmp.path(), std::move(in));
    dir = built.dir;
    // These fields are copied from the build's results, so an undamaged fixture agrees with its
    // segment. Raising edge_count by one, as the root check case does, is already a finding.
    info.id = segment_id;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
    manifest.node_label_tokens = {{"A", 2}, {"B", 5}};
    manifest.segments = {info};
  }

  // Reads the component manifest from disk anew on each call and returns it decoded, whatever the
  // callee's name suggests. The caller can edit its copy without changing the file.
  SegmentComponentManifest decoded() const { return segment_manifest_path(dir); }
};

// Returns a reference into the manifest's own vector, so edits reach the manifest under test;
// adding records afterwards may invalidate it. A missing kind throws, which fails the test.
ComponentRecord& record_of(SegmentComponentManifest& m, ComponentKind kind) {
  for (ComponentRecord& r : m.components) {
    if (r.kind == kind) return r;
  }
  throw std::runtime_error("no record");
}

// Changes one byte in place and keeps the file's length. The position counts from the start of the
// file, identity header included, and the callback gets the old byte, so it can flip bits or set a
// fixed value.
void patch(const std::filesystem::path& path, uint64_t at, std::function<uint8_t(uint8_t)> change) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(static_cast<std::streamoff>(at));
  char c;
  io.read(&c, 1);
  // The read moved the position past the byte, so it is set back; a file stream also needs a seek
  // when it turns from reading to writing.
  io.seekp(static_cast<std::streamoff>(at));
  c = static_cast<char>(change(static_cast<uint8_t>(c)));
  io.write(&c, 1);
}

// A finding with a detail that must equal `detail`, or start with it when `prefix` is set.
struct Expected {
  std::string component;
  K kind;
  std::string detail;
  // Used where the detail goes on with digests or paths. An empty detail with this set accepts
  // whatever text comes, as in the root check case.
  bool prefix = false;
};

struct DamageCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  // Changes the files, the decoded component manifest, the database's entry or its manifest copy.
  std::function<void(Fixture&, SegmentComponentManifest&, SegmentInfo&)> damage;
  std::vector<Expected> findings;
};

// The offset counts from the start of the container's payload; for a position in segment.core the
// caller adds kIdentityHeaderSize. For a kind stored in its own file, std::get throws.
uint64_t packed_offset(const SegmentComponentManifest& m, ComponentKind kind) {
  for (const ComponentRecord& r : m.components) {
    if (r.kind == kind) return std::get<PackedRange>(r.handle).offset;
  }
  throw std::runtime_error("no record");
}

// Its cases register as Cases/ScrubDamageTest, which keeps them apart from the plain test of the
// same suite name further down.
class ScrubDamageTest : public testing::TestWithParam<DamageCase> {};

// Each case damages a fresh segment and scrubs it with the copies it may have edited. Calling
// scrub_decoded_segment rather than scrub_segment lets a case hand over records that no longer
// agree, without writing and decoding them first.
TEST_P(ScrubDamageTest, ReportsEachFindingInOrder) {
  Fixture f;
  SegmentComponentManifest decoded = f.decoded();
  SegmentInfo info = f.info;
  GetParam().damage(f, decoded, info);
  const SegmentScrubResult result = scrub_decoded_segment(f.dir, f.manifest, info, decoded);
  EXPECT_EQ(result.segment_id, 9u);
  // Stops on a wrong count, because the loop below indexes both lists with one counter.
  ASSERT_EQ(result.findings.size(), GetParam().findings.size()) << testing::PrintToString(result.findings);
  for (size_t i = 0; i < result.findings.size(); ++i) {
    const ComponentScrubFinding& got = result.findings[i];
    const Expected& want = GetParam().findings[i];
    EXPECT_EQ(got.component_kind, want.component) << i;
    EXPECT_EQ(got.finding_type, want.kind) << i << " " << got.detail;
    if (want.prefix) {
      EXPECT_TRUE(got.detail.starts_with(want.detail)) << i << " " << got.detail;
    } else {
      EXPECT_EQ(got.detail, want.detail) << i;
    }
  }
  // Every record plus the semantic check, less the components with findings.
  const uint64_t failed = failed_component_count(result.findings);
  const bool semantic_failed = std::any_of(result.findings.begin(), result.findings.end(),
                                           [](const auto& x) { return x.component_kind == "NodeSemantic"; });
  const bool root_failed = std::any_of(result.findings.begin(), result.findings.end(),
                                       [](const auto& x) { return x.component_kind == "segment"; });
  EXPECT_EQ(result.components_ok + failed - root_failed, decoded.components.size() + 1)
      << semantic_failed;
}

const std::string kCannotOpen = "cannot open segment for node semantic scrub: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubDamageTest,
    testing::Values(
        DamageCase{"Clean", [](Fixture&, SegmentComponentManifest&, SegmentInfo&) {}, {}},
        DamageCase{"PayloadFlipInAPackedRange",
                   [](Fixture& f, SegmentComponentManifest& m, SegmentInfo&) {
                     // The last byte of the node records: the last character of a property text.
                     const ComponentRecord& r = record_of(m, ComponentKind::NodeRecords);
                     const auto& range = std::get<PackedRange>(r.handle);
                     // The byte belongs to the range and to the container around it, so both
                     // digests fail. The records still decode to the same labels and keys, so no
                     // NodeSemantic finding follows.
                     patch(f.dir / "segment.core", kIdentityHeaderSize + range.offset + range.len - 1,
                           [](uint8_t b) { return b ^ 1; });
                   },
                   // The container's record follows the packed ones in the manifest.
                   {{"NodeRecords", K::PayloadDigestMismatch, "payload SHA-256 mismatch: expected ", true},
                    {"PackedSegmentContainer", K::PayloadDigestMismatch, "payload SHA-256 mismatch: expected ", true}}},
        DamageCase{"KeyIndexDisagreesWithTheRecords",
                   [](Fixture& f, SegmentComponentManifest& m, SegmentInfo&) {
                     // The first key of the index, (2, "k12", 12), becomes "j12": still in order.
                     const uint64_t at = kIdentityHeaderSize + packed_offset(m, ComponentKind::KeyIndex);
                     std::ifstream in(f.dir / "segment.core", std::ios::binary);
                     // Eight bytes into the index stands a position counted from the index's
                     // start. It leads to the first entry, whose key text begins 14 bytes in.
                     in.seekg(static_cast<std::streamoff>(at + 8));
                     uint64_t entry = 0;
                     in.read(reinterpret_cast<char*>(&entry), 8);
                     // Replaces the 'k' of "k12". As "j12" still sorts before "k15", the order
                     // holds and the counts stay 26 against 26; just the comparison of contents
                     // can notice entry 0.
                     patch(f.dir / "segment.core", at + entry + 14, [](uint8_t) { return 'j'; });
                   },
                   {{"KeyIndex", K::PayloadDigestMismatch, "payload SHA-256 mismatch: expected ", true},
                    {"PackedSegmentContainer", K::PayloadDigestMismatch, "payload SHA-256 mismatch: expected ", true},
                    {"NodeSemantic", K::SemanticMismatch,
                     "node key index mismatch: expected 26 entries, found 26; first mismatch at 0 expected "
                     "Some((2, \"k12\", 12)), found Some((2, \"j12\", 12))"}}},
        DamageCase{"DependencyListChanged",
                   [](Fixture&, SegmentComponentManifest& m, SegmentInfo&) {
                     // The stored digest stays as it was and no longer fits the empty list. The
                     // component id is built from the stored digest, not from the list, so it
                     // raises no finding of its own.
                     record_of(m, ComponentKind::DegreeDelta).dependencies.clear();
                   },
                   {{"DegreeDelta", K::DependencyDigestMismatch,
                     "recomputed dependency digest does not match stored value"}}},
        DamageCase{"BuildFingerprintChanged",
                   [](Fixture&, SegmentComponentManifest& m, SegmentInfo&) {
                     // The record now disagrees with the header on disk, and since the fingerprint
                     // is hashed into the component id, the stored id no longer fits either: one
                     // edit, two findings, the header's first.
                     record_of(m, ComponentKind::DegreeDelta).build_fingerprint = 7;
                   },
                   {{"DegreeDelta", K::IdentityHeaderMismatch, "header build_fingerprint ", true},
                    {"DegreeDelta", K::ComponentIdMismatch, "recomputed component_id does not match stored value"}}},
        DamageCase{"HeaderFieldChanged",
                   [](Fixture& f, SegmentComponentManifest&, SegmentInfo&) {
                     // This is the low byte of a field that holds 1, so the header now reads 7.
                     // The payload starts after the header, so its digest still matches.
                     patch(f.dir / "degree_delta.dat", 32, [](uint8_t) { return 7; });  // created_generation
                   },
                   {{"DegreeDelta", K::IdentityHeaderMismatch, "header created_generation 7 != record 1"}}},
        DamageCase{"HeaderUnreadable",
                   [](Fixture& f, SegmentComponentManifest&, SegmentInfo&) {
                     patch(f.dir / "degree_delta.dat", 0, [](uint8_t b) { return b ^ 0xff; });
                   },
                   {{"DegreeDelta", K::IdentityHeaderMismatch,
                     "cannot decode identity header: manifest error: component identity header has bad magic"}}},
        DamageCase{"ContainerIdOfARange",
                   [](Fixture&, SegmentComponentManifest& m, SegmentInfo&) {
                     std::get<PackedRange>(record_of(m, ComponentKind::KeyIndex).handle)
                         .container_component_id[0] ^= 1;
                   },
                   {{"KeyIndex", K::ContainerIdMismatch, "packed range container_component_id ", true}}},
        DamageCase{"RootCheck",
                   [](Fixture&, SegmentComponentManifest&, SegmentInfo& info) { info.edge_count += 1; },
                   {{"segment", K::SegmentIdentityMismatch, "", true},
                    {"NodeSemantic", K::SemanticMismatch, kCannotOpen, true}}},
        DamageCase{"UnknownLabel",
                   [](Fixture& f, SegmentComponentManifest&, SegmentInfo&) {
                     f.manifest.node_label_tokens = {{"B", 5}};
                   },
                   {{"NodeSemantic", K::SemanticMismatch,
                     "node 3 references node label_id 2 that is absent from the manifest catalog"},
                    {"NodeSemantic", K::SemanticMismatch, "node 6 references node label_id 2 ", true},
                    {"NodeSemantic", K::SemanticMismatch, "node 9 references node label_id 2 ", true},
                    {"NodeSemantic", K::SemanticMismatch, "node 12 references node label_id 2 ", true},
                    {"NodeSemantic", K::SemanticMismatch, "node 15 references node label_id 2 ", true},
                    {"NodeSemantic", K::SemanticMismatch, "node 18 references node label_id 2 ", true}}},
        DamageCase{"ReadyIndexWithoutSidecar",
                   [](Fixture& f, SegmentComponentManifest&, SegmentInfo&) {
                     auto decl = [](uint64_t id, SecondaryIndexTarget::Entity entity, SecondaryIndexKind kind,
                                    SecondaryIndexState state) {
                       SecondaryIndexDeclaration d;
                       d.index_id = id;
                       d.target = {entity, 5, "n"};
                       d.kind = kind;
                       d.state = state;
                       return d;
                     };
                     using E = SecondaryIndexTarget::Entity;
                     // Added after a flush that was given no declarations, so no index sidecar
                     // exists. Declarations 2 (still building) and 3 (on edges) must stay silent,
                     // while 1 and 4 are reported.
                     f.manifest.secondary_indexes = {
                         decl(1, E::NodeProperty, SecondaryIndexKind::Equality, SecondaryIndexState::Ready),
                         decl(2, E::NodeProperty, SecondaryIndexKind::Range, SecondaryIndexState::Building),
                         decl(3, E::EdgeProperty, SecondaryIndexKind::Range, SecondaryIndexState::Ready),
                         decl(4, E::NodeProperty, SecondaryIndexKind::Range, SecondaryIndexState::Ready)};
                   },
                   // Only the ready node-property indexes are looked for.
                   {{"NodeSemantic", K::SemanticMismatch, "declared node-property equality index 1 sidecar is missing"},
                    {"NodeSemantic", K::SemanticMismatch, "declared node-property range index 4 sidecar is missing"}}},
        DamageCase{"TrailingBytes",
                   [](Fixture& f, SegmentComponentManifest& m, SegmentInfo&) {
                     // The payload is 116 bytes, from 192 to 308, and must end where the file
                     // ends; at 309 bytes, one too many is as wrong as one too few.
                     std::ofstream(f.dir / "degree_delta.dat", std::ios::app | std::ios::binary) << 'x';
                     const auto& file = std::get<ExternalFile>(record_of(m, ComponentKind::DegreeDelta).handle);
                     // Pins the 192 in the expected text. A failed ASSERT returns from this lambda
                     // alone, and the test body carries on.
                     ASSERT_EQ(file.payload_offset, kIdentityHeaderSize);
                   },
                   {{"DegreeDelta", K::RangeOverflow, "payload range [192, 308) does not match file length 309"}}},
        DamageCase{"OverlappingRanges",
                   [](Fixture&, SegmentComponentManifest& m, SegmentInfo&) {
                     // Both ranges now begin at the same byte, and both sides of the overlap get a
                     // finding, in the manifest's order.
                     std::get<PackedRange>(record_of(m, ComponentKind::TimestampIndex).handle).offset =
                         packed_offset(m, ComponentKind::KeyIndex);
                   },
                   {{"KeyIndex", K::RangeOverlap, "packed component ranges overlap: previous=[", true},
                    {"TimestampIndex", K::RangeOverlap, "packed component ranges overlap: previous=[", true}}},
        DamageCase{"FileMissing",
                   [](Fixture& f, SegmentComponentManifest&, SegmentInfo&) {
                     std::filesystem::remove(f.dir / "degree_delta.dat");
                   },
                   {{"DegreeDelta", K::FileMissing,
                     "cannot open component file degree_delta.dat: No such file or directory (os error 2)"}}},
        DamageCase{"ContainerPathChanged",
                   [](Fixture&, SegmentComponentManifest& m, SegmentInfo&) {
                     // This leads to the same file, but the path is compared as text, so another
                     // spelling is refused.
                     std::get<ExternalFile>(record_of(m, ComponentKind::PackedSegmentContainer).handle)
                         .relative_path = "./segment.core";
                   },
                   {{"PackedSegmentContainer", K::IdentityHeaderMismatch, "packed container path must be segment.core"}}}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(ScrubDamageTest, ContainerMissingFailsEveryPackedRangeOnce) {
  Fixture f;
  std::filesystem::remove(f.dir / "segment.core");
  // The component manifest is a file of its own and still decodes without segment.core, so the
  // expected findings can be derived from its records.
  const SegmentComponentManifest decoded = f.decoded();
  const SegmentScrubResult result = scrub_decoded_segment(f.dir, f.manifest, f.info, decoded);
  // In manifest order: every packed range, the container, the degree sidecar (clean), and the
  // semantic check, which cannot open the segment.
  size_t packed = 0;
  for (const ComponentRecord& r : decoded.components) {
    if (!std::holds_alternative<PackedRange>(r.handle)) continue;
    ASSERT_LT(packed, result.findings.size());
    // Takes the next finding for each packed record, so findings must come in record order.
    // Afterwards the counter is the number of packed records.
    const ComponentScrubFinding& x = result.findings[packed++];
    EXPECT_EQ(x.component_kind, component_key_text(r.key()));
    EXPECT_EQ(x.finding_type, K::FileMissing);
    EXPECT_EQ(x.detail, "packed range could not be validated because segment.core could not be opened: "
                        "No such file or directory (os error 2)");
  }
  ASSERT_EQ(result.findings.size(), packed + 2);
  EXPECT_EQ(result.findings[packed], (ComponentScrubFinding{"PackedSegmentContainer", K::FileMissing,
                                                           "cannot open segment.core: No such file or "
                                                           "directory (os error 2)"}));
  EXPECT_TRUE(result.findings.back().detail.starts_with(kCannotOpen));
  // Only the degree sidecar, digested on its own.
  EXPECT_EQ(result.components_ok, 1u);
  EXPECT_EQ(result.bytes_digested, 308u - 192u);
}

TEST(ScrubSegmentTest, CleanSegmentCountsEveryComponentAndDigestsEveryPayloadByte) {
  Fixture f;
  const SegmentComponentManifest decoded = f.decoded();
  const SegmentScrubResult result = scrub_segment(f.dir, f.manifest, f.info);
  EXPECT_TRUE(result.findings.empty()) << testing::PrintToString(result.findings);
  EXPECT_EQ(result.components_ok, decoded.components.size() + 1);
  // The container's payload once (its packed components are digested in the same pass) and
  // every external payload that has a digest.
  uint64_t bytes = 0;
  for (const ComponentRecord& r : decoded.components) {
    const auto* file = std::get_if<ExternalFile>(&r.handle);
    // Packed ranges have no ExternalFile handle and are skipped; adding their lengths would count
    // the container's bytes twice. The container counts even if its record carries no payload
    // digest.
    if (file && (r.payload_digest || r.kind == ComponentKind::PackedSegmentContainer)) {
      bytes += file->payload_len;
    }
  }
  EXPECT_EQ(result.bytes_digested, bytes);
}

TEST(ScrubSegmentTest, UnreadableOrUndecodableManifestEndsTheSegment) {
  Fixture f;
  std::string bytes = read_whole_file(f.dir / kSegmentManifestFileName, 1 << 24);
  // One byte short, the payload no longer has the length its envelope states. The file can be read
  // but not decoded, which is an IoError; with no records to walk, nothing counts as passed.
  bytes.resize(bytes.size() - 1);
  write_file_synced(f.dir / kSegmentManifestFileName, bytes);
  SegmentScrubResult result = scrub_segment(f.dir, f.manifest, f.info);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].component_kind, "segment_manifest");
  EXPECT_EQ(result.findings[0].finding_type, K::IoError);
  EXPECT_TRUE(result.findings[0].detail.starts_with("cannot decode segment manifest: ")) << result.findings[0].detail;
  EXPECT_EQ(result.components_ok, 0u);

  std::filesystem::remove(f.dir / kSegmentManifestFileName);
  result = scrub_segment(f.dir, f.manifest, f.info);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0], (ComponentScrubFinding{"segment_manifest", K::FileMissing,
                                                      "cannot read segment manifest: No such file or "
                                                      "directory (os error 2)"}));
}

TEST(ScrubDatabaseTest, ReportFollowsTheManifestAndCountsFailedComponentsOnce) {
  // Two directories with the same contents, so both segments have the same number of records and
  // one n serves for both below.
  Fixture damaged(9);
  Fixture clean(11);
  // One bad byte in the node records gives findings on two components, the missing sidecar on a
  // third; the records still decode, so the semantic check passes.
  std::filesystem::remove(damaged.dir / "degree_delta.dat");
  SegmentComponentManifest decoded = damaged.decoded();
  const auto& range = std::get<PackedRange>(record_of(decoded, ComponentKind::NodeRecords).handle);
  patch(damaged.dir / "segment.core", kIdentityHeaderSize + range.offset + range.len - 1,
        [](uint8_t b) { return b ^ 1; });
  SegmentInfo missing = damaged.info;
  missing.id = 3;
  ManifestState m = damaged.manifest;
  // Segment 3 comes first and has no directory; the two after it must still be scrubbed, in this
  // order.
  m.segments = {missing, damaged.info, clean.info};
  const std::filesystem::path gone = damaged.tmp.path() / "seg_0003";
  const ScrubReport report = scrub_database(m, [&](uint64_t id) {
    return id == 9 ? damaged.dir : id == 11 ? clean.dir : gone;
  });
  ASSERT_EQ(report.segments.size(), 3u);
  EXPECT_EQ(report.segments[0].segment_id, 3u);
  EXPECT_EQ(report.segments[1].segment_id, 9u);
  EXPECT_EQ(report.segments[2].segment_id, 11u);
  EXPECT_EQ(report.segments[0].findings,
            (ScrubFindings{{"segment", K::FileMissing, "segment directory does not exist: " + gone.string()}}));
  EXPECT_EQ(report.segments[0].components_ok, 0u);
  const auto& findings = report.segments[1].findings;
  ASSERT_EQ(findings.size(), 3u) << testing::PrintToString(findings);
  EXPECT_EQ(findings[0].component_kind, "NodeRecords");
  EXPECT_EQ(findings[1].component_kind, "PackedSegmentContainer");
  EXPECT_EQ(findings[2].component_kind, "DegreeDelta");
  EXPECT_TRUE(report.segments[2].findings.empty());
  const uint64_t n = decoded.components.size();
  EXPECT_EQ(report.segments[1].components_ok, n + 1 - 3);
  EXPECT_EQ(report.segments[2].components_ok, n + 1);
  EXPECT_EQ(report.total_components_failed, 1u + 3u);
  // The sum of (n + 1 - 3) and (n + 1); the missing segment adds no passed component. The 4 below
  // is its one failure plus the damaged segment's three.
  EXPECT_EQ(report.total_components_ok, 2 * n + 2 - 3);
  EXPECT_EQ(report.total_components_checked, report.total_components_ok + 4);
  EXPECT_EQ(report.total_bytes_digested,
            report.segments[1].bytes_digested + report.segments[2].bytes_digested);
  EXPECT_GT(report.segments[2].bytes_digested, 0u);
}

TEST(ScrubDatabaseTest, EmptyManifestGivesAnEmptyReport) {
  const ScrubReport report = scrub_database(fresh_manifest_state(), [](uint64_t) { return std::filesystem::path(); });
  EXPECT_TRUE(report.segments.empty());
  // The counters are unsigned, so one check of their sum covers all four being zero.
  EXPECT_EQ(report.total_components_checked + report.total_components_ok + report.total_components_failed +
                report.total_bytes_digested,
            0u);
}

TEST(ScrubFindingKindTest, NamesInOrder) {
  EXPECT_EQ(scrub_finding_kind_name(K::PayloadDigestMismatch), "PayloadDigestMismatch");
  EXPECT_EQ(scrub_finding_kind_name(K::RangeOverlap), "RangeOverlap");
  EXPECT_EQ(scrub_finding_kind_name(K::IoError), "IoError");
  EXPECT_EQ(static_cast<int>(K::IoError), 10);
}

TEST(CheckPayloadRangeTest, OverflowAndLength) {
  EXPECT_FALSE(check_payload_range("X", 192, 8, 200));
  // UINT64_MAX + 2 wraps to 1, which would look like an end inside a file of 10 bytes, so overflow
  // has to be caught before the end is compared.
  EXPECT_EQ(check_payload_range("X", UINT64_MAX, 2, 10)->detail,
            "payload range overflows: offset=18446744073709551615, len=2");
  EXPECT_EQ(check_payload_range("X", 192, 8, 199)->detail, "payload range [192, 200) does not match file length 199");
  // The short form shows the first and the last byte. Bytes not listed are zero, so it ends in 00,
  // not in ff.
  EXPECT_EQ(abbreviated_digest(Digest32{0x0a, 1, 2, 0xff}), "0a..00");
}

}  // namespace
}  // namespace quarvelle
