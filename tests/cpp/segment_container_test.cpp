// "segment.core", component files with their identity headers, the core record components,
// sidecar names and clean-up, and the publication of a new segment's manifest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "segment/background_sink.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_manifest.h"
#include "segment/manifest_publish.h"
#include "segment/packed_container.h"
#include "segment/record_components.h"
#include "record_table_writers.h"
#include "segment/sidecar_files.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/radix_sort.h"

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::to_hex;
using K = ComponentKind;

using test_support::TempDir;

// Runs f and gives back the kind and message of the EngineError it throws, or nullopt when it
// returns normally. An exception of another type is not caught here and goes on to the test
// framework, so the test still fails.
template <typename F>
std::optional<std::pair<EngineErrorKind, std::string>> error_of(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return std::pair(e.kind(), e.message());
  }
  return std::nullopt;
}

// Built on error_of: a missing error fails the test and gives "", so the caller's comparison with
// the expected text fails as well. Both checks are non-fatal, and a wrong kind prints the message
// that came with it. f must throw for the result to mean anything.
template <typename F>
std::string message_of(EngineErrorKind kind, F&& f) {
  const auto e = error_of(f);
  EXPECT_TRUE(e.has_value());
  if (!e) return "";
  EXPECT_EQ(e->first, kind) << e->second;
  return e->second;
}

ByteBuffer file_bytes(const std::filesystem::path& p) {
  const std::string s = read_whole_file(p, 1 << 24);
  return ByteBuffer(s.begin(), s.end());
}

// The span points into s and copies nothing, so the text must outlive it. The string literal
// passed in this file lives for the whole run.
ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The returned function owns the bytes, so it can run after the caller's buffer is gone. It only
// reads them, which lets the same producer run more than once, as the entries of `parts` do when a
// container is written twice.
std::function<void(ComponentPayloadWriter&)> payload(ByteBuffer bytes) {
  return [bytes = std::move(bytes)](ComponentPayloadWriter& w) { w.write_component_bytes(bytes); };
}

// A complete segment: the fourteen required core components with small payloads, written
// through the container writer.
std::vector<ComponentRecord> write_minimal_segment(const std::filesystem::path& dir,
                                                   uint64_t segment_id) {
  SegmentCoreWriter core = open_segment_core_writer(dir, segment_id);
  // The bound is inclusive. Component p gets p + 3 bytes of value p, and ranges start on multiples
  // of 8, so the offsets run 0, 8, 16, 24, 32, 40 and on. KeyIndex at position 5 therefore holds
  // [40, 48), NodeRecords holds [0, 3), and the last component ends the payload at 176. Several
  // expected messages below rest on these numbers, so a change of size here moves them.
  for (size_t p = 0; p <= kind_position(K::TimestampIndex); ++p) {
    const auto kind = static_cast<K>(p);
    // The writer name is dereferenced unchecked, so each kind in the loop's range must have one.
    core.append_packed_component(ComponentKey::of(kind), {}, *component_writer_name(kind),
                                 payload(ByteBuffer(p + 3, static_cast<uint8_t>(p))));
  }
  // The container's own record comes after those of the components, which is why tests take it
  // with back() or as size() - 1, here index 14.
  return write_packed_segment_container(std::move(core));
}

// `n` bytes drawn from `rng`.
ByteBuffer random_bytes(std::mt19937& rng, size_t n) {
  ByteBuffer b(n);
  // Each byte takes the low eight bits of one draw. With a fixed seed the content repeats from run
  // to run, but it depends on how many bytes were drawn before, so reordering the calls changes
  // the later buffers.
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A container written twice into directories of its own, as `append(core, second)` appends its
// components with `second` false and then true: the records and the file of each.
struct TwoContainers {
  std::vector<ComponentRecord> first_records;
  std::vector<ComponentRecord> second_records;
  // The whole file, identity header included, read while its directory still exists.
  ByteBuffer first_file;
  ByteBuffer second_file;
};

// Both runs use segment id 1. The id goes into the component identity digests, so with different
// ids the two record lists could never compare equal. The callback must append the same keys,
// names and bytes in both runs and vary only the way they are handed over.
template <typename Append>
TwoContainers write_two_containers(const Append& append) {
  TwoContainers out;
  for (const bool second : {false, true}) {
    // A fresh directory per round keeps the second container from meeting the files of the first.
    TempDir dir;
    SegmentCoreWriter core = open_segment_core_writer(dir.path(), 1);
    // The callback has returned before the container is closed on the next line. Buffers that it
    // lends instead of copying are therefore kept in the test body, outside the callback.
    append(core, second);
    (second ? out.second_records : out.first_records) = write_packed_segment_container(std::move(core));
    (second ? out.second_file : out.first_file) = file_bytes(dir.path() / "segment.core");
  }
  return out;
}

// --- the packed container ---

TEST(PackedContainerTest, EmptyContainerIsTheHeaderAlone) {
  TempDir dir;
  // The writer is closed without any append, so the result holds one record, the container's own.
  const auto records = write_packed_segment_container(open_segment_core_writer(dir.path(), 5));
  ASSERT_EQ(records.size(), 1u);
  const ComponentRecord& c = records[0];
  EXPECT_EQ(c.kind, K::PackedSegmentContainer);
  EXPECT_EQ(c.payload_len, 0u);
  EXPECT_EQ(c.payload_digest, sha256({}));
  // The payload starts right after the 192-byte identity header and has length 0, so the file ends
  // where the payload would begin.
  EXPECT_EQ(c.handle, (ComponentHandle{ExternalFile{"segment.core", 192, 0}}));
  EXPECT_EQ(c.trust_class, ComponentTrust::AuxiliaryBlob);
  EXPECT_TRUE(c.requirement.is_required());
  EXPECT_EQ(c.build_fingerprint, semantic_fingerprint("flush.packed_segment_container"));
  // Recomputes the id from its inputs: segment 5, the key, payload length 0, the digest of no
  // bytes, the digest of an empty dependency list and the fingerprint. A change to any of them has
  // to change the id.
  EXPECT_EQ(c.component_id, component_identity_digest(5, c.key(), 1, 0, sha256({}),
                                                      dependency_digest({}), c.build_fingerprint));

  const ByteBuffer file = file_bytes(dir.path() / "segment.core");
  ASSERT_EQ(file.size(), 192u);
  // After the close only the final name may remain; a leftover temporary file would mean that the
  // container was not moved into place.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "segment.core.tmp"));
  // Integers are little-endian. Bytes 16 to 23 hold segment id 5, byte 24 starts the kind tag 0x22
  // = 34, c0 at byte 40 is the payload offset 192, and the last eight bytes are the payload length
  // 0.
  EXPECT_EQ(to_hex(ByteSpan(file).subspan(0, 56)),
            "5156434944303100" "0100" "0000" "0a000000" "0500000000000000" "22000000" "01000000"
            "0100000000000000" "c000000000000000" "0000000000000000");
  // Byte 128 says that a payload digest is present, and byte 129 says whether the key carries an
  // index id. A container has a digest even when it is empty, but no index id, hence 1 and 0.
  EXPECT_EQ(file[128], 1);
  EXPECT_EQ(file[129], 0);
  const auto header = parse_component_identity_header(file);
  EXPECT_EQ(header.payload_digest, sha256({}));
  EXPECT_EQ(header.component_id, c.component_id);
  EXPECT_EQ(header.index_id, 0u);
}

// The first payload has 13 bytes, so the next range starts at 16. The empty component gets offset
// 16 with length 0 and uses no space, and the 21-byte payload starts at 16 too. The container
// payload is then 16 + 21 = 37 bytes.
TEST(PackedContainerTest, ComponentsAreAlignedAndPaddingIsHashedByTheContainerOnly) {
  TempDir dir;
  SegmentCoreWriter core = open_segment_core_writer(dir.path(), 1);
  const ByteBuffer a(13, 0xa1);
  const ByteBuffer b(21, 0xb2);
  const auto ra = core.append_packed_component(ComponentKey::of(K::NodeRecords), {}, "flush.nodes",
                                               payload(a));
  const auto empty = core.append_packed_component(ComponentKey::of(K::EdgeRecords), {},
                                                  "flush.edges", payload({}));
  const auto rb = core.append_packed_component(ComponentKey::of(K::KeyIndex), {},
                                               "flush.key_index", payload(b));
  const auto records = write_packed_segment_container(std::move(core));
  EXPECT_EQ(std::get<PackedRange>(ra.handle).offset, 0u);
  EXPECT_EQ(std::get<PackedRange>(empty.handle).offset, 16u);
  EXPECT_EQ(std::get<PackedRange>(empty.handle).len, 0u);
  EXPECT_EQ(std::get<PackedRange>(rb.handle).offset, 16u);
  // A component's digest covers its own 13 or 21 bytes and leaves out the padding. The container's
  // digest, checked further down, covers the padding as well.
  EXPECT_EQ(ra.payload_digest, sha256(a));
  EXPECT_EQ(rb.payload_digest, sha256(b));
  EXPECT_EQ(ra.build_fingerprint, semantic_fingerprint("flush.nodes"));

  // Three components, the empty one included, and the container.
  ASSERT_EQ(records.size(), 4u);
  const ComponentRecord& container = records.back();
  EXPECT_EQ(container.payload_len, 37u);  // no padding after the last component
  ByteBuffer expected_payload = a;
  // The three zero bytes that take 13 up to 16.
  expected_payload.insert(expected_payload.end(), 3, 0);
  expected_payload.insert(expected_payload.end(), b.begin(), b.end());
  EXPECT_EQ(container.payload_digest, sha256(expected_payload));
  // The container's id depends on the digest of its whole payload, so it is settled only once the
  // last byte is in. That is why the records returned by the close are checked here and not the
  // ones the appends gave back.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<PackedRange>(records[i].handle).container_component_id, container.component_id);
  }
  const ByteBuffer file = file_bytes(dir.path() / "segment.core");
  EXPECT_EQ(ByteBuffer(file.begin() + 192, file.end()), expected_payload);

  // The ranges open through the container's mapping.
  PackedCoreContext ctx;
  // The context is filled by hand from the container's record: the mapping, the id that packed
  // handles must name, and the bounds of the payload within the file. Ranges are relative to
  // payload_offset, not to the start of the file.
  ctx.mapping = MappedFile::open(dir.path() / "segment.core");
  ctx.container_component_id = container.component_id;
  ctx.payload_offset = 192;
  ctx.payload_len = 37;
  // records[2] is the 21-byte component, as records keep the order of the appends.
  const auto opened = open_core_component(dir.path(), 1, records[2], &ctx);
  ASSERT_TRUE(opened);
  // The opened offset counts from the start of the file: 192 for the header plus 16 within the
  // payload.
  EXPECT_EQ(opened->offset, 208u);
  EXPECT_EQ(ByteBuffer(opened->bytes().begin(), opened->bytes().end()), b);
  // The container's own record has an external handle, and the same function opens it too.
  EXPECT_TRUE(open_core_component(dir.path(), 1, records.back(), &ctx));
  // The empty range and the last one share offset 16, which does not count as an overlap even
  // under the stricter publication rules.
  EXPECT_NO_THROW(validate_packed_core_container(records, PackedValidationMode::Publication));
}

// Each case breaks the KeyIndex record or the context in one way and leaves the checks that come
// earlier satisfied, so the message shows which check answered. A new case must do the same, or an
// earlier check will hide the one it is meant for.
TEST(PackedContainerTest, OpeningPackedComponentsChecksInOrder) {
  TempDir dir;
  const auto records = write_minimal_segment(dir.path(), 3);
  const ComponentRecord& container = records.back();
  PackedCoreContext ctx;
  ctx.mapping = MappedFile::open(dir.path() / "segment.core");
  ctx.container_component_id = container.component_id;
  ctx.payload_offset = 192;
  ctx.payload_len = container.payload_len;
  const ComponentRecord key_index = records[5];
  // The cases name KeyIndex in their messages and count on its 8-byte length, so a change in the
  // order of kinds should stop the test here.
  ASSERT_EQ(key_index.kind, K::KeyIndex);
  struct Case {
    std::function<void(ComponentRecord&, PackedCoreContext&)> edit;
    std::string message;
  };
  auto range = [](ComponentRecord& r) -> PackedRange& { return std::get<PackedRange>(r.handle); };
  // The packed payload is 176 bytes long. Moving the 8-byte KeyIndex range to 176 - 2 = 174 gives
  // [174, 182), which is the case that runs past the end. A reason stored under the key in
  // `rejected` is reported as it stands, before the record itself is looked at.
  const std::vector<Case> cases = {
      {[](auto&, auto& c) { c.mapping.reset(); }, "packed component KeyIndex has no segment.core mapping"},
      {[](auto&, auto& c) { c.rejected[ComponentKey::of(K::KeyIndex)] = "stored reason"; }, "stored reason"},
      {[](auto& r, auto&) { r.kind = K::DegreeDelta; }, "component DegreeDelta is not allowed in segment.core"},
      {[&](auto& r, auto&) { range(r).container_component_id[0] ^= 1; },
       "packed component KeyIndex points at the wrong segment.core container"},
      {[](auto& r, auto&) { r.payload_len += 1; },
       "packed component KeyIndex payload length does not match packed range"},
      {[&](auto& r, auto&) {
         // The largest uint64 plus 2 wraps around, so without a check on the sum the end would
         // look small and in range. Handle length and payload_len are both set to 2 because the
         // comparison of the two comes first.
         range(r).offset = std::numeric_limits<uint64_t>::max();
         range(r).len = 2;
         r.payload_len = 2;
       },
       "packed component KeyIndex range overflows"},
      {[&](auto& r, auto& c) { range(r).offset = c.payload_len - 2; },
       fmt::format("packed component KeyIndex range [{}, {}) exceeds segment.core payload length {}",
                   container.payload_len - 2, container.payload_len + 6, container.payload_len)},
  };
  for (const auto& c : cases) {
    // Record and context are copied for every case, so an edit such as dropping the mapping does
    // not reach the next one.
    ComponentRecord r = key_index;
    PackedCoreContext context = ctx;
    c.edit(r, context);
    EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord,
                         [&] { open_core_component(dir.path(), 3, r, &context); }),
              c.message);
  }
  // Having no context at all gives another message than a context without a mapping, which is the
  // first case above.
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord,
                       [&] { open_core_component(dir.path(), 3, key_index, nullptr); }),
            "packed component KeyIndex cannot be opened without segment.core");
  // The external opener does not fall back to the container; it refuses a packed handle outright.
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord,
                       [&] { open_external_component(dir.path(), 3, key_index); }),
            "external component opener received a packed range handle");
}

TEST(PackedContainerTest, ValidationRules) {
  TempDir dir;
  const auto base = write_minimal_segment(dir.path(), 3);
  // The container is the last record, index 14.
  const size_t container = base.size() - 1;
  // Makes an extra record from KeyIndex, keeping its handle's container id so that it points at
  // the right container. The id byte is changed to keep ids distinct, and payload_len follows len
  // so that the length rule holds. Only the offset and length passed in decide whether the record
  // is broken.
  auto with_optional = [](std::vector<ComponentRecord> rs, K kind, uint64_t offset, uint64_t len) {
    ComponentRecord r = rs[5];
    r.kind = kind;
    r.component_id[0] ^= static_cast<uint8_t>(kind);
    r.requirement = component_contract(kind).requirement;
    auto& p = std::get<PackedRange>(r.handle);
    p.offset = offset;
    p.len = len;
    r.payload_len = len;
    rs.push_back(r);
    return rs;
  };
  struct Case {
    std::function<void(std::vector<ComponentRecord>&)> edit;
    std::string message;
  };
  const uint64_t total = base[container].payload_len;
  // Each edit starts from a valid set of records and breaks one rule about the container or about
  // the required KeyIndex at index 5. In the last case KeyIndex moves to [0, 8) and runs into
  // NodeRecords at [0, 3).
  const std::vector<Case> cases = {
      {[](auto& rs) { rs[5].handle = ExternalFile{"key.dat", 192, rs[5].payload_len}; },
       "packed core component KeyIndex must use a PackedRange handle"},
      {[&](auto& rs) { rs.erase(rs.begin() + static_cast<ptrdiff_t>(container)); },
       "packed core manifest has packed ranges without segment.core container"},
      {[&](auto& rs) { rs[container].requirement = ComponentRequirement::optional(4); },
       "packed core container must be required"},
      {[&](auto& rs) { rs[container].trust_class = ComponentTrust::CoreIndex; },
       "packed core container must use AuxiliaryBlob trust class"},
      {[&](auto& rs) { rs[container].handle = PackedRange{0, 0, {}}; },
       "packed core container must use an external segment.core handle"},
      {[&](auto& rs) { std::get<ExternalFile>(rs[container].handle).relative_path = "core.dat"; },
       "packed core container path must be segment.core"},
      {[&](auto& rs) { std::get<ExternalFile>(rs[container].handle).payload_offset = 0; },
       "packed core container payload offset must follow identity header"},
      {[](auto& rs) {
         // A second container record whose handle is a packed range inside the real one. Its id is
         // changed and its length set to 0 to match the range, so what is left to object to is the
         // kind of handle.
         ComponentRecord extra = rs.back();
         extra.component_id[0] ^= 1;
         extra.handle = PackedRange{0, 0, rs.back().component_id};
         extra.payload_len = 0;
         rs.push_back(extra);
       },
       "packed core container cannot be a packed range"},
      {[](auto& rs) { rs[5].payload_len += 1; },
       "packed component KeyIndex payload length does not match packed range"},
      {[](auto& rs) { std::get<PackedRange>(rs[5].handle).container_component_id[3] ^= 1; },
       "required packed component KeyIndex points at the wrong container"},
      {[&](auto& rs) {
         // The range starts at the payload's end: [176, 184) against a length of 176.
         std::get<PackedRange>(rs[5].handle).offset = total;
       },
       fmt::format("packed component KeyIndex range [{}, {}) exceeds segment.core payload length {}",
                   total, total + 8, total)},
      {[](auto& rs) { std::get<PackedRange>(rs[5].handle).offset = 0; },
       "packed component ranges overlap: previous=[0, 3), current=[0, 8)"},
  };
  for (const auto& c : cases) {
    auto rs = base;
    c.edit(rs);
    // Faults in the container or in required components are refused with the same message in both
    // modes; the modes differ only for the optional ranges below.
    for (auto mode : {PackedValidationMode::Open, PackedValidationMode::Publication}) {
      EXPECT_EQ(message_of(EngineErrorKind::ManifestError,
                           [&] { validate_packed_core_container(rs, mode); }),
                c.message);
    }
  }

  // Optional ranges: skipped when broken, and overlapping only in publication mode.
  auto broken = with_optional(base, K::EdgeWeightIndex, total, 8);
  // The optional range [176, 184) lies wholly past the payload. The same range on a required
  // component is an error above, yet here it passes in both modes.
  EXPECT_NO_THROW(validate_packed_core_container(broken, PackedValidationMode::Open));
  EXPECT_NO_THROW(validate_packed_core_container(broken, PackedValidationMode::Publication));
  // Both optional ranges are [0, 8), so they overlap each other and NodeRecords at [0, 3).
  // Publication reports the first overlapping pair by position, which includes the required range.
  auto two = with_optional(with_optional(base, K::EdgeWeightIndex, 0, 8),
                           K::EdgeUpdatedAtIndex, 0, 8);
  EXPECT_NO_THROW(validate_packed_core_container(two, PackedValidationMode::Open));
  EXPECT_EQ(message_of(EngineErrorKind::ManifestError,
                       [&] { validate_packed_core_container(two, PackedValidationMode::Publication); }),
            "packed component ranges overlap: previous=[0, 3), current=[0, 8)");
  // A zero-length range never overlaps.
  auto zero = with_optional(base, K::EdgeWeightIndex, 1, 0);
  // Offset 1 lies inside NodeRecords' [0, 3), but a range without bytes shares none with it.
  EXPECT_NO_THROW(validate_packed_core_container(zero, PackedValidationMode::Publication));
  // No container and no required packed record passes.
  std::vector<ComponentRecord> only_optional = {with_optional(base, K::EdgeWeightIndex, 0, 8).back()};
  EXPECT_NO_THROW(validate_packed_core_container(only_optional, PackedValidationMode::Open));
  // Validation accepts a lone optional record without a container. Opening it is where the absent
  // container shows, as an error about the missing mapping.
  PackedCoreContext no_mapping;
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord,
                       [&] { open_core_component(dir.path(), 3, only_optional[0], &no_mapping); }),
            "packed component EdgeWeightIndex has no segment.core mapping");
}

// Multi-megabyte payloads cross the chunks of the stream that writes the file; a digest fed on
// its own thread gives the record the streamed one would have, and is for the bytes written.
TEST(PackedContainerTest, LargePayloadsAndDeferredDigests) {
  ByteBuffer big(3 * BackgroundSink::kChunkBytes + 12345);
  // i * 7 alone would repeat every 256 bytes. The i / 4096 term shifts the pattern from block to
  // block, so byte 0 is 0 while byte 4096 is 1, and misplaced blocks can be told apart.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4096);

  // The first run hashes inline and the second defers the digest of the large component. All else
  // is the same.
  const TwoContainers both = write_two_containers([&](SegmentCoreWriter& core, bool deferred) {
    // Five bytes in front push the large component to offset 8, so that it does not begin at the
    // start of the payload.
    core.append_packed_component(ComponentKey::of(K::NodeRecords), {}, "flush.nodes",
                                 payload(ByteBuffer(5, 1)));
    if (deferred) {
      core.append_packed_component_deferred(ComponentKey::of(K::EdgeRecords), {}, "flush.edges",
                                            payload(big));
    } else {
      core.append_packed_component(ComponentKey::of(K::EdgeRecords), {}, "flush.edges",
                                   payload(big));
    }
  });
  const auto& deferred = both.second_records;
  // Whole records are compared, so ids, handles and digests must match, the container's own among
  // them.
  EXPECT_EQ(deferred, both.first_records);
  EXPECT_EQ(std::get<PackedRange>(deferred[1].handle).offset, 8u);
  // Checked against a digest worked out here as well, since the comparison above would also pass
  // if both runs were wrong in the same way.
  EXPECT_EQ(deferred[1].payload_digest, sha256(big));
  EXPECT_EQ(deferred[1].payload_len, big.size());
  EXPECT_EQ(both.second_file, both.first_file);
  // 192 header bytes, then the 5-byte component with 3 bytes of padding. The large component comes
  // last and has no padding after it, so the rest of the file is exactly its payload.
  EXPECT_EQ(ByteBuffer(both.second_file.begin() + 192 + 8, both.second_file.end()), big);
}

// A records table carried over whole is handed to the writer where it lies: the container and
// every record (the deferred digest too) must be those of the same bytes copied in.
TEST(PackedContainerTest, BorrowedBytesWriteTheCopiedContainer) {
  ByteBuffer big(2 * BackgroundSink::kChunkBytes + 777);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + i / 1000);
  const ByteBuffer head(9, 5);
  const TwoContainers both = write_two_containers([&](SegmentCoreWriter& core, bool borrowed) {
    core.append_packed_component(ComponentKey::of(K::NodeRecords), {}, "flush.nodes",
                                 payload(ByteBuffer(5, 1)));
    // The digest is deferred in both runs, so the runs differ only in whether the large buffer is
    // copied or lent.
    core.append_packed_component_deferred(
        ComponentKey::of(K::EdgeRecords), {}, "flush.edges", [&](ComponentPayloadWriter& w) {
          // Copied bytes before and after the borrowed ones keep their places around them.
          w.write_component_bytes(head);
          // The lent buffer belongs to the test body and stays unchanged until the container is
          // closed.
          if (borrowed) {
            w.write_borrowed_component_bytes(big);
          } else {
            w.write_component_bytes(big);
          }
          w.write_component_bytes(head);
        });
  });
  const auto& borrowed = both.second_records;
  EXPECT_EQ(borrowed, both.first_records);
  EXPECT_EQ(both.second_file, both.first_file);
  // One component made of three writes has one digest over the joined bytes: 9, then the large
  // buffer, then 9 again.
  ByteBuffer expected = head;
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), head.begin(), head.end());
  EXPECT_EQ(borrowed[1].payload_digest, sha256(expected));
}

// Deferred digests read their bytes in the container's own chunks: neighbouring components share
// a chunk, a component may end a byte into one, and copied bytes may surround lent ones. Each
// record, and the file, must be those of the digests worked out inline.
TEST(PackedContainerTest, DeferredDigestsOfComponentsSharingChunks) {
  std::mt19937 rng(11);
  const ByteBuffer small = random_bytes(rng, 100);
  // The sizes are set against the chunk size: two and a half chunks, one chunk and 5 bytes, and 3
  // bytes short of a chunk. Component borders thus fall at different places within the chunks.
  const ByteBuffer across = random_bytes(rng, 2 * BackgroundSink::kChunkBytes + BackgroundSink::kChunkBytes / 2);
  const ByteBuffer lent = random_bytes(rng, BackgroundSink::kChunkBytes + 5);
  const ByteBuffer tail = random_bytes(rng, BackgroundSink::kChunkBytes - 3);
  // `deferred` says how the part is hashed in the second run. In the first run every part is
  // hashed inline, whatever the flag says.
  struct Part {
    K kind;
    bool deferred;
    std::function<void(ComponentPayloadWriter&)> produce;
  };
  // EdgeRecords stays inline in both runs, so that an inline digest sits between deferred ones in
  // the same stream. The last part is empty, which checks that a deferred digest of no bytes also
  // ends properly.
  const std::vector<Part> parts = {
      {K::NodeRecords, true, payload(small)},
      {K::EdgeRecords, false, payload(ByteBuffer(50, 3))},
      {K::NodeMetadata, true, payload(across)},
      {K::EdgeMetadata, true, payload(ByteBuffer(3, 4))},
      {K::Tombstones, true,
       [&](ComponentPayloadWriter& w) {
         w.write_component_bytes(small);
         w.write_borrowed_component_bytes(lent);
         w.write_component_bytes(tail);
       }},
      {K::KeyIndex, true, payload(tail)},
      {K::NodeLabelIndex, true, payload({})},
  };
  const TwoContainers both = write_two_containers([&](SegmentCoreWriter& core, bool deferred) {
    for (const Part& p : parts) {
      // Producers are called once per run, so they must write the same bytes each time.
      if (deferred && p.deferred) {
        core.append_packed_component_deferred(ComponentKey::of(p.kind), {}, "flush.nodes", p.produce);
      } else {
        core.append_packed_component(ComponentKey::of(p.kind), {}, "flush.nodes", p.produce);
      }
    }
  });
  const auto& deferred_records = both.second_records;
  EXPECT_EQ(deferred_records, both.first_records);
  // The seven parts and the container's record, which comes last.
  ASSERT_EQ(deferred_records.size(), parts.size() + 1);
  // Index 2 is NodeMetadata, the part that runs over several chunks. Its digest is also compared
  // with one computed directly.
  EXPECT_EQ(deferred_records[2].payload_digest, sha256(across));
  EXPECT_EQ(both.second_file, both.first_file);
}

// A tap sees exactly the bytes handed over while it is attached, in order, read where the sink
// copied them: a slow tap holds the chunks it has still to read, which the producer, running
// ahead, must not fill again meanwhile.
TEST(BackgroundSinkTest, ATapSeesItsPartOfTheStreamInTheSinksChunks) {
  std::mt19937 rng(7);
  // The collecting buffers are declared outside the block, so they outlive the sink whose threads
  // fill them.
  ByteBuffer all;
  ByteBuffer second;
  std::array<ByteBuffer, 2> tapped;
  std::array<ByteBuffer, 2> expected_taps;
  ByteBuffer expected;
  const ByteBuffer lent = random_bytes(rng, BackgroundSink::kChunkBytes + 9);
  {
    BackgroundSink sink([&](ByteSpan c) { all.insert(all.end(), c.begin(), c.end()); },
                        [&](ByteSpan c) { second.insert(second.end(), c.begin(), c.end()); }, 2);
    // Feeds the sink and notes the same bytes as expected, for the stream and, if given, for the
    // tap. Callers pass temporaries that die when the call ends, so update must have taken its own
    // copy by then.
    const auto put = [&](const ByteBuffer& b, ByteBuffer* tap_expected) {
      sink.update(b);
      expected.insert(expected.end(), b.begin(), b.end());
      if (tap_expected) tap_expected->insert(tap_expected->end(), b.begin(), b.end());
    };
    // One and a half chunks come first, so the tap's part begins in the middle of a chunk.
    put(random_bytes(rng, BackgroundSink::kChunkBytes + BackgroundSink::kChunkBytes / 2), nullptr);
    for (size_t t = 0; t < 2; ++t) {
      // The tap is itself a sink with its own consumer. t is captured by value, while the buffers
      // are captured by reference.
      BackgroundSink tap(
          [&, t](ByteSpan c) {
            // The pause makes the tap fall behind the producer, so that chunks it has not read yet
            // would be caught if they were filled again.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            tapped[t].insert(tapped[t].end(), c.begin(), c.end());
          },
          4);
      sink.attach_tap(tap);
      // The first tap gets more than six chunks and the second 50 bytes, a part that is much
      // shorter than a chunk.
      put(random_bytes(rng, t == 0 ? 6 * BackgroundSink::kChunkBytes + 333 : 50), &expected_taps[t]);
      if (t == 0) {
        // Lent bytes must reach the tap too, in their place between the copied ones.
        sink.update_borrowed(lent);
        expected.insert(expected.end(), lent.begin(), lent.end());
        expected_taps[t].insert(expected_taps[t].end(), lent.begin(), lent.end());
        put(random_bytes(rng, 100), &expected_taps[t]);
      }
      // Detach comes first so that the stream hands the tap nothing more, then finish lets the tap
      // work off what it still holds. Only after that may `tapped[t]` be compared.
      sink.detach_tap();
      tap.finish();
      // The comparison goes through a bool, so a failure names the tap and does not print whole
      // buffers.
      EXPECT_TRUE(tapped[t] == expected_taps[t]) << t;
      // Bytes after the tap's part go to the stream alone, in the chunk the tap's part began.
      put(random_bytes(rng, 30), nullptr);
    }
    // Eight more full chunks run through after both taps are gone, so the sink must still be able
    // to use its chunks again without them.
    for (int i = 0; i < 8; ++i) put(random_bytes(rng, BackgroundSink::kChunkBytes), nullptr);
    sink.finish();
  }
  EXPECT_TRUE(all == expected);
  EXPECT_TRUE(second == expected);
}

// A tap whose consumer fails reports its error to the producer and keeps nothing waiting: the
// stream itself still ends with every byte.
TEST(BackgroundSinkTest, AFailingTapReachesTheProducerAndTheStreamStillEnds) {
  ByteBuffer all;
  BackgroundSink sink([&](ByteSpan c) { all.insert(all.end(), c.begin(), c.end()); });
  // The consumer throws on its first call, on the tap's own thread. The error has to travel back
  // to the thread that calls update.
  BackgroundSink tap([](ByteSpan) { throw EngineError::io_from_errno(EIO); }, 2);
  const ByteBuffer chunk(BackgroundSink::kChunkBytes, 8);
  // Counts the updates that returned. The one that throws is not counted, although its chunk may
  // already be in the stream.
  size_t handed = 0;
  const auto e = error_of([&] {
    sink.attach_tap(tap);
    for (int i = 0; i < 16; ++i) {
      sink.update(chunk);
      ++handed;
    }
    sink.detach_tap();
    tap.finish();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EngineErrorKind::IoError);
  // Fewer than 16 means that the error came out of an update while the stream was running, not
  // just at detach_tap or tap.finish.
  EXPECT_LT(handed, 16u);
  // The error left the lambda before detach_tap could complete, so the tap is still attached and
  // is dropped here. After that the stream accepts bytes again.
  sink.drop_tap();
  sink.update(chunk);
  ++handed;
  sink.finish();
  // The update that met the error may have passed its chunk on before it did.
  EXPECT_EQ(all.size() % chunk.size(), 0u);
  // Say the fifth update throws: handed is 4, and 5 after the further update. The stream then
  // holds 5 chunks, or 6 if the throwing update had already passed its chunk on.
  EXPECT_GE(all.size(), handed * chunk.size());
  EXPECT_LE(all.size(), (handed + 1) * chunk.size());
}

TEST(BackgroundSinkTest, BorrowedBytesArriveInOrderWhereTheyLie) {
  ByteBuffer seen;
  std::vector<const uint8_t*> starts;
  const ByteBuffer copied(BackgroundSink::kChunkBytes / 2, 1);
  const ByteBuffer lent(3 * BackgroundSink::kChunkBytes, 2);
  {
    BackgroundSink sink([&](ByteSpan chunk) {
      seen.insert(seen.end(), chunk.begin(), chunk.end());
      // The address of each piece is kept to show whether the consumer got the caller's memory or
      // a copy.
      starts.push_back(chunk.data());
    });
    sink.update(copied);
    sink.update_borrowed(lent);
    // Lending nothing must not cause a call, otherwise there would be more than three pieces
    // below.
    sink.update_borrowed({});
    sink.update(copied);
    sink.finish();
  }
  ByteBuffer expected = copied;
  expected.insert(expected.end(), lent.begin(), lent.end());
  expected.insert(expected.end(), copied.begin(), copied.end());
  EXPECT_EQ(seen, expected);
  // The copy goes first, the lent bytes whole and in place, then the last copy.
  ASSERT_EQ(starts.size(), 3u);
  // The same address as the caller's buffer proves that nothing was copied. With three pieces in
  // all, the three chunks' worth of lent bytes must also have come in a single call, not cut to
  // the chunk size.
  EXPECT_EQ(starts[1], lent.data());
}

TEST(BackgroundSinkTest, PassesEveryByteOnInOrder) {
  ByteBuffer seen;
  size_t calls = 0;
  {
    BackgroundSink sink([&](ByteSpan chunk) {
      seen.insert(seen.end(), chunk.begin(), chunk.end());
      ++calls;
    });
    ByteBuffer expected;
    std::mt19937 rng(3);
    // Pieces of every size, from none to several chunks, so that pieces straddle chunks.
    for (size_t size : {size_t{0}, size_t{1}, BackgroundSink::kChunkBytes - 1, size_t{2},
                        3 * BackgroundSink::kChunkBytes + 5, size_t{70000}}) {
      // The pieces of 1 and kChunkBytes - 1 bytes fill one chunk exactly, so the piece of 2 starts
      // a new one, and the next piece crosses several borders.
      ByteBuffer piece(size);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      sink.update(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    sink.finish();
    EXPECT_EQ(seen, expected);
    // The total rounded up to whole chunks. The sizes add up to 4 chunks and 70007 bytes, and
    // every call but the last must bring a full chunk; small pieces are gathered, not passed on
    // one by one.
    EXPECT_EQ(calls, (expected.size() + BackgroundSink::kChunkBytes - 1) / BackgroundSink::kChunkBytes);
  }
  // A sink dropped without finish still passes on what it was given.
  seen.clear();
  {
    BackgroundSink sink([&](ByteSpan chunk) { seen.insert(seen.end(), chunk.begin(), chunk.end()); });
    // The temporary buffer is gone after this statement, while the bytes may be delivered as late
    // as the destructor, so update has to copy them.
    sink.update(ByteBuffer(10, 4));
  }
  EXPECT_EQ(seen, ByteBuffer(10, 4));
}

TEST(BackgroundSinkTest, TheConsumersErrorReachesTheProducerAndStopsTheStream) {
  size_t consumed = 0;
  BackgroundSink sink([&](ByteSpan) {
    // The first chunk is taken and the second fails, so the error arises in a stream that is
    // already running.
    if (++consumed == 2) throw EngineError::io_from_errno(ENOSPC);
  });
  const ByteBuffer chunk(BackgroundSink::kChunkBytes, 1);
  // The error surfaces at a later update or at the latest at finish, as the error it was.
  const auto e = error_of([&] {
    // Four times as many chunks as the queue's limit, so the producer cannot just queue them all
    // and must get past a consumer that has stopped.
    for (size_t i = 0; i < 4 * BackgroundSink::kMaxQueuedChunks; ++i) sink.update(chunk);
    sink.finish();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EngineErrorKind::IoError);
  // The call that threw was the last: no further chunk reaches a consumer after its error.
  EXPECT_EQ(consumed, 2u);
}

// Two consumers side by side each see every byte in order, copied and lent alike, and the
// chunks they share are reused once both have passed them.
TEST(BackgroundSinkTest, TwoConsumersEachSeeEveryByteInOrder) {
  ByteBuffer first;
  ByteBuffer second;
  ByteBuffer expected;
  // The 3 odd bytes keep the lent buffer from being a whole number of chunks.
  const ByteBuffer lent(2 * BackgroundSink::kChunkBytes + 3, 9);
  {
    BackgroundSink sink([&](ByteSpan chunk) { first.insert(first.end(), chunk.begin(), chunk.end()); },
                        [&](ByteSpan chunk) { second.insert(second.end(), chunk.begin(), chunk.end()); },
                        2);
    std::mt19937 rng(5);
    for (size_t round = 0; round < 3; ++round) {
      // The length grows by 17 bytes a round (0, 17, 34 over five chunks), so the copied part ends
      // at another place in a chunk each time before the lent bytes follow.
      ByteBuffer piece(5 * BackgroundSink::kChunkBytes + 17 * round);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      sink.update(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
      sink.update_borrowed(lent);
      expected.insert(expected.end(), lent.begin(), lent.end());
    }
    sink.finish();
  }
  EXPECT_TRUE(first == expected);
  EXPECT_TRUE(second == expected);
}

// Either consumer failing reaches the producer, and the other one's thread still ends: finish
// neither hangs nor loses the error.
TEST(BackgroundSinkTest, EitherOfTwoConsumersFailingReachesTheProducer) {
  for (const bool first_fails : {true, false}) {
    size_t consumed = 0;
    // Only the failing consumer counts its calls, so the final count says nothing about how far
    // the other one got.
    const auto failing = [&](ByteSpan) {
      if (++consumed == 2) throw EngineError::io_from_errno(ENOSPC);
    };
    const auto passing = [](ByteSpan) {};
    // The two lambdas have different types, so one side of each conditional is made a
    // std::function explicitly to give both a common type. The failing consumer takes the first
    // place in one round and the second in the other.
    BackgroundSink sink(first_fails ? std::function<void(ByteSpan)>(failing) : passing,
                        first_fails ? std::function<void(ByteSpan)>(passing) : failing);
    const ByteBuffer chunk(BackgroundSink::kChunkBytes, 1);
    const auto e = error_of([&] {
      for (size_t i = 0; i < 4 * BackgroundSink::kMaxQueuedChunks; ++i) sink.update(chunk);
      sink.finish();
    });
    ASSERT_TRUE(e) << first_fails;
    EXPECT_EQ(e->first, EngineErrorKind::IoError);
    EXPECT_EQ(consumed, 2u);
  }
}

// The first consumer's end step (the container's sync) runs on its thread after it has seen
// every byte of a finished stream, while the second may still be at work; it does not run for
// a stream the destructor abandons, and its failure is the one finish reports.
TEST(BackgroundSinkTest, TheEndStepFollowsTheLastChunkOfAFinishedStreamOnly) {
  const ByteBuffer piece(3 * BackgroundSink::kChunkBytes + 11, 6);
  // In the second round the sink is left to its destructor. The inner block ends before the
  // checks, so its threads are done when the counters are read.
  for (const bool finished : {true, false}) {
    ByteBuffer seen;
    size_t seen_at_end = 0;
    int ends = 0;
    {
      BackgroundSink sink([&](ByteSpan chunk) { seen.insert(seen.end(), chunk.begin(), chunk.end()); },
                          [](ByteSpan) {}, 2, {}, {}, [&] {
                            // The size seen at this moment is kept, which shows whether the step
                            // ran after the last chunk or too early.
                            ++ends;
                            seen_at_end = seen.size();
                          });
      sink.update(piece);
      if (finished) sink.finish();
    }
    // Without finish the bytes are still passed on, but the end step is left out, so it can stand
    // for a stream that completed.
    EXPECT_EQ(ends, finished ? 1 : 0) << finished;
    if (finished) {
      EXPECT_EQ(seen_at_end, piece.size());
    }
  }

  // Both consumers succeed here and the end step alone fails, so finish must wait for that step
  // and cannot report success once the last chunk is consumed.
  BackgroundSink failing([](ByteSpan) {}, [](ByteSpan) {}, 2, {}, {},
                         [] { throw EngineError::io_from_errno(EIO); });
  failing.update(piece);
  const auto e = error_of([&] { failing.finish(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EngineErrorKind::IoError);
}

// Bytes handed over reach both consumers before the stream ends, a part of a chunk included;
// what follows still comes after them, in order.
TEST(BackgroundSinkTest, HandedOverBytesArriveBeforeTheStreamEnds) {
  // Promises and buffers are declared before the sink, so they are destroyed after it and its
  // threads can use them up to the end.
  std::promise<void> first_seen;
  std::promise<void> second_seen;
  ByteBuffer first;
  ByteBuffer second;
  const auto collect = [](ByteBuffer& into, std::promise<void>& seen) {
    return [&into, &seen](ByteSpan chunk) {
      // The promise may be fulfilled just once, as a second set_value throws. The empty buffer
      // marks the first chunk.
      if (into.empty()) seen.set_value();
      into.insert(into.end(), chunk.begin(), chunk.end());
    };
  };
  BackgroundSink sink(collect(first, first_seen), collect(second, second_seen), 2);
  sink.update(ByteBuffer(10, 3));
  sink.hand_over();
  // The wait happens before finish, so the bytes can have arrived only because of hand_over. The
  // time limit turns a sink that holds them back into a failed test instead of one that hangs.
  ASSERT_EQ(first_seen.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second_seen.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  sink.update(ByteBuffer(5, 4));
  sink.finish();
  ByteBuffer expected(10, 3);
  // Adds five bytes of value 4: the first number is the count and the second the value.
  expected.insert(expected.end(), 5, 4);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

// --- radix sort ---

struct RadixCase {
  // Used as the last part of the generated test name, so it must be unique and may hold only
  // letters, digits and underscores.
  const char* name;
  size_t size;
  // Gives the value for item i. It may use the generator, the index or neither.
  std::function<uint64_t(std::mt19937_64&, size_t)> value;
};

class RadixSortTest : public testing::TestWithParam<RadixCase> {};

// Items of two key words and a payload that shows order among equal keys; compared with a stable
// comparison sort, across the sizes where the sort changes method.
TEST_P(RadixSortTest, MatchesAStableComparisonSort) {
  struct Item {
    uint64_t hi;
    int64_t lo;
    // The index before sorting. It is unique, so it identifies an item even among equal keys, and
    // comparing positions alone shows both a wrong order and a lost stability.
    uint32_t position;
  };
  const RadixCase& c = GetParam();
  std::mt19937_64 rng(11);
  std::vector<Item> items(c.size);
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t v = c.value(rng, i);
    // The value is split into two key words: the upper 44 bits, and the lower 20 bits shifted to
    // run from -524288 to 524287. For 42 that gives hi 0 and lo -524246. Small values thus differ
    // only in the second word, and that word takes both signs.
    items[i] = {v >> 20, static_cast<int64_t>(v & 0xfffff) - 0x80000, static_cast<uint32_t>(i)};
  }
  std::vector<Item> expected = items;
  std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) {
    return std::tie(a.hi, a.lo) < std::tie(b.hi, b.lo);
  });
  radix_sort(items, [](const Item& it) {
    // The more significant word goes first. The signed word passes through signed_order_key
    // because a plain cast to unsigned would put negative numbers after positive ones.
    return std::array<uint64_t, 2>{it.hi, signed_order_key(it.lo)};
  });
  ASSERT_EQ(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // A fatal check, so a wrong sort reports its first bad place and not thousands of them.
    ASSERT_EQ(items[i].position, expected[i].position) << c.name << " at " << i;
  }
}

// Sizes 63 and 65 lie on either side of 64. The cases with few or equal keys depend on stability
// for their order, and "reversed" uses ~i, which falls as i grows.
INSTANTIATE_TEST_SUITE_P(
    Distributions, RadixSortTest,
    testing::Values(
        RadixCase{"empty", 0, [](std::mt19937_64& r, size_t) { return r(); }},
        RadixCase{"one", 1, [](std::mt19937_64& r, size_t) { return r(); }},
        RadixCase{"small", 63, [](std::mt19937_64& r, size_t) { return r(); }},
        RadixCase{"just_above_small", 65, [](std::mt19937_64& r, size_t) { return r() % 7; }},
        RadixCase{"random", 200000, [](std::mt19937_64& r, size_t) { return r(); }},
        RadixCase{"few_keys", 100000, [](std::mt19937_64& r, size_t) { return r() % 5; }},
        RadixCase{"all_equal", 50000, [](std::mt19937_64&, size_t) { return uint64_t{42}; }},
        RadixCase{"sorted", 50000, [](std::mt19937_64&, size_t i) { return uint64_t{i} * 3; }},
        RadixCase{"reversed", 50000, [](std::mt19937_64&, size_t i) { return ~uint64_t{i}; }},
        // Skewed: one value holds most items, so one bucket is split again.
        RadixCase{"skewed", 120000,
                  [](std::mt19937_64& r, size_t) { return r() % 4 == 0 ? r() : uint64_t{1} << 40; }}),
    [](const testing::TestParamInfo<RadixCase>& info) { return std::string(info.param.name); });

// --- external component files and identity headers ---

TEST(ComponentFileTest, WritesHeaderAndOpensAgainstTheRecord) {
  TempDir dir;
  // The file goes into a subdirectory that the test has not created. The key carries index id 3,
  // and 77 is the fingerprint that appears again in the expected component id.
  auto writer = create_external_component_file(dir.path(), 8, "sub/node_prop_eq_3.dat",
                                               ComponentKey::of(K::NodePropertyEqualityIndex, 3), 77);
  const ByteBuffer big(10000, 0x5a);
  write_hashed_bytes(writer, bytes_of("abc"));
  // Written in two calls, but the length and digest must cover both as one payload of 3 + 10000
  // bytes.
  write_hashed_bytes(writer, big);
  std::vector<ComponentDependency> deps = {{ComponentDependency::SourceGroup{2, Digest32{}}}};
  const ComponentRecord r = finish_external_component(std::move(writer), deps);
  EXPECT_EQ(r.payload_len, 10003u);
  ByteBuffer all = {'a', 'b', 'c'};
  all.insert(all.end(), big.begin(), big.end());
  EXPECT_EQ(r.payload_digest, sha256(all));
  EXPECT_EQ(r.requirement, ComponentRequirement::optional(3));
  EXPECT_EQ(r.trust_class, ComponentTrust::SecondaryIndex);
  EXPECT_EQ(r.dependency_digest, dependency_digest(deps));
  EXPECT_EQ(r.component_id, component_identity_digest(8, r.key(), 1, 10003, sha256(all),
                                                      dependency_digest(deps), 77));
  const ByteBuffer file = file_bytes(dir.path() / "sub/node_prop_eq_3.dat");
  ASSERT_EQ(file.size(), 192u + 10003u);
  EXPECT_EQ(file[129], 1);
  // The index id is stored at byte 168 as eight little-endian bytes; byte 129 above flags that it
  // is there.
  EXPECT_EQ(to_hex(ByteSpan(file).subspan(168, 8)), "0300000000000000");

  const auto opened = open_external_component(dir.path(), 8, r);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->offset, 192u);
  EXPECT_EQ(ByteBuffer(opened->bytes().begin(), opened->bytes().end()), all);
  // For an external handle no container context is needed, so a null one is accepted here, while a
  // packed handle is refused without it.
  EXPECT_TRUE(open_core_component(dir.path(), 8, r, nullptr));

  ComponentRecord later = r;
  // The file is untouched and only the record changes. The header stored in the file holds the
  // values from the time of writing, so a record with another generation, or another segment id as
  // below, no longer fits it.
  later.created_generation = 2;
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { open_external_component(dir.path(), 8, later); }),
            "component identity header does not match manifest for NodePropertyEqualityIndex { index_id: 3 }");
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { open_external_component(dir.path(), 9, r); }),
            "component identity header does not match manifest for NodePropertyEqualityIndex { index_id: 3 }");
  ComponentRecord longer = r;
  // One byte more than the file has: 192 + 10004 = 10196 against 10195. The message is about the
  // range, not about the header, though the header's length differs as well.
  std::get<ExternalFile>(longer.handle).payload_len = 10004;
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { open_external_component(dir.path(), 8, longer); }),
            fmt::format("component payload range [192, 10196) does not match file length 10195 for {}",
                        (dir.path() / "sub/node_prop_eq_3.dat").string()));
  ComponentRecord missing = r;
  std::get<ExternalFile>(missing.handle).relative_path = "absent.dat";
  // A missing file is an I/O error and not a corrupt record, so callers can tell the two apart.
  EXPECT_EQ(error_of([&] { open_external_component(dir.path(), 8, missing); })->first,
            EngineErrorKind::IoError);

  // The path is checked before anything is created, which the absence of the file confirms.
  EXPECT_EQ(message_of(EngineErrorKind::ManifestError, [&] {
              create_external_component_file(dir.path(), 8, "/abs.dat", ComponentKey::of(K::DegreeDelta), 1);
            }),
            "component relative path must not be absolute");
  EXPECT_FALSE(std::filesystem::exists("/abs.dat"));
}

TEST(ComponentFileTest, EmptyPayloadsAndWholeFileHandles) {
  TempDir dir;
  auto writer = create_external_component_file(dir.path(), 2, "degree_delta.dat",
                                               ComponentKey::of(K::DegreeDelta), 5);
  const ComponentRecord r = finish_external_component(std::move(writer), {});
  EXPECT_EQ(r.payload_len, 0u);
  EXPECT_EQ(r.payload_digest, sha256({}));
  const ByteBuffer file = file_bytes(dir.path() / "degree_delta.dat");
  ASSERT_EQ(file.size(), 192u);
  EXPECT_EQ(file[129], 0);
  EXPECT_EQ(to_hex(ByteSpan(file).subspan(168, 8)), "0000000000000000");
  // An empty payload behind a valid header opens normally, with length 0. This differs from the
  // file without any bytes below, which gives no component.
  const auto opened = open_external_component(dir.path(), 2, r);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->len, 0u);

  write_file_synced(dir.path() / "empty.dat", "");
  ComponentRecord whole = r;
  // The largest uint64 as length stands for the whole file. With that handle a file of zero bytes
  // is reported as absent, not as an error.
  whole.handle = ExternalFile{"empty.dat", 192, std::numeric_limits<uint64_t>::max()};
  EXPECT_FALSE(open_external_component(dir.path(), 2, whole));
  // With an explicit length of 0 the same empty file is an error: the special treatment belongs to
  // the whole-file length alone.
  std::get<ExternalFile>(whole.handle).payload_len = 0;
  std::get<ExternalFile>(whole.handle).payload_offset = 0;
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { open_external_component(dir.path(), 2, whole); }),
            fmt::format("manifest component file is empty for {}", (dir.path() / "empty.dat").string()));
  // A whole-file handle over a real file matches only a header that says the same.
  std::get<ExternalFile>(whole.handle) = {"degree_delta.dat", 192, std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { open_external_component(dir.path(), 2, whole); }),
            "component identity header does not match manifest for DegreeDelta");
}

TEST(ComponentFileTest, HeaderParserChecksInOrder) {
  ComponentRecord r;
  r.kind = K::NodePropertyRangeIndex;
  r.index_id = 4;
  r.handle = ExternalFile{"x.dat", 192, 0};
  // A digest of zeros is still a digest, so the encoded header has flag 1 with zero digest bytes.
  // The edits below rely on this: clearing the flag alone leaves a valid header, and one nonzero
  // digest byte is then enough to make it invalid.
  r.payload_digest = Digest32{};
  const IdentityHeaderBytes good = encode_component_identity_header(identity_header_for(1, r));
  EXPECT_EQ(parse_component_identity_header(good).key, ComponentKey::of(K::NodePropertyRangeIndex, 4));
  struct Case {
    // Pairs of byte offset and new value, applied to a copy of the valid header.
    std::vector<std::pair<size_t, uint8_t>> edits;
    std::string message;
  };
  // The edits touch byte 7 of the magic, the version at 8, reserved bytes at 11, 133 and 191, the
  // kind tag at 24, the digest flag at 128 and the index flag at 129. Clearing the index flag
  // alone leaves id 4 at byte 168, which is an error of its own. The case for a missing index id
  // therefore clears both and sets a tag that needs one.
  const std::vector<Case> cases = {
      {{{7, 1}}, "component identity header has bad magic"},
      {{{8, 2}}, "unsupported component identity header version 2"},
      {{{11, 1}}, "component identity header reserved field is nonzero"},
      {{{133, 1}}, "component identity header reserved bytes are nonzero"},
      {{{191, 1}}, "component identity header reserved bytes are nonzero"},
      {{{128, 2}}, "component identity header has invalid payload digest flag"},
      {{{128, 0}, {140, 1}}, "component identity header has digest bytes without payload digest flag"},
      {{{129, 0}}, "component identity header has index_id bytes without index flag"},
      {{{129, 2}}, "component identity header has invalid index_id flag"},
      {{{24, 1}}, "component kind tag 1 does not accept index_id"},
      {{{24, 17}, {129, 0}, {168, 0}}, "component kind tag 17 requires index_id"},
      {{{24, 35}}, "component identity header has unknown kind tag"},
  };
  for (const auto& c : cases) {
    IdentityHeaderBytes b = good;
    for (const auto& [at, v] : c.edits) b[at] = v;
    EXPECT_EQ(message_of(EngineErrorKind::ManifestError, [&] { parse_component_identity_header(b); }),
              c.message);
  }
  // One byte short of the 192 that a header takes.
  EXPECT_EQ(message_of(EngineErrorKind::ManifestError,
                       [&] { parse_component_identity_header(ByteSpan(good).subspan(0, 191)); }),
            "component identity header is too short");
  // Flag 0 with zero digest bytes is a header without payload digest.
  IdentityHeaderBytes no_digest = good;
  no_digest[128] = 0;
  EXPECT_EQ(parse_component_identity_header(no_digest).payload_digest_flag, 0);
}

// --- record components ---

NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::string key = "") {
  NodeRecord n;
  n.id = id;
  // The labels are taken as sorted without a check, so callers must pass them in ascending order.
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = std::move(key);
  return n;
}

TEST(RecordComponentsTest, NodeAndEdgeRecordBytes) {
  NodeRecord n = node(1, {7});
  n.created_at = 2;
  n.updated_at = -1;
  n.weight = 1.0f;
  // The buffer starts with a stray byte to show that the encoder replaces what is in it and does
  // not append. The same buffer is used again for each record below.
  ByteBuffer out = {0xff};
  encode_node_record(n, out);
  // In order: label count 1, label 7, key length 0, created_at 2, updated_at -1, the float 1.0,
  // the property map's length 1 and the single byte of an empty map. That is 1 + 4 + 2 + 8 + 8 + 4
  // + 4 + 1 = 32 bytes.
  EXPECT_EQ(to_hex(out), "01" "07000000" "0000" "0200000000000000" "ffffffffffffffff" "0000803f"
                         "01000000" "80");
  EXPECT_EQ(out.size(), 32u);

  encode_node_record(node(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), out);
  // Ten labels take 40 bytes after the count byte, so the key length moves to offset 41. The fixed
  // fields make up 27 bytes, the labels 40 and the empty map 1.
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(41, 2)), "0000");
  EXPECT_EQ(out.size(), 27u + 40u + 1u);

  // 65535 is the longest key that the two-byte length can hold, and it is stored as ffff. One byte
  // more must be refused, because the length would wrap to 0.
  encode_node_record(node(1, {1}, std::string(65535, 'k')), out);
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(5, 2)), "ffff");
  EXPECT_EQ(message_of(EngineErrorKind::SerializationError,
                       [&] { encode_node_record(node(1, {1}, std::string(65536, 'k')), out); }),
            "node key exceeds maximum length of 65535 bytes");

  EdgeRecord e;
  e.from = 3;
  e.to = 4;
  e.label_id = 5;
  e.valid_from = 10;
  write_edge_record(e, out);
  ASSERT_EQ(out.size(), 61u);
  // The eight bytes at offset 48 are the largest int64 in little-endian form, a default, as the
  // test does not set that field.
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(48, 8)), "ffffffffffffff7f");
  EXPECT_EQ(to_hex(ByteSpan(out).subspan(0, 20)), "0300000000000000" "0400000000000000" "05000000");
}

TEST(RecordComponentsTest, OversizedMapsAndRecordsAreRefused) {
  NodeRecord n = node(1, {1});
  n.props.insert_or_assign("name", PropValue::string("abcdefgh"));
  // The encoded length is measured, not written down, so the limits below sit exactly at the
  // border and one byte under it.
  const size_t map_len = encode_prop_map(n.props).size();
  ByteBuffer out;
  RecordSizeLimits limits;
  // The limit is inclusive: a map of exactly this many bytes is accepted.
  limits.max_prop_map_bytes = map_len;
  EXPECT_NO_THROW(encode_node_record(n, out, limits));
  limits.max_prop_map_bytes = map_len - 1;
  EXPECT_EQ(message_of(EngineErrorKind::SerializationError, [&] { encode_node_record(n, out, limits); }),
            fmt::format("node property map of {} bytes exceeds maximum length of {} bytes", map_len,
                        map_len - 1));
  RecordSizeLimits record_limit;
  // The record is 31 bytes plus the map: 27 for the fixed fields and 4 for the one label. The
  // limit is set one byte below that.
  record_limit.max_record_bytes = 31 + map_len - 1;
  EXPECT_EQ(message_of(EngineErrorKind::SerializationError,
                       [&] { encode_node_tables(std::vector<NodeRecord>{n}, record_limit); }),
            fmt::format("node record of {} bytes exceeds maximum length of {} bytes", 31 + map_len,
                        31 + map_len - 1));
  EdgeRecord e;
  e.props = n.props;
  // `limits` still holds the value that is one byte too small, so the edge encoder is checked
  // against the same border.
  EXPECT_EQ(message_of(EngineErrorKind::SerializationError,
                       [&] { encode_edge_tables(std::vector<EdgeRecord>{e}, limits); }),
            fmt::format("edge property map of {} bytes exceeds maximum length of {} bytes", map_len,
                        map_len - 1));
}

TEST(RecordComponentsTest, TablesAndMetadata) {
  const auto empty_nodes = encode_node_tables({});
  // An empty table is just its eight-byte count of zero.
  EXPECT_EQ(empty_nodes.records, ByteBuffer(8, 0));
  // The 48-byte header gives its own size (0x30), then where rows, label offsets and labels start:
  // 48, 48 and 56. The offset list has one entry more than there are nodes, so even an empty table
  // has its closing 0, the last eight bytes.
  EXPECT_EQ(to_hex(empty_nodes.metadata),
            "0000000000000000" "3000" "0800" "00000000" "3000000000000000" "3000000000000000"
            "3800000000000000" "0000000000000000" "0000000000000000");
  const auto empty_edges = encode_edge_tables({});
  EXPECT_EQ(empty_edges.records, ByteBuffer(8, 0));
  EXPECT_EQ(empty_edges.metadata, ByteBuffer(8, 0));
  EXPECT_EQ(encode_tombstones({}), ByteBuffer(8, 0));

  std::vector<NodeRecord> nodes = {node(4, {1, 2, 3}, "ab"), node(9, {5, 6})};
  nodes[0].seq = 77;
  nodes[1].updated_at = 12;
  const auto t = encode_node_tables(nodes);
  // Index: count, then (id, offset) pairs; records follow at 8 + 16 * 2 = 40.
  EXPECT_EQ(to_hex(ByteSpan(t.records).subspan(0, 40)),
            "0200000000000000" "0400000000000000" "2800000000000000" "0900000000000000"
            "5200000000000000");
  EXPECT_EQ(t.records.size(), 40u + 42u + 36u);
  // The header, two 48-byte rows, three label offsets of 8 bytes and five labels of 4 bytes.
  ASSERT_EQ(t.metadata.size(), 48u + 96u + 24u + 20u);
  EXPECT_EQ(to_hex(ByteSpan(t.metadata).subspan(40, 8)), "0500000000000000");
  const ByteSpan row0 = ByteSpan(t.metadata).subspan(48, 48);
  // The row repeats the record's offset 40 (0x28) and length 42 (0x2a), so it must agree with the
  // records table. Further on come the key length 2 and seq 77 (0x4d).
  EXPECT_EQ(to_hex(row0), "0400000000000000" "2800000000000000" "2a000000" "0000000000000000"
                          "00000000" "0200" "4d00000000000000" "000000000000");
  // Offsets 0, 3 and 5 count labels, not bytes: the first node owns entries [0, 3) of the shared
  // label list and the second [3, 5).
  EXPECT_EQ(to_hex(ByteSpan(t.metadata).subspan(144, 24)),
            "0000000000000000" "0300000000000000" "0500000000000000");
  EXPECT_EQ(to_hex(ByteSpan(t.metadata).subspan(168)),
            "01000000020000000300000005000000" "06000000");

  EdgeRecord e;
  e.id = 6;
  e.seq = 3;
  const auto et = encode_edge_tables(std::vector<EdgeRecord>{e});
  ASSERT_EQ(et.metadata.size(), 88u);
  EXPECT_EQ(to_hex(ByteSpan(et.metadata).subspan(8 + 60, 8)), "ffffffffffffff7f");
  // 0x3d = 61, the length of an edge record with an empty property map.
  EXPECT_EQ(to_hex(ByteSpan(et.metadata).subspan(8 + 16, 4)), "3d000000");

  using T = TombstoneEntry;
  // Given out of order on purpose: the encoding puts nodes before edges and sorts by id within
  // each, so the result is node 3, node 7, edge 5. Each entry is a kind byte and three eight-byte
  // values, 25 bytes, which makes 8 + 3 * 25 = 83.
  const std::vector<T> tombs = {{T::Kind::Edge, 5, 1, 2}, {T::Kind::Node, 7, 3, 4}, {T::Kind::Node, 3, -1, 6}};
  const ByteBuffer tb = encode_tombstones(tombs);
  ASSERT_EQ(tb.size(), 83u);
  EXPECT_EQ(to_hex(ByteSpan(tb).subspan(0, 8 + 25)),
            "0300000000000000" "00" "0300000000000000" "ffffffffffffffff" "0600000000000000");
  // The second entry starts at 8 + 25 = 33 and the third at 58.
  EXPECT_EQ(to_hex(ByteSpan(tb).subspan(33, 9)), "000700000000000000");
  EXPECT_EQ(to_hex(ByteSpan(tb).subspan(58, 9)), "010500000000000000");
}

// --- sidecar names ---

TEST(SidecarFilesTest, RelativePaths) {
  // A double slash or a dot step inside the path is accepted, while a leading "./" and any ".."
  // are refused below.
  for (const char* ok : {"a//b.dat", "a/./b.dat", "segment.core", "sub/x"}) {
    EXPECT_NO_THROW(validate_component_relative_path(ok)) << ok;
  }
  // The order of the checks shows in the messages: a trailing backslash counts as an ending
  // separator before it counts as a backslash. The bytes c2 85 are the UTF-8 form of the control
  // character U+0085, so looking at ASCII alone is not enough. The literals are split after the
  // escapes because a following "b" would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "component relative path is empty"},
      {"a/", "component relative path must not end with a separator"},
      {"a\\", "component relative path must not end with a separator"},
      {"a\\b.dat", "component relative path must not contain backslashes"},
      {"a\tb.dat", "component relative path must not contain control characters"},
      {"a\x7f" "b", "component relative path must not contain control characters"},
      {"a\xc2\x85" "b", "component relative path must not contain control characters"},
      {"/b.dat", "component relative path must not be absolute"},
      {"./b.dat", "component relative path must be normalized"},
      {"a/../b.dat", "component relative path must be normalized"},
      {"..", "component relative path must be normalized"},
  };
  for (const auto& [path, message] : bad) {
    EXPECT_EQ(message_of(EngineErrorKind::ManifestError, [&] { validate_component_relative_path(path); }),
              message)
        << path;
  }
}

TEST(SidecarFilesTest, GenerationAndTemporaryNames) {
  // The generation goes in front of the last extension as 16 decimal digits padded with zeros. A
  // name whose only dots are leading ones, such as ".hidden" or "..", has no extension, so the
  // generation goes at the end.
  const std::vector<std::tuple<std::string, uint64_t, std::string>> cases = {
      {"node_prop_eq_3.dat", 7, "node_prop_eq_3.g0000000000000007.dat"},
      {"planner_stats.dat", 12, "planner_stats.g0000000000000012.dat"},
      {"x", 1, "x.g0000000000000001"},
      {"sub/a.b.c", 2, "sub/a.b.g0000000000000002.c"},
      {".hidden", 3, ".hidden.g0000000000000003"},
      {"..", 4, "...g0000000000000004"},
  };
  for (const auto& [path, generation, expected] : cases) {
    EXPECT_EQ(generation_sidecar_file_name(path, generation), expected);
  }
  // Two calls with the same arguments from the same process must still give different names, or
  // two refreshes would write to one file.
  const std::string a = refresh_tmp_sidecar_file_name("sub/dense_hnsw_meta.dat", 1);
  const std::string b = refresh_tmp_sidecar_file_name("sub/dense_hnsw_meta.dat", 1);
  EXPECT_NE(a, b);
  const std::string prefix = fmt::format("sub/.dense_hnsw_meta.refresh_tmp.{}.", ::getpid());
  EXPECT_EQ(a.substr(0, prefix.size()), prefix);
  // 22 characters: ".g", 16 digits and ".dat".
  EXPECT_EQ(a.substr(a.size() - 22), ".g0000000000000001.dat");
  // The name made here must be one that the clean-up recognises. The check takes a bare file name,
  // so the directory is removed first.
  EXPECT_TRUE(is_stale_sidecar_name(std::filesystem::path(a).filename().string()));
  // A lower bound that a count of milliseconds exceeds and a count of seconds would miss by a
  // factor of about a thousand.
  EXPECT_GT(current_unix_ms(), 1600000000000);
}

TEST(SidecarFilesTest, StaleNames) {
  // A generation mark counts with exactly 16 digits; 15 or 17 do not match. It must end the name
  // or be followed by ".dat", so ".gz" after it does not count, while ".gz" before it does no
  // harm.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"node_prop_eq_3.g0000000000000002.dat", true},
      {"x.g000000000000002.dat", false},
      {"x.g00000000000000002.dat", false},
      {"x.g0000000000000002", true},
      {"a.gz.g0000000000000001.dat", true},
      {"a.g0000000000000001.gz", false},
      {".dense_hnsw_meta.refresh_tmp.99.0.g0000000000000001.dat", true},
      {"anything.refresh_tmp.x", true},
      {"segment.core", false},
      {"segment_manifest.dat", false},
  };
  for (const auto& [name, stale] : cases) EXPECT_EQ(is_stale_sidecar_name(name), stale) << name;
}

TEST(SidecarFilesTest, CleanupRemovesOnlyUnreferencedStaleFiles) {
  TempDir dir;
  const auto d = dir.path();
  std::filesystem::create_directories(d / "sub");
  for (const char* name : {"node_prop_eq_3.g0000000000000002.dat", "node_prop_eq_3.g0000000000000001.dat",
                           "x.g000000000000002.dat", "sub/a.g0000000000000001.dat",
                           ".p.refresh_tmp.1.0.g0000000000000001.dat", "segment.core.tmp",
                           "sub/kept.g0000000000000005.dat", "future.g0000000000000009.dat"}) {
    write_file_synced(d / name, "x");
  }
  // Without a manifest nothing is touched.
  clean_segment_sidecar_files(d);
  EXPECT_TRUE(std::filesystem::exists(d / "sub/a.g0000000000000001.dat"));

  SegmentComponentManifest m;
  ComponentRecord r;
  r.kind = K::NodePropertyEqualityIndex;
  r.index_id = 3;
  r.component_id[0] = 1;
  r.handle = ExternalFile{"node_prop_eq_3.g0000000000000002.dat", 192, 0};
  r.dependency_digest = dependency_digest({});
  m.components.push_back(r);
  r.kind = K::DegreeDelta;
  r.index_id = 0;
  r.component_id[0] = 2;
  // The manifest spells the path with a double slash while the directory walk finds "sub/kept...".
  // The two must be treated as the same file, or a file in use would be deleted.
  r.handle = ExternalFile{"sub//kept.g0000000000000005.dat", 192, 0};
  r.requirement = ComponentRequirement::optional(2);
  m.components.push_back(r);
  SegmentComponentRecordWireV1 unknown = component_record_to_wire(r);
  unknown.component_id[0] = 3;
  // A kind tag that this code does not know. The file it refers to must be kept all the same,
  // although its name looks stale.
  unknown.kind_tag = 90;
  unknown.handle = component_handle_to_wire(ExternalFile{"future.g0000000000000009.dat", 192, 0});
  m.unknown_components.push_back(unknown);
  write_segment_manifest(d, m);
  // A link with a stale name whose target is stale and gets removed. The link itself stays, and is
  // left pointing at nothing.
  std::filesystem::create_symlink(d / "node_prop_eq_3.g0000000000000001.dat", d / "link.g0000000000000001.dat");

  clean_segment_sidecar_files(d);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
    left.insert(e.path().lexically_relative(d).generic_string());
  }
  // Three files are gone: the older generation of node_prop_eq_3, sub/a and the refresh temporary.
  // "segment.core.tmp" and the name with 15 digits stay because they do not match the stale
  // pattern.
  EXPECT_EQ(left, (std::set<std::string>{"node_prop_eq_3.g0000000000000002.dat", "x.g000000000000002.dat",
                                         "segment.core.tmp", "sub", "sub/kept.g0000000000000005.dat",
                                         "future.g0000000000000009.dat", "segment_manifest.dat",
                                         "link.g0000000000000001.dat"}));
}

// --- publishing a new segment's manifest ---

TEST(ManifestPublishTest, BuildsSortedManifestThatPassesTheRootCheck) {
  TempDir dir;
  auto records = write_minimal_segment(dir.path(), 11);
  auto eq5 = create_external_component_file(dir.path(), 11, "node_prop_eq_5.dat",
                                            ComponentKey::of(K::NodePropertyEqualityIndex, 5), 1);
  auto eq2 = create_external_component_file(dir.path(), 11, "node_prop_eq_2.dat",
                                            ComponentKey::of(K::NodePropertyEqualityIndex, 2), 1);
  records.push_back(finish_external_component(std::move(eq5), {}));
  records.push_back(finish_external_component(std::move(eq2), {}));
  // The index files were added as 5 and then 2, and now the whole list is reversed, so the builder
  // cannot rely on the order it is given.
  std::reverse(records.begin(), records.end());

  const auto summary = build_segment_component_manifest(dir.path(), 11, 4, 6, records,
                                                        ComponentManifestBuildKind::Flush);
  const auto m = segment_manifest_path(dir.path());
  EXPECT_EQ(m.generation, 1u);
  EXPECT_TRUE(m.unknown_components.empty());
  EXPECT_EQ(m.build_kind, ComponentManifestBuildKind::Flush);
  EXPECT_EQ(segment_component_manifest_to_wire(m).build_kind_tag, 1);
  std::vector<ComponentKey> order;
  for (const auto& r : m.components) order.push_back(r.key());
  // Sorted by kind and then by index id: the 14 core components take places 0 to 13, the two
  // equality indexes 14 and 15 with id 2 before 5, and the container place 16.
  EXPECT_EQ(order[5], ComponentKey::of(K::KeyIndex));
  EXPECT_EQ(order[14], ComponentKey::of(K::NodePropertyEqualityIndex, 2));
  EXPECT_EQ(order[15], ComponentKey::of(K::NodePropertyEqualityIndex, 5));
  EXPECT_EQ(order[16], ComponentKey::of(K::PackedSegmentContainer));

  // The root's view of the segment: id 11, 4 nodes, 6 edges, format version 10 and the data id
  // from the summary. The check compares these with the manifest.
  SegmentInfo info{11, 4, 6, 10, summary.segment_data_id};
  EXPECT_EQ(summary.segment_id, 11u);
  EXPECT_EQ(summary.segment_format_version, 10u);
  const SegmentDataIdentity id = check_segment_manifest_root(info, m);
  EXPECT_EQ(id.data_id, summary.segment_data_id);

  struct Case {
    std::function<void(SegmentInfo&, SegmentComponentManifest&)> edit;
    std::string message;
  };
  // Most edits change one side only, so root and manifest disagree. The last two change the data
  // id on both sides alike: the sides then agree, and the fault is found because the id is zero or
  // does not match what the components give.
  const std::vector<Case> cases = {
      {[](auto& i, auto&) { i.id = 12; }, "segment manifest id 11 does not match root segment 12"},
      {[](auto& i, auto&) { i.node_count = 5; },
       "segment manifest node_count 4 does not match root node_count 5 for segment 11"},
      {[](auto& i, auto&) { i.edge_count = 5; },
       "segment manifest edge_count 6 does not match root edge_count 5 for segment 11"},
      {[](auto& i, auto&) { i.segment_data_id[0] ^= 1; },
       "segment manifest segment_data_id does not match root for segment 11"},
      {[](auto&, auto& mm) { mm.segment_format_version = 9; },
       "unsupported segment manifest version 9; rebuild the database"},
      {[](auto& i, auto&) { i.segment_format_version = 9; },
       "root manifest segment 11 has unsupported segment manifest version 9; rebuild the database"},
      {[](auto& i, auto& mm) {
         i.segment_data_id = {};
         mm.segment_data_id = {};
       },
       "root manifest segment 11 is missing segment_data_id; rebuild the database"},
      {[](auto& i, auto& mm) {
         i.segment_data_id[0] ^= 1;
         mm.segment_data_id[0] ^= 1;
       },
       "segment manifest segment_data_id does not match component source groups for segment 11"},
  };
  for (const auto& c : cases) {
    SegmentInfo i = info;
    SegmentComponentManifest mm = m;
    c.edit(i, mm);
    EXPECT_EQ(message_of(EngineErrorKind::CorruptRecord, [&] { check_segment_manifest_root(i, mm); }),
              c.message);
  }
  // A manifest read with an older payload version but the current envelope passes.
  auto wire = segment_component_manifest_to_wire(m);
  // Decoding accepts version 9 and keeps it, while the root check above refuses it.
  wire.segment_format_version = 9;
  EXPECT_EQ(segment_component_manifest_from_wire(wire).segment_format_version, 9u);
}

TEST(ManifestPublishTest, PublicationRulesInOrder) {
  TempDir dir;
  const auto base = write_minimal_segment(dir.path(), 2);
  // The kind must be in the list, as the result is dereferenced unchecked. The reference points
  // into the vector and does not survive a push_back or an erase.
  auto find = [](std::vector<ComponentRecord>& rs, K kind) -> ComponentRecord& {
    return *std::find_if(rs.begin(), rs.end(), [&](const auto& r) { return r.kind == kind; });
  };
  auto add = [&](std::vector<ComponentRecord>& rs, K kind, bool packed) {
    // A copy, not a reference, because the push_back below may move the vector's storage.
    ComponentRecord r = find(rs, K::KeyIndex);
    r.kind = kind;
    r.component_id[1] ^= static_cast<uint8_t>(kind);
    r.requirement = component_contract(kind).requirement;
    // A packed addition keeps KeyIndex's range [40, 48) and so overlaps it. In the sparse vector
    // case the missing metadata is reported instead, which shows that the overlap check comes
    // later.
    if (!packed) r.handle = ExternalFile{"x.dat", 192, r.payload_len};
    rs.push_back(r);
  };
  const std::string prefix = "refusing to publish segment_manifest.dat for segment 2: ";
  struct Case {
    std::function<void(std::vector<ComponentRecord>&)> edit;
    EngineErrorKind kind;
    std::string message;
  };
  using EK = EngineErrorKind;
  // Most messages carry the prefix with the segment id. The overlap comes from the range
  // validation and has its own error kind and no prefix.
  const std::vector<Case> cases = {
      {[](auto& rs) { rs.pop_back(); }, EK::CorruptRecord, prefix + "missing packed core container"},
      {[&](auto& rs) {
         // Two faults at once: TimestampIndex is missing and KeyIndex is not packed. KeyIndex
         // comes earlier in the order of kinds, so it is the one reported.
         rs.erase(std::find_if(rs.begin(), rs.end(), [](auto& r) { return r.kind == K::TimestampIndex; }));
         auto& key = find(rs, K::KeyIndex);
         key.handle = ExternalFile{"key.dat", 192, key.payload_len};
       },
       EK::CorruptRecord, prefix + "required component KeyIndex is not packed"},
      {[](auto& rs) { rs.erase(rs.begin() + 3); }, EK::CorruptRecord,
       prefix + "missing required component EdgeMetadata"},
      {[&](auto& rs) { add(rs, K::NodeSparseVectorBlob, true); }, EK::CorruptRecord,
       prefix + "vector blob component is missing NodeVectorMetadata"},
      {[&](auto& rs) { add(rs, K::NodeVectorMetadata, false); }, EK::CorruptRecord,
       prefix + "vector source truth component NodeVectorMetadata is not packed"},
      {[&](auto& rs) { add(rs, K::EdgeWeightIndex, false); }, EK::CorruptRecord,
       prefix + "component EdgeWeightIndex is not allowed as an external file"},
      {[&](auto& rs) {
         add(rs, K::EdgeWeightIndex, true);
         add(rs, K::EdgeValidToIndex, true);
       },
       EK::ManifestError, "packed component ranges overlap: previous=[40, 48), current=[40, 48)"},
  };
  for (const auto& c : cases) {
    auto rs = base;
    c.edit(rs);
    EXPECT_EQ(message_of(c.kind, [&] { check_component_set_for_publish(2, rs); }), c.message);
  }
  EXPECT_NO_THROW(check_component_set_for_publish(2, base));
  auto rs = base;
  // Removes NodeRecords. The builder needs it as a source component and fails with its own
  // message, without the publication prefix, and leaves no manifest file behind.
  rs.erase(rs.begin());
  EXPECT_EQ(message_of(EngineErrorKind::ManifestError,
                       [&] { build_segment_component_manifest(dir.path(), 2, 0, 0, rs); }),
            "missing source component NodeRecords");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "segment_manifest.dat"));
}

TEST(ManifestPublishTest, RecordOrder) {
  ComponentRecord a;
  a.kind = K::DegreeDelta;
  ComponentRecord b = a;
  // Paths compare as text, so "ab" comes before "abc". Both directions are checked, as the sort
  // needs a strict order.
  a.handle = ExternalFile{"ab", 192, 0};
  b.handle = ExternalFile{"abc", 192, 0};
  EXPECT_TRUE(component_record_order(a, b));
  EXPECT_FALSE(component_record_order(b, a));
  ComponentRecord packed = a;
  packed.handle = PackedRange{0, 0, {}};
  // For the same kind, external files come before packed ranges.
  EXPECT_TRUE(component_record_order(b, packed));
  // Copied before the generation is raised, so it keeps the lower one and must sort first.
  ComponentRecord older = packed;
  packed.created_generation = 2;
  EXPECT_TRUE(component_record_order(older, packed));
  ComponentRecord key;
  key.kind = K::KeyIndex;
  key.handle = PackedRange{100, 0, {}};
  // The kind outranks the handle: a packed KeyIndex comes before an external DegreeDelta, although
  // external goes first within one kind.
  EXPECT_TRUE(component_record_order(key, a));
  ComponentRecord p1 = packed, p2 = packed;
  std::get<PackedRange>(p1.handle).container_component_id[0] = 9;
  // The container id takes no part in the order: records that differ only there are equivalent, so
  // neither comes first.
  EXPECT_FALSE(component_record_order(p1, p2));
  EXPECT_FALSE(component_record_order(p2, p1));
}

}  // namespace
}  // namespace quarvelle
