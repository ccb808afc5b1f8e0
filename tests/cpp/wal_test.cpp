/*
 * Exercises the write-ahead log from the bytes of a single record up to crash recovery. Ops are
 * logged through a WalWriter or a GroupCommitState into a temporary directory, then the file is
 * read back with parse_records or replayed into a RecordingSink, often after bytes were cut,
 * zeroed or flipped by hand. Fault injectors make chosen writes and syncs fail or hang, which
 * shows when a writer becomes poisoned and which records survive. Recovery follows a fixed order:
 * replay a generation, truncate it to the end replay reports, then open it for appending. The last
 * tests cover engine threads and dropping a file's pages from the page cache.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "test_support.h"
#include "util/append_file.h"
#include "util/cached_pages.h"
#include "util/fs.h"
#include "util/thread.h"
#include "wal/group_commit.h"
#include "wal/wal_format.h"
#include "wal/wal_replay.h"
#include "wal/wal_writer.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::invalid_operation_of;
using test_support::to_hex;

// Bounds wait_for, so a notification that never comes fails the test after 30 seconds instead of
// hanging it.
constexpr auto kTestDeadline = std::chrono::seconds(30);

using test_support::read_file;
using test_support::TempDir;

// Truncates first, so a shorter image leaves no tail of the file it replaces.
void write_file(const fs::path& p, ByteSpan bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `n` bytes of `v`, little-endian; bytes past the eighth are zero padding.
void put_le(ByteBuffer& out, uint64_t v, size_t n) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the test on i. With v = 0 the
  // function doubles as a way to skip fields: put_le(p, 0, 22) writes 22 zero bytes.
  for (size_t i = 0; i < n; ++i) out.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}

// A complete record with a matching checksum around any payload.
ByteBuffer raw_record(uint64_t seq, ByteSpan payload) {
  // The body is the sequence number followed by the payload, and both the length and the checksum
  // cover just the body. A delete op has a payload of 17 bytes (tag, id, time), so its body is 25
  // bytes and the whole record 33. Many offsets in the tests below build on that 33.
  ByteBuffer body;
  put_le(body, seq, 8);
  body.insert(body.end(), payload.begin(), payload.end());
  ByteBuffer out;
  put_le(out, body.size(), 4);
  put_le(out, crc32(body), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ByteBuffer header_bytes() {
  const auto h = wal_file_header();
  return ByteBuffer(h.begin(), h.end());
}

struct ParsedRecord {
  // Length of the body as stored: it includes the 8-byte sequence but not the 8 bytes of length
  // and checksum in front.
  uint32_t len;
  uint64_t seq;
  WalOp op;
};

// Reads back every record after the header, checking each checksum, up to the end of the file or
// the zeros an open log keeps ahead of its end.
std::vector<ParsedRecord> parse_records(ByteSpan file) {
  std::vector<ParsedRecord> out;
  size_t pos = kWalHeaderSize;
  while (pos < file.size()) {
    WalCursor c{file.subspan(pos), 0};
    const uint32_t len = read_wal_u32(c);
    // A real body holds at least its 8-byte sequence, so a length of 0 can't belong to a record
    // and marks the zeros after the log's end.
    if (len == 0) break;
    const uint32_t crc = read_wal_u32(c);
    const ByteSpan body = file.subspan(pos + 8, len);
    // A mismatch is recorded as a test failure and parsing goes on, since EXPECT does not leave
    // the function.
    EXPECT_EQ(crc32(body), crc);
    WalCursor sc{body, 0};
    // decode_wal_op wants the body with the sequence still in front, so it gets the whole body and
    // not what the cursor has left.
    out.push_back({len, read_wal_u64(sc), decode_wal_op(body)});
    pos += 8 + len;
  }
  return out;
}

// Labels must come ascending and without repeats, because the decoder refuses a node whose labels
// are not. The times, weight and properties are fixed, so two nodes made with the same arguments
// encode to the same bytes, and ids alone do not change the length.
NodeRecord make_node(uint64_t id, std::vector<uint32_t> labels = {1}, std::string key = "k") {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = std::move(key);
  n.created_at = 1000;
  n.updated_at = 2000;
  n.weight = 0.5f;
  n.props.insert_or_assign("name", PropValue::string("ada"));
  n.props.insert_or_assign("age", PropValue::integer(36));
  return n;
}

EdgeRecord make_edge(uint64_t id, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = 1;
  e.to = 2;
  e.label_id = label;
  // A negative time makes sure the signed fields survive encoding.
  e.created_at = -5;
  e.updated_at = 7;
  e.weight = 2.25f;
  e.props.insert_or_assign("since", PropValue::uinteger(1999));
  e.valid_from = 10;
  return e;
}

// Ops compare by their encoded payload, which covers every logged field.
ByteBuffer payload_of(const WalOp& op) {
  ByteBuffer b;
  encode_wal_op(op, b);
  return b;
}

// The payload of a node op with everything up to (not including) the key, for hand-built cases.
ByteBuffer node_prefix(std::vector<uint32_t> labels) {
  // Tag 1 marks a node op and 42 is its id. The labels are written just as given, so callers can
  // build sets that the decoder must refuse: none, eleven, repeated or zero.
  ByteBuffer p{1};
  put_le(p, 42, 8);
  p.push_back(static_cast<uint8_t>(labels.size()));
  for (uint32_t l : labels) put_le(p, l, 4);
  return p;
}

// The payload of a node op up to and including its (empty) properties.
ByteBuffer node_through_props() {
  ByteBuffer p = node_prefix({1});
  // After the labels come a 2-byte key length, the key, two 8-byte times, a 4-byte weight and a
  // 4-byte length of the properties. With an empty key, the stretch between labels and properties
  // length is 2 + 8 + 8 + 4 = 22 bytes, the count used for hand-built payloads elsewhere.
  put_le(p, 1, 2);
  p.push_back('k');
  put_le(p, 0, 8);
  put_le(p, 0, 8);
  put_le(p, 0, 4);
  put_le(p, 1, 4);
  p.push_back(0x80);  // empty map
  return p;
}

// Puts a sequence number in front of the payload, as decode_wal_op expects. The 9 is arbitrary; no
// test reads it back.
ByteBuffer record_body(ByteSpan payload) {
  ByteBuffer body;
  put_le(body, 9, 8);
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

struct DecodeFailure {
  EngineErrorKind kind;
  std::string message;
};

// Turns the outcome of a decode into a value to compare. A payload that decodes yields IoError
// with "<decoded>", a pair none of the table cases expects, so an unexpected success fails the
// comparison.
DecodeFailure decode_failure(ByteSpan payload) {
  try {
    decode_wal_op(record_body(payload));
  } catch (const EngineError& e) {
    return {e.kind(), e.message()};
  }
  return {EngineErrorKind::IoError, "<decoded>"};
}

// Scripted failures: chosen write calls fail after a part of their bytes, syncs fail on demand.
class ScriptedFaults : public FaultInjector {
 public:
  // Counts before comparing, so writes are numbered from 1 and the default of -1 never matches.
  // The chosen write lets half of its bytes through and then reports EIO, which leaves a torn
  // record in the file. The count moves on afterwards, so a fault strikes once.
  std::optional<WriteFault> before_write(size_t size) override {
    std::lock_guard lock(mu);
    ++writes;
    if (fail_write_number == writes) return WriteFault{size / 2, EIO};
    return std::nullopt;
  }
  // Unlike the write fault, this one lasts until fail_syncs is cleared. Failed tries are counted
  // too.
  int before_sync() override {
    std::lock_guard lock(mu);
    ++syncs;
    return fail_syncs ? EIO : 0;
  }

  // The hooks can run on the sync thread or on a blocked writer, so they change the counters under
  // this lock. The tests touch the fields directly at points where no other thread is using the
  // injector.
  std::mutex mu;
  int writes = 0;
  int fail_write_number = -1;
  int syncs = 0;
  bool fail_syncs = false;
};

// A sink that records what replay applies and keeps a label registry with batch staging.
class RecordingSink : public ReplaySink {
 public:
  struct Labels {
    std::map<uint32_t, std::string> node, edge;
  };

  // Looks at the staged labels while a batch is open, so a label ensured earlier in a batch
  // already counts for the later ops of that batch.
  bool node_label_registered(uint32_t id) const override { return current().node.contains(id); }
  bool edge_label_registered(uint32_t id) const override { return current().edge.contains(id); }
  void register_node_label(std::string_view name, uint32_t id, uint64_t generation) override {
    add(current().node, name, id);
    // Reached only when add accepted the name, so a conflicting label leaves no generation behind.
    generations.push_back(generation);
  }
  void register_edge_label(std::string_view name, uint32_t id, uint64_t generation) override {
    add(current().edge, name, id);
    generations.push_back(generation);
  }
  // Starts from a copy of the committed labels: lookups during the batch see old and new names
  // together, and dropping the copy undoes the batch.
  void begin_label_batch() override { staged = labels; }
  void commit_label_batch() override {
    // Needs a begin before it, since staged is dereferenced unchecked.
    labels = *staged;
    staged.reset();
  }
  void discard_label_batch() override { staged.reset(); }
  void apply_ops(std::span<SequencedWalOp> ops) override {
    // One entry per call, so a batch applied as a whole shows as a single number. A lone record
    // followed by a batch of three gives {1, 3}.
    calls.push_back(ops.size());
    // Moves the ops out of the caller's span, which leaves moved-from ops behind.
    for (auto& s : ops) applied.push_back({s.seq, std::move(s.op)});
  }

  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> out;
    for (const auto& s : applied) out.push_back(s.seq);
    return out;
  }

  // Tokens known from the manifest before replay.
  Labels labels{{{1, "Base"}}, {{1, "REL"}}};
  // Has a value just between the begin of a batch and its commit or discard; current() chooses the
  // registry by it.
  std::optional<Labels> staged;
  std::vector<SequencedWalOp> applied;
  std::vector<size_t> calls;
  std::vector<uint64_t> generations;

 private:
  Labels& current() { return staged ? *staged : labels; }
  const Labels& current() const { return staged ? *staged : labels; }
  static void add(std::map<uint32_t, std::string>& m, std::string_view name, uint32_t id) {
    // emplace keeps an entry that is already there. Registering the same id with the same name
    // again is therefore harmless, while another name for that id is a conflict and throws.
    const auto [it, inserted] = m.emplace(id, std::string(name));
    if (!inserted && it->second != name) {
      throw EngineError::invalid_operation(fmt::format("label id {} conflict", id));
    }
  }
};

// Gives each test its own empty directory, so generation numbers can repeat from test to test
// without files colliding.
class WalTest : public ::testing::Test {
 protected:
  fs::path wal_path(uint64_t g = 1) const { return wal_generation_path(dir.path(), g); }

  // Passes highest_seq along, which replay raises to the largest sequence it meets. The value is
  // kept between calls, so a test that checks it sets it back to 0 before the replay in question.
  ReplayResult replay(RecordingSink& sink, uint64_t g = 1,
                      const std::optional<DenseVectorConfig>& dense = std::nullopt) {
    return replay_wal_generation(dir.path(), g, dense, highest_seq, sink);
  }

  // Writes the given requests (each a list of ops numbered from `seq`) and syncs.
  void log_requests(const std::vector<std::vector<WalOp>>& requests, uint64_t seq = 1) {
    // Numbering runs on across the requests: {{a}, {b, c}} from 1 gives 1, 2 and 3. A request with
    // one op becomes a bare record, one with several becomes an atomic batch between two markers.
    // The writer is closed on return, so the file then ends at its last record.
    WalWriter w = open_wal_generation(dir.path(), 1);
    for (const auto& ops : requests) {
      std::vector<SequencedWalOp> seqd;
      for (const auto& op : ops) seqd.push_back({seq++, op});
      immediate_append(w, seqd);
    }
  }

  TempDir dir;
  uint64_t highest_seq = 0;
};

// --- File header and opening ---

TEST_F(WalTest, OpenCreatesHeaderAndReopenAppendsAfterIt) {
  { WalWriter w = open_wal_generation(dir.path(), 17); }
  EXPECT_TRUE(fs::exists(dir.path() / "wal_17.wal"));
  // Four magic bytes, then version 3 as a little-endian 32-bit number.
  EXPECT_EQ(to_hex(read_file(wal_path(17))), "5152564c03000000");
  {
    WalWriter w = open_wal_generation(dir.path(), 17);
    // 4 bytes of length, 4 of checksum, 8 of sequence and 17 of payload make 33. The size check
    // below, 8 + 33, also shows that reopening adds no second header.
    EXPECT_EQ(write_wal_record_to_file(w, DeleteNodeOp{5, 6}, 3), 33u);
  }
  const ByteBuffer bytes = read_file(wal_path(17));
  ASSERT_EQ(bytes.size(), 8u + 33u);
  EXPECT_EQ(to_hex(ByteSpan(bytes).first(8)), "5152564c03000000");
}

TEST_F(WalTest, BadHeadersAreRefusedByOpenAndReplay) {
  // The first file ends inside the header, the second has a foreign magic, the third a good magic
  // with an older version number.
  struct Case {
    std::string hex;
    std::string message;
  } cases[] = {
      {"5152564c03", "WAL file too small for header"},
      {"41424344030000000000", "invalid WAL magic: expected [81, 82, 86, 76], got [65, 66, 67, 68]"},
      {"5152564c02000000", "unsupported WAL version: expected 3, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    write_file(wal_path(), test_support::from_hex(c.hex));
    // Pass 0 opens the file for appending and pass 1 replays it; both must refuse with the same
    // text. The second pass also shows that the refused open left the file alone, because a
    // repaired header would be accepted.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        if (pass == 0) {
          open_wal_generation(dir.path(), 1);
        } else {
          RecordingSink sink;
          replay(sink);
        }
        ADD_FAILURE() << "accepted";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineErrorKind::CorruptWal);
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

// --- Records and ops ---

TEST_F(WalTest, EveryOpRoundTripsWithItsFraming) {
  NodeRecord with_vectors = make_node(3, {2, 9}, "ключ");
  with_vectors.dense_vector = DenseVector{1.0f, -2.5f};
  with_vectors.sparse_vector = SparseVector{{4, 0.5f}, {8, 1.5f}};
  NodeRecord dense_only = make_node(4);
  // An empty dense vector that is present, as opposed to no dense vector at all.
  dense_only.dense_vector = DenseVector{};
  const std::vector<WalOp> ops = {
      make_node(1),         with_vectors,          dense_only,
      make_edge(9, 4),      DeleteNodeOp{5, -1},   DeleteEdgeOp{6, 123},
      EnsureNodeLabelOp{"Person", 2}, EnsureEdgeLabelOp{"KNOWS", 4},
      BeginAtomicBatchOp{10, 2},      CommitAtomicBatchOp{10, 2},
  };
  {
    WalWriter w = open_wal_generation(dir.path(), 1);
    for (size_t i = 0; i < ops.size(); ++i) write_wal_record_to_file(w, ops[i], 100 + i);
  }
  const auto records = parse_records(read_file(wal_path()));
  ASSERT_EQ(records.size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].seq, 100 + i);
    EXPECT_EQ(records[i].op.index(), ops[i].index());
    // The payloads are compared as bytes, and the op index checked above makes sure that both
    // sides hold the same kind of op.
    EXPECT_EQ(payload_of(records[i].op), payload_of(ops[i]));
  }
  // A delete op: 8 bytes of sequence, a tag, an 8-byte id and an 8-byte time make 25.
  EXPECT_EQ(records[4].len, 25u);
  // A batch marker: 8 bytes of sequence, a tag, the 8-byte first sequence and a 4-byte count make
  // 21.
  EXPECT_EQ(records[8].len, 21u);
  // A node without vectors still carries its flags byte, 0.
  EXPECT_EQ(payload_of(ops[0]).back(), 0);
  EXPECT_EQ(std::get<NodeRecord>(records[1].op).sparse_vector, with_vectors.sparse_vector);
  // The record was logged with sequence 100, but decoding does not copy that into the node's own
  // seq field.
  EXPECT_EQ(std::get<NodeRecord>(records[0].op).seq, 0u);
}

// The exact payload bytes of a node and an edge op, with every field, property kind and vector
// form the encoder writes, and of a node with nothing optional (empty map, no vectors).
TEST(WalEncode, NodeAndEdgePayloadsHaveTheirExactBytes) {
  // The id has eight different bytes and so exposes any slip in byte order. 300 does the same for
  // a label: it is 0x012c and must appear as 2c 01 00 00.
  NodeRecord full = make_node(0x0102030405060708, {2, 9, 300}, "ключ");
  PropertyMap inner;
  inner.insert_or_assign("b", PropValue::boolean(true));
  // -40 and a string of 40 characters need MessagePack's longer forms, as its one-byte heads end
  // at -32 and at 31 characters.
  full.props.insert_or_assign("arr", PropValue::array({PropValue::integer(-40), PropValue::null(),
                                                       PropValue::string(std::string(40, 's'))}));
  full.props.insert_or_assign("bytes", PropValue::bytes({0, 200}));
  full.props.insert_or_assign("f", PropValue::floating(-0.5));
  full.props.insert_or_assign("m", PropValue::map(inner));
  full.props.insert_or_assign("u", PropValue::uinteger(70000));
  full.dense_vector = DenseVector{1.0f, -2.5f};
  full.sparse_vector = SparseVector{{4, 0.5f}};
  NodeRecord bare = make_node(7, {1}, "");
  bare.props = {};
  EdgeRecord edge = make_edge(0x11, 0x22);
  edge.valid_to = -1;
  const struct {
    WalOp op;
    const char* hex;
  } cases[] = {
      {full,
       "01" "0807060504030201" "03" "02000000" "09000000" "2c010000" "0800" "d0bad0bbd18ed187"
       "e803000000000000" "d007000000000000" "0000003f" "a7000000" "87"
       "a3616765" "81a3496e74" "24"
       "a3617272" "81a5417272617993" "81a3496e74d0d8" "a44e756c6c"
       "81a6537472696e67d928" "73737373737373737373737373737373737373737373737373737373737373737373737373737373"
       "a56279746573" "81a54279746573" "9200ccc8"
       "a166" "81a5466c6f6174" "cbbfe0000000000000"
       "a16d" "81a34d6170" "81a162" "81a4426f6f6cc3"
       "a46e616d65" "81a6537472696e67" "a3616461"
       "a175" "81a455496e74" "ce00011170"
       "03" "02000000" "0000803f" "000020c0" "01000000" "04000000" "0000003f"},
      {bare, "0107000000000000000101000000" "0000" "e803000000000000d0070000000000000000003f" "01000000" "80" "00"},
      {edge,
       "02" "1100000000000000" "0100000000000000" "0200000000000000" "22000000" "fbffffffffffffff"
       "0700000000000000" "00001040" "10000000" "81a573696e6365" "81a455496e74" "cd07cf"
       "0a00000000000000" "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // A round trip can't notice a change made to encoder and decoder alike. Comparing against
    // fixed bytes does, and such a change would stop existing logs from reading back the same.
    EXPECT_EQ(to_hex(payload_of(c.op)), c.hex);
  }
}

TEST_F(WalTest, AtomicBatchFramingAndChecks) {
  {
    WalWriter w = open_wal_generation(dir.path(), 1);
    std::vector<SequencedWalOp> one = {{7, DeleteNodeOp{1, 2}}};
    // A batch of one needs no markers to be atomic, so it is written as a plain record of 33
    // bytes.
    EXPECT_EQ(encode_atomic_wal_batch(one, w), 33u);
    std::vector<SequencedWalOp> two = {{10, DeleteNodeOp{1, 2}}, {11, DeleteEdgeOp{3, 4}}};
    // Each marker takes 8 + 21 = 29 bytes, so the two ops and their markers come to 124.
    EXPECT_EQ(encode_atomic_wal_batch(two, w), 29u + 33u + 33u + 29u);
    EXPECT_EQ(encode_atomic_wal_batch({}, w), 0u);

    struct Bad {
      uint64_t a, b;
      const char* message;
    } bad[] = {
        {0, 1, "atomic WAL batch first sequence must be nonzero"},
        {5, 7, "atomic WAL batch sequences must be contiguous"},
        {std::numeric_limits<uint64_t>::max(), 0, "atomic WAL batch sequence range overflows u64"},
    };
    // Each pair breaks one rule. 0 and 1 are contiguous but start at zero, and 5 and 7 leave a
    // gap. The largest u64 followed by 0 would pass as contiguous in wrapping arithmetic, which is
    // why overflow needs a check of its own.
    for (const Bad& c : bad) {
      std::vector<SequencedWalOp> ops = {{c.a, DeleteNodeOp{1, 2}}, {c.b, DeleteNodeOp{1, 2}}};
      EXPECT_EQ(invalid_operation_of([&] { encode_atomic_wal_batch(ops, w); }), c.message);
    }
  }
  const auto r = parse_records(read_file(wal_path()));
  ASSERT_EQ(r.size(), 5u);  // the refused batches wrote nothing
  EXPECT_EQ(r[0].seq, 7u);
  EXPECT_EQ(r[1].seq, 10u);
  const auto& begin = std::get<BeginAtomicBatchOp>(r[1].op);
  EXPECT_EQ(begin.first_seq, 10u);
  EXPECT_EQ(begin.op_count, 2u);
  // The markers use up no sequence number: begin and commit both carry 10, the sequence of the
  // batch's first op.
  EXPECT_EQ(r[2].seq, 10u);
  EXPECT_EQ(r[3].seq, 11u);
  EXPECT_EQ(r[4].seq, 10u);
  const auto& commit = std::get<CommitAtomicBatchOp>(r[4].op);
  EXPECT_EQ(commit.first_seq, 10u);
  EXPECT_EQ(commit.op_count, 2u);
}

TEST_F(WalTest, EncodeRefusalsWriteNothing) {
  WalWriter w = open_wal_generation(dir.path(), 1);
  try {
    // The key's length is stored in two bytes, so 65535 is the longest key and this one is a byte
    // over.
    write_wal_record_to_file(w, make_node(1, {1}, std::string(65536, 'x')), 1);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::SerializationError);
    EXPECT_EQ(e.message(), "string too long: 65536 bytes (max 65535)");
  }
  // A record the reader would take for the end of the log is refused before it is written, on
  // both paths; the writer stays usable.
  NodeRecord huge = make_node(2);
  // 16777216 floats of 4 bytes are 67108864 bytes, exactly the maximum record length. The other
  // fields of the node then take the record past it.
  huge.dense_vector = DenseVector(16777216, 1.0f);
  ByteBuffer huge_payload;
  encode_wal_op(huge, huge_payload);
  // The length in the message counts the sequence, hence the 8 added to the payload. The text has
  // to be built before huge is moved into the batch.
  const std::string limit_message = fmt::format(
      "WAL record length {} exceeds the maximum record length 67108864", huge_payload.size() + 8);
  EXPECT_EQ(invalid_operation_of([&] { write_wal_record_to_file(w, huge, 2); }), limit_message);
  // The first op is fine by itself, so this also shows that an accepted op is not written when a
  // later one of its batch is refused.
  std::vector<SequencedWalOp> batch = {{3, DeleteNodeOp{1, 1}}, {4, std::move(huge)}};
  EXPECT_EQ(invalid_operation_of([&] { encode_atomic_wal_batch(batch, w); }), limit_message);
  // The same call once more: had the first refusal left encoded bytes in the writer, the outcome
  // could differ or the leftovers would reach the file with the next record.
  EXPECT_EQ(invalid_operation_of([&] { encode_atomic_wal_batch(batch, w); }), limit_message);
  // Refusing a record is no I/O failure. The file is still in a known state, so the writer may go
  // on.
  EXPECT_FALSE(w.poisoned());
  write_wal_record_to_file(w, DeleteNodeOp{1, 1}, 5);
  w.sync();
  const auto r = parse_records(read_file(wal_path()));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].seq, 5u);
}

// A long run encoded in pieces beside one another (here in reverse order) writes the bytes
// encoding it in turn writes, and the same writer does so again for the next run; a refused
// record in a later piece is refused as in turn, and nothing of its run is written.
TEST_F(WalTest, RunEncodedBesideWritesTheBytesOfOneEncodedInTurn) {
  // Runs the pieces on the calling thread, last one first. The order is the same on each run, and
  // code that relied on earlier pieces being finished would fail here. A count of 0 runs nothing.
  const TaskRunner reversed = [](size_t count, const std::function<void(size_t)>& task) {
    for (size_t i = count; i-- > 0;) task(i);
  };
  std::vector<WalOp> ops;
  for (uint64_t i = 1; i <= 5000; ++i) {
    // Deletes and nodes encode to different lengths, so the place of a piece in the file depends
    // on the bytes before it and not merely on the number of records.
    if (i % 3 == 0) {
      ops.emplace_back(DeleteEdgeOp{i, static_cast<int64_t>(i + 1)});
    } else {
      ops.emplace_back(make_node(i, {1}, fmt::format("key{}", i)));
    }
  }
  ByteBuffer files[2];
  for (int beside = 0; beside < 2; ++beside) {
    TempDir run_dir;
    uint64_t written = 0;
    {
      WalWriter w = open_wal_generation(run_dir.path(), 1);
      // Two runs through one writer, numbered 1 to 5000 and 5001 to 10000, so whatever the first
      // run leaves in the writer's buffers would show in the second.
      for (uint64_t first : {1, 5001}) {
        written += append_wal_records(w, WalOpRun{first, ops, beside ? &reversed : nullptr});
      }
      w.sync();
    }
    files[beside] = read_file(wal_generation_path(run_dir.path(), 1));
    // The returned count includes the batch markers, so the header plus that count must be the
    // whole file.
    EXPECT_EQ(files[beside].size(), kWalHeaderSize + written);
  }
  EXPECT_EQ(files[1], files[0]);
  // Each run is an atomic batch: 5000 ops and two markers, 10004 records for both runs.
  EXPECT_EQ(parse_records(files[1]).size(), 2 * (ops.size() + 2));

  // The two keys differ in length so that the message tells which record was reported. The
  // reversed runner can meet the later one first, yet the error must be that of the earlier
  // record, 65537 bytes, as when encoding in turn.
  ops[4000] = make_node(4001, {1}, std::string(65536, 'x'));
  ops[1500] = make_node(1501, {1}, std::string(65537, 'x'));
  {
    WalWriter w = open_wal_generation(dir.path(), 1);
    try {
      append_wal_records(w, WalOpRun{1, ops, &reversed});
      ADD_FAILURE();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), "string too long: 65537 bytes (max 65535)");
    }
    EXPECT_FALSE(w.poisoned());
    w.sync();
  }
  EXPECT_EQ(read_file(wal_path()).size(), kWalHeaderSize);
}

// Work beside the encoding: started once the run is about to be encoded, each of its pieces run
// once, for a long run in pieces, a short batch and a single record alike, with the same bytes
// written as without it. A refused record is reported before a failure of the work, and with
// either nothing of the run is written.
TEST_F(WalTest, WorkBesideTheEncodingRunsOnceAndFailsTheRunBeforeItIsWritten) {
  const TaskRunner reversed = [](size_t count, const std::function<void(size_t)>& task) {
    for (size_t i = count; i-- > 0;) task(i);
  };
  std::vector<WalOp> ops;
  for (uint64_t i = 1; i <= 3000; ++i) ops.emplace_back(make_node(i, {1}, fmt::format("key{}", i)));
  size_t starts = 0;
  std::vector<int> ran(3, 0);
  // While empty it equals no piece number, so the work succeeds until a value is set.
  std::optional<size_t> failing;
  // The first callback is run at the start and returns the number of pieces, here 3; the second
  // runs one piece by its number. Counting both calls shows a start or a piece that is skipped or
  // repeated.
  const BesideEncoding work{[&] {
                              ++starts;
                              return ran.size();
                            },
                            [&](size_t p) {
                              ++ran[p];
                              if (failing == p) throw EngineError::invalid_operation("work failed");
                            }};
  const std::span<const WalOp> all(ops);
  // Three run lengths, since a long run, a short batch and a single unframed record may be encoded
  // in different ways.
  for (const std::span<const WalOp> run : {all, all.first(3), all.first(1)}) {
    SCOPED_TRACE(run.size());
    ByteBuffer files[2];
    for (int with = 0; with < 2; ++with) {
      TempDir run_dir;
      {
        WalWriter w = open_wal_generation(run_dir.path(), 1);
        // The first round passes no work, so the counts checked below come from the second round
        // alone.
        append_wal_records(w, WalOpRun{1, run, &reversed, with ? &work : nullptr});
        w.sync();
      }
      files[with] = read_file(wal_generation_path(run_dir.path(), 1));
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(ran, std::vector<int>(3, 1));
    // Cleared for the next run length, whose counts have to be 1 again.
    starts = 0;
    ran.assign(3, 0);
  }

  // From here the middle piece throws.
  failing = 1;
  const auto append_fails_with = [&](std::span<const WalOp> run, const std::string& message) {
    WalWriter w = open_wal_generation(dir.path(), 1);
    try {
      append_wal_records(w, WalOpRun{1, run, &reversed, &work});
      ADD_FAILURE();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), message);
    }
    EXPECT_FALSE(w.poisoned());
    w.sync();
  };
  append_fails_with(ops, "work failed");
  // Now both the encoding and the work fail, and the refused record is the error to surface.
  ops[2000] = make_node(2001, {1}, std::string(65536, 'x'));
  append_fails_with(ops, "string too long: 65536 bytes (max 65535)");
  // Both failed runs went to this file, and it still holds nothing but the header.
  EXPECT_EQ(read_file(wal_path()).size(), kWalHeaderSize);
}

TEST(WalDecode, FieldAndOpErrorsCarryTheirTexts) {
  // Takes the payload by value, so the base it extends stays as it was.
  const auto with = [](ByteBuffer p, std::initializer_list<uint8_t> tail) {
    p.insert(p.end(), tail);
    return p;
  };
  // The id is whole but just 4 of the 8 bytes of the time follow, so the read of the time runs
  // out.
  ByteBuffer short_delete{3};
  put_le(short_delete, 1, 8);
  put_le(short_delete, 2, 4);
  ByteBuffer long_delete{3};
  // Sixteen bytes fill the id and the time in one go; the byte pushed next is one too many.
  put_le(long_delete, 1, 16);
  long_delete.push_back(0);
  ByteBuffer short_marker{8};
  // Ten bytes hold the 8-byte first sequence and 2 of the 4 bytes of the count.
  put_le(short_marker, 1, 10);
  ByteBuffer bad_utf8 = node_prefix({1});
  put_le(bad_utf8, 2, 2);
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  bad_utf8.insert(bad_utf8.end(), {0xc3, 0x28});
  ByteBuffer short_key = node_prefix({1});
  put_le(short_key, 5, 2);
  short_key.push_back('a');
  ByteBuffer big_props = node_prefix({1});
  put_le(big_props, 0, 2);
  put_le(big_props, 0, 20);
  // One byte above the maximum, with no properties following. The expected message names the size,
  // so the limit is checked before the decoder looks for the bytes.
  put_le(big_props, 67108865, 4);
  ByteBuffer cut_props = node_prefix({1});
  // Key length, both times and the weight as zeros. The properties then claim 3 bytes and have
  // one.
  put_le(cut_props, 0, 22);
  put_le(cut_props, 3, 4);
  cut_props.push_back(0x80);
  ByteBuffer bad_props = node_prefix({1});
  put_le(bad_props, 0, 22);
  put_le(bad_props, 1, 4);
  // 0xc1 is the one byte MessagePack leaves unassigned, so the properties have the right length
  // but can't be decoded.
  bad_props.push_back(0xc1);
  ByteBuffer dense_overcount = with(node_through_props(), {1});
  // The count claims 4294967295 floats where 4 bytes follow, so decoding stops at the second
  // float.
  put_le(dense_overcount, 0xffffffff, 4);
  put_le(dense_overcount, 0, 4);
  ByteBuffer sparse_cut = with(node_through_props(), {2});
  put_le(sparse_cut, 2, 4);
  put_le(sparse_cut, 1, 4);
  put_le(sparse_cut, 0, 4);  // the second pair is missing
  ByteBuffer edge_trailing = payload_of(make_edge(1, 1));
  edge_trailing.push_back(0);
  ByteBuffer ensure_trailing = with(payload_of(EnsureNodeLabelOp{"A", 1}), {0});

  // The expected text is taken from the label check itself. A change of its wording therefore does
  // not break this test, as long as the decoder keeps passing the text on.
  const std::string label_zero = [] {
    try {
      validate_node_label_set(std::vector<uint32_t>{0});
    } catch (const EngineError& e) {
      return fmt::format("invalid node WAL label set: {}", e.display());
    }
    return std::string("<accepted>");
  }();

  using K = EngineErrorKind;
  const struct {
    const char* name;
    ByteBuffer payload;
    K kind;
    std::string message;
  } cases[] = {
      {"empty payload", {}, K::CorruptRecord, "unexpected EOF reading u8"},
      {"unknown tag", {9}, K::CorruptRecord, "unknown op tag: 9"},
      {"delete cut", short_delete, K::CorruptRecord, "unexpected EOF reading i64"},
      {"delete trailing", long_delete, K::CorruptRecord,
       "unexpected trailing bytes in delete-node WAL op"},
      {"marker cut", short_marker, K::CorruptRecord, "unexpected EOF reading u32"},
      {"edge trailing", edge_trailing, K::CorruptRecord, "unexpected trailing bytes in edge WAL op"},
      {"ensure trailing", ensure_trailing, K::CorruptRecord,
       "unexpected trailing bytes in ensure-node-label WAL op"},
      {"no labels", node_prefix({}), K::CorruptRecord, "node WAL label_count must be at least 1"},
      {"eleven labels", node_prefix({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), K::CorruptRecord,
       "node WAL label_count 11 exceeds maximum 10"},
      {"repeated label", node_prefix({3, 3}), K::CorruptRecord,
       "node WAL label IDs must be sorted ascending and unique"},
      {"label zero", node_prefix({0}), K::CorruptRecord, label_zero},
      {"labels cut", with(node_prefix({1}), {}), K::CorruptRecord, "unexpected EOF reading u16"},
      {"bad utf8 key", bad_utf8, K::CorruptRecord, "invalid UTF-8 in string"},
      {"key cut", short_key, K::CorruptRecord, "unexpected EOF reading string"},
      {"props too large", big_props, K::CorruptRecord, "bytes payload too large: 67108865 (max 67108864)"},
      {"props cut", cut_props, K::CorruptRecord, "unexpected EOF reading bytes"},
      {"props undecodable", bad_props, K::SerializationError, ""},
      {"vector flags 5", with(node_through_props(), {5}), K::CorruptRecord,
       "invalid vector flags on node WAL op: 0b00000101"},
      {"dense overcount", dense_overcount, K::CorruptRecord, "unexpected EOF reading f32"},
      {"sparse cut", sparse_cut, K::CorruptRecord, "unexpected EOF reading u32"},
      {"node trailing", with(node_through_props(), {0, 0}), K::CorruptRecord,
       "unexpected trailing bytes in node WAL op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeFailure f = decode_failure(c.payload);
    EXPECT_EQ(f.kind, c.kind) << f.message;
    // An empty message in the table means that the text is not compared, just the kind of error.
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message);
    }
  }
  // A record that ends right after its properties is a node without vectors.
  const NodeRecord n = std::get<NodeRecord>(decode_wal_op(record_body(node_through_props())));
  EXPECT_FALSE(n.dense_vector.has_value());
  EXPECT_FALSE(n.sparse_vector.has_value());
  EXPECT_EQ(n.key, "k");
}

// --- Writer poisoning ---

TEST_F(WalTest, AppendFailingHalfWayPoisonsTheWriterAndLosesNoAcknowledgedWrite) {
  auto faults = std::make_shared<ScriptedFaults>();
  // Holds the sequences whose append returned without an error. These are the ones replay has to
  // bring back.
  std::vector<uint64_t> acknowledged;
  {
    WalWriter w = open_wal_generation(dir.path(), 1, faults);  // header write is write 1
    std::vector<SequencedWalOp> a = {{1, make_node(1)}};
    immediate_append(w, a);  // writes 2 (the record) of the buffer
    acknowledged.push_back(1);
    // Aims at the very next write, so half of the batch of 2 and 3 reaches the file and its commit
    // marker can't be complete.
    faults->fail_write_number = faults->writes + 1;
    std::vector<SequencedWalOp> b = {{2, make_node(2)}, {3, make_node(3)}};
    try {
      immediate_append(w, b);
      ADD_FAILURE() << "the injected failure did not surface";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
    }
    EXPECT_TRUE(w.poisoned());
    // Every later write and sync fails with the first error, so nothing is acknowledged behind
    // the torn batch.
    for (int i = 0; i < 2; ++i) {
      try {
        std::vector<SequencedWalOp> c = {{2, make_node(4)}};
        if (i == 0) immediate_append(w, c); else w.sync();
        ADD_FAILURE() << "poisoned writer accepted work";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.display(), "I/O error: Input/output error (os error 5)");
      }
    }
  }
  // Reopen: the tear is cut off, and writes go on after the last acknowledged one.
  RecordingSink sink;
  ReplayResult r = replay(sink);
  EXPECT_EQ(sink.seqs(), acknowledged);
  // The cut has to come before the log is opened for appending. Otherwise the new record would
  // land behind the torn bytes, where replay would not get past them.
  truncate_wal_generation(dir.path(), 1, r.valid_end);
  {
    WalWriter w = open_wal_generation(dir.path(), 1);
    // Sequence 2 is free again, because the torn batch that carried it was never acknowledged.
    std::vector<SequencedWalOp> d = {{2, make_node(5)}};
    immediate_append(w, d);
  }
  RecordingSink again;
  replay(again);
  EXPECT_EQ(again.seqs(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WalTest, FailedSyncPoisonsImmediateAndGroupCommitWriters) {
  auto faults = std::make_shared<ScriptedFaults>();
  WalWriter w = open_wal_generation(dir.path(), 1, faults);
  // Set after the open, so the open itself succeeds and the first append meets the fault.
  faults->fail_syncs = true;
  std::vector<SequencedWalOp> a = {{1, DeleteNodeOp{1, 1}}};
  EXPECT_THROW(immediate_append(w, a), EngineError);
  faults->fail_syncs = false;
  // A retried sync could claim durability for pages the kernel already dropped.
  EXPECT_THROW(w.sync(), EngineError);
  EXPECT_THROW(immediate_append(w, a), EngineError);

  auto gfaults = std::make_shared<ScriptedFaults>();
  GroupCommitState state(open_wal_generation(dir.path(), 2, gfaults));
  const WalSyncMode mode = WalSyncMode::group_commit(50, 1024, 4096);
  // A group commit append returns before any sync, so it succeeds and the failure shows first in
  // the forced sync.
  group_commit_append(state, mode, a);
  gfaults->fail_syncs = true;
  EXPECT_THROW(force_wal_sync(state), EngineError);
  gfaults->fail_syncs = false;
  try {
    group_commit_append(state, mode, a);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    // The writer's own I/O error, not WalSyncFailed, which is kept for repeated failures of the
    // background thread.
    EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
  }
  // A poisoned writer can't be swapped out either, as its pending record never became durable.
  EXPECT_THROW(switch_wal_generation(state, dir.path(), 3), EngineError);
}

// --- Group commit ---

std::vector<SequencedWalOp> one_delete(uint64_t seq) { return {{seq, DeleteNodeOp{seq, 1}}}; }

template <typename Pred>
bool wait_for(GroupCommitState& state, Pred pred) {
  // The predicate runs with state.mutex held and so may read the state's fields, but it must not
  // lock the mutex itself. The wait releases the mutex while it sleeps. The result is false if the
  // predicate still fails at the deadline.
  std::unique_lock lock(state.mutex);
  return state.cv.wait_for(lock, kTestDeadline, [&] { return pred(); });
}

TEST_F(WalTest, SoftTriggerWakesTheSyncThread) {
  auto state = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1));
  // An interval of an hour, a soft trigger of 1024 bytes and a hard cap of 4096.
  const WalSyncMode mode = WalSyncMode::group_commit(3600000, 1024, 4096);
  // 31 delete records of 33 bytes: 1023 bytes, one short of the trigger.
  uint64_t seq = 1;
  // No sync thread runs yet, so nothing can lower the pending bytes while they are counted.
  for (; seq <= 31; ++seq) group_commit_append(*state, mode, one_delete(seq));
  EXPECT_EQ(state->pending_bytes, 1023u);
  EXPECT_EQ(state->soft_trigger_wakeups, 0u);

  std::optional<EngineThread> thread =
      spawn_wal_sync_thread(state, std::chrono::milliseconds(mode.interval_ms));
  // The 32nd record takes the total to 1056 and so crosses 1024.
  group_commit_append(*state, mode, one_delete(seq++));
  EXPECT_EQ(state->soft_trigger_wakeups, 1u);
  // The interval is an hour: only the wake-up can have started this sync.
  ASSERT_TRUE(wait_for(*state, [&] { return state->completed_syncs == 1; }));
  EXPECT_EQ(state->pending_bytes, 0u);
  stop_wal_sync_thread(*state, thread);
  EXPECT_FALSE(thread.has_value());
  RecordingSink sink;
  replay(sink);
  EXPECT_EQ(sink.applied.size(), 32u);
}

// Once armed, a sync holds until the test lets it go.
class HeldSync : public FaultInjector {
 public:
  int before_sync() override {
    std::unique_lock lock(mu);
    // Lets syncs pass until armed, so that opening the log can't get stuck here.
    if (!armed) return 0;
    ++entered;
    cv.notify_all();
    // Waiting gives up mu, so release can take it. released is never reset, and later syncs pass
    // straight through, among them the forced one and the one made when the thread stops.
    cv.wait(lock, [&] { return released; });
    return 0;
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  int entered = 0;
  bool released = false;
};

TEST_F(WalTest, AppendsGoOnWhileTheSyncThreadWaitsForTheDisk) {
  auto faults = std::make_shared<HeldSync>();
  auto state = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1, faults));
  faults->armed = true;
  // The soft trigger equals one record, so the first append wakes the thread. The cap of 1 MiB is
  // far above the 99 bytes used and can't be what blocks an append.
  const WalSyncMode mode = WalSyncMode::group_commit(3600000, 33, 1 << 20);
  std::optional<EngineThread> thread = spawn_wal_sync_thread(state, std::chrono::hours(1));
  group_commit_append(*state, mode, one_delete(1));  // reaches the soft trigger
  // Without this wait the later appends could come before the sync starts, and the test would no
  // longer cover appending during a sync.
  faults->wait_entered();
  // The sync of record 1 is stuck at the disk; records 2 and 3 are appended meanwhile and a
  // forced sync waits for it, then makes them durable too.
  group_commit_append(*state, mode, one_delete(2));
  group_commit_append(*state, mode, one_delete(3));
  // The 33 bytes of record 1 still count, because its sync has not finished.
  EXPECT_EQ(state->pending_bytes, 99u);
  // Needs a thread of its own, since the call can't return before the release further down.
  auto forced = std::async(std::launch::async, [&] { force_wal_sync(*state); });
  EXPECT_EQ(forced.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  faults->release();
  // Also rethrows an error from the forced sync, should there be one.
  forced.get();
  EXPECT_EQ(state->pending_bytes, 0u);
  stop_wal_sync_thread(*state, thread);
  RecordingSink sink;
  replay(sink);
  EXPECT_EQ(sink.seqs(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(WalTest, WritersBlockAtTheHardCapUntilASyncEmptiesIt) {
  auto faults = std::make_shared<ScriptedFaults>();
  GroupCommitState state(open_wal_generation(dir.path(), 1, faults));
  const WalSyncMode mode = WalSyncMode::group_commit(50, 1024, 4096);
  uint64_t seq = 1;
  // Ends after 125 records: 124 make 4092 bytes, still below 4096, so one more is let in and takes
  // the total to 4125. There is no sync thread in this test, so the next append has to wait.
  while (state.pending_bytes < mode.hard_cap_bytes) {
    group_commit_append(state, mode, one_delete(seq++));
  }
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    group_commit_append(state, mode, one_delete(seq));
    returned = true;
  });
  // Waits until the writer is counted as parked. Checking returned earlier could pass simply
  // because the thread had not started.
  ASSERT_TRUE(wait_for(state, [&] { return state.writers_at_hard_cap == 1; }));
  EXPECT_FALSE(returned.load());
  force_wal_sync(state);
  writer.join();
  EXPECT_TRUE(returned.load());
  // The sync cleared the 4125 bytes, and the released writer then added its one record.
  EXPECT_EQ(state.pending_bytes, 33u);
  // Nothing pending: sync() does not touch the file.
  force_wal_sync(state);
  // The sync before this line took the last 33 bytes. The next one has nothing to do, so the
  // injector's count must stay.
  const int syncs = faults->syncs;
  force_wal_sync(state);
  EXPECT_EQ(faults->syncs, syncs);
}

TEST_F(WalTest, FiveFailedBackgroundSyncsMakeWritesFailWithTheStickyError) {
  auto faults = std::make_shared<ScriptedFaults>();
  auto state = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1, faults));
  // With an interval of 1 ms the five tries are over quickly.
  const WalSyncMode mode = WalSyncMode::group_commit(1, 1024, 4096);
  uint64_t seq = 1;
  while (state->pending_bytes < mode.hard_cap_bytes) {
    group_commit_append(*state, mode, one_delete(seq++));
  }
  // Set before either thread starts, so both see it and no background sync can succeed first.
  faults->fail_syncs = true;
  // A writer parked at the hard cap is released by the sticky failure.
  std::optional<EngineError> blocked_error;
  std::thread writer([&] {
    try {
      group_commit_append(*state, mode, one_delete(seq));
    } catch (const EngineError& e) {
      blocked_error = e;
    }
  });
  ASSERT_TRUE(wait_for(*state, [&] { return state->writers_at_hard_cap == 1; }));

  // Capturing starts before the thread does, because the thread writes the expected lines.
  testing::internal::CaptureStderr();
  std::optional<EngineThread> thread =
      spawn_wal_sync_thread(state, std::chrono::milliseconds(mode.interval_ms));
  // The thread gives up by itself after the fifth failure.
  EXPECT_FALSE(thread->join().has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  // blocked_error is written by the writer thread and has no lock; joining makes it fit to read.
  writer.join();

  const std::string io = "I/O error: Input/output error (os error 5)";
  std::string expected_log;
  for (int i = 1; i <= 5; ++i) expected_log += fmt::format("WAL sync error ({}/5): {}\n", i, io);
  EXPECT_EQ(err, expected_log);
  const std::string sticky = fmt::format("WAL sync failed 5 consecutive times, last error: {}", io);
  ASSERT_TRUE(blocked_error.has_value());
  EXPECT_EQ(blocked_error->kind(), EngineErrorKind::WalSyncFailed);
  EXPECT_EQ(blocked_error->message(), sticky);
  // Appending and forcing a sync both report the stored failure from now on.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) group_commit_append(*state, mode, one_delete(seq)); else force_wal_sync(*state);
      ADD_FAILURE();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::WalSyncFailed);
      EXPECT_EQ(e.display(), "WAL sync failed: " + sticky);
    }
  }
}

TEST_F(WalTest, StopSyncsWhatIsPendingAndReportsItsFailure) {
  auto faults = std::make_shared<ScriptedFaults>();
  auto state = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1, faults));
  const WalSyncMode mode = WalSyncMode::group_commit(3600000, 1024, 4096);
  std::optional<EngineThread> thread = spawn_wal_sync_thread(state, std::chrono::hours(1));
  // 33 bytes are far below the trigger and the interval is an hour, so the record is still pending
  // when the thread is stopped.
  group_commit_append(*state, mode, one_delete(1));
  stop_wal_sync_thread(*state, thread);
  EXPECT_EQ(state->pending_bytes, 0u);
  RecordingSink sink;
  replay(sink);
  EXPECT_EQ(sink.seqs(), std::vector<uint64_t>{1});

  // A failed last sync fails the close; the thread is asked to stop first, so with an hour-long
  // interval only the closing thread can have tried.
  GroupCommitState second(open_wal_generation(dir.path(), 2, faults));
  group_commit_append(second, mode, one_delete(2));
  faults->fail_syncs = true;
  // Stopping works without a thread, and the last sync then runs on the calling thread.
  std::optional<EngineThread> none;
  try {
    stop_wal_sync_thread(second, none);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
  }
}

TEST_F(WalTest, SwitchGenerationMovesAppendsToTheNewFile) {
  GroupCommitState state(open_wal_generation(dir.path(), 1));
  const WalSyncMode mode = WalSyncMode::group_commit(50, 1024, 4096);
  group_commit_append(state, mode, one_delete(1));
  // Leaves nothing pending in generation 1 before the switch.
  force_wal_sync(state);
  switch_wal_generation(state, dir.path(), 2);
  group_commit_append(state, mode, one_delete(2));
  force_wal_sync(state);
  RecordingSink s1, s2;
  replay(s1, 1);
  replay(s2, 2);
  EXPECT_EQ(s1.seqs(), std::vector<uint64_t>{1});
  EXPECT_EQ(s2.seqs(), std::vector<uint64_t>{2});
}

// --- Replay ---

TEST_F(WalTest, MissingEmptyAndHeaderOnlyFiles) {
  RecordingSink sink;
  // A missing or empty file is a log without records, and valid_end is 0 as there is not even a
  // header. A header alone gives 8. A file that stops inside the header, by contrast, is refused
  // as corrupt.
  EXPECT_EQ(replay(sink).valid_end, 0u);
  write_file(wal_path(), {});
  EXPECT_EQ(replay(sink).valid_end, 0u);
  write_file(wal_path(), header_bytes());
  EXPECT_EQ(replay(sink).valid_end, 8u);
  EXPECT_TRUE(sink.applied.empty());
}

TEST_F(WalTest, TornTailIsDroppedAndCutAtEveryCutPoint) {
  log_requests({{DeleteNodeOp{1, 1}}, {make_node(2)}, {make_node(3)}}, 5);
  const ByteBuffer full = read_file(wal_path());
  // Nodes 2 and 3 encode to the same length, so the second record ends halfway through what
  // follows the header and the 33-byte delete.
  const size_t end_of_second = 8 + 33 + (full.size() - 8 - 33) / 2;
  // Starts one byte into the third record, because a cut exactly at end_of_second leaves a whole
  // log with nothing torn.
  for (size_t cut = end_of_second + 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(wal_path(), ByteSpan(full).first(cut));
    RecordingSink sink;
    // Cleared so that the 6 expected below stems from this replay and not from the round before.
    highest_seq = 0;
    const ReplayResult r = replay(sink);
    EXPECT_EQ(sink.seqs(), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(highest_seq, 6u);
    ASSERT_EQ(r.valid_end, end_of_second);
    truncate_wal_generation(dir.path(), 1, r.valid_end);
    EXPECT_EQ(fs::file_size(wal_path()), end_of_second);
  }
  // The cut never extends a file.
  truncate_wal_generation(dir.path(), 1, 1 << 20);
  EXPECT_EQ(fs::file_size(wal_path()), end_of_second);
  truncate_wal_generation(dir.path(), 99, 8);  // missing file: success
}

// An open log keeps zeros written ahead of its end, so a process killed while it runs leaves
// them behind. Replay reads them as the end of the log, also behind a torn record, and the cut
// at open removes them; a closed log ends at its last record, byte for byte as written.
TEST_F(WalTest, ZerosAheadOfAnOpenLogReadAsItsEnd) {
  const std::vector<std::vector<WalOp>> requests = {
      {DeleteNodeOp{1, 1}}, {make_node(2), make_node(3)}, {make_node(4)}};
  log_requests(requests);
  const ByteBuffer closed = read_file(wal_path());
  // The same requests are logged again from an empty file, to compare an open log with a closed
  // one.
  fs::remove(wal_path());

  ByteBuffer killed;
  {
    WalWriter w = open_wal_generation(dir.path(), 1);
    uint64_t seq = 1;
    for (const auto& ops : requests) {
      std::vector<SequencedWalOp> seqd;
      for (const auto& op : ops) seqd.push_back({seq++, op});
      immediate_append(w, seqd);
    }
    // What a kill at this point leaves in the file.
    killed = read_file(wal_path());
  }
  EXPECT_EQ(read_file(wal_path()), closed);
  // Must hold before the comparison below, which reads closed.size() bytes of killed.
  ASSERT_GT(killed.size(), closed.size());
  EXPECT_TRUE(std::equal(closed.begin(), closed.end(), killed.begin()));
  EXPECT_TRUE(std::all_of(killed.begin() + closed.size(), killed.end(), [](uint8_t b) { return b == 0; }));

  // Start of the last record: its body length and the 8 bytes of length and checksum, counted back
  // from the end.
  const size_t last = closed.size() - 8 - parse_records(closed).back().len;
  const struct {
    const char* name;
    size_t whole;   // bytes of the log kept before the zeros
    size_t valid;   // where replay ends
    std::vector<uint64_t> seqs;
  } tails[] = {
      {"whole log", closed.size(), closed.size(), {1, 2, 3, 4}},
      {"torn last record", closed.size() - 5, last, {1, 2, 3}},
      {"only its length", last + 4, last, {1, 2, 3}},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    ByteBuffer bytes = killed;
    // Everything from t.whole on becomes zero while the file keeps its size, as if the kill had
    // come before those bytes were written. In the last case the record's length is there but its
    // checksum and body are zeros.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(t.whole), bytes.end(), 0);
    write_file(wal_path(), bytes);
    RecordingSink sink;
    highest_seq = 0;
    const ReplayResult r = replay(sink);
    EXPECT_EQ(sink.seqs(), t.seqs);
    ASSERT_EQ(r.valid_end, t.valid);
    truncate_wal_generation(dir.path(), 1, r.valid_end);
    EXPECT_EQ(read_file(wal_path()), ByteBuffer(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(t.valid)));
    // Appends after the reopen follow the last whole record, with no zeros between.
    {
      WalWriter w = open_wal_generation(dir.path(), 1);
      // Sequence 9 leaves a gap after the last record, which replay accepts between requests.
      std::vector<SequencedWalOp> next = {{9, DeleteNodeOp{9, 9}}};
      immediate_append(w, next);
    }
    RecordingSink again;
    replay(again);
    std::vector<uint64_t> expected = t.seqs;
    expected.push_back(9);
    EXPECT_EQ(again.seqs(), expected);
    // Closing the writer has removed the zeros it kept ahead, so the file is the valid part plus
    // one record.
    EXPECT_EQ(read_file(wal_path()).size(), t.valid + 33u);
  }
}

// A damaged record with an intact one after it is corruption, not a torn tail: the intact
// records were acknowledged, so replay refuses and the file keeps every byte. Damage in the last
// record cannot be told from a torn write and ends the log there.
TEST_F(WalTest, DamagedRecordIsCorruptionWhenAnIntactRecordFollows) {
  log_requests({{DeleteNodeOp{1, 1}}, {DeleteNodeOp{2, 2}}, {DeleteNodeOp{3, 3}}});
  const ByteBuffer full = read_file(wal_path());
  // The second record starts at 8 + 33 = 41, and the offsets hit its length, its checksum and its
  // payload. Flipping 0x40 in the length turns 25 into 89, which points past the end of the file.
  // The intact record at 74 can then not be found by following lengths.
  const struct {
    const char* name;
    size_t offset;
  } middle[] = {{"length", 8 + 33}, {"checksum", 8 + 33 + 5}, {"payload", 8 + 33 + 20}};
  for (const auto& c : middle) {
    SCOPED_TRACE(c.name);
    ByteBuffer bytes = full;
    bytes[c.offset] ^= 0x40;
    write_file(wal_path(), bytes);
    RecordingSink sink;
    try {
      replay(sink);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::CorruptWal);
      EXPECT_EQ(e.message(), fmt::format("damaged record at byte offset 41 of {}, followed by an "
                                         "intact record at byte offset 74; the file is left as it is",
                                         wal_path().string()));
    }
    // Refusing must not change the file, since the intact record in it may still be wanted.
    EXPECT_EQ(read_file(wal_path()), bytes);
  }

  ByteBuffer bytes = full;
  bytes[8 + 33 + 33 + 20] ^= 0x40;  // a payload byte of the last record
  write_file(wal_path(), bytes);
  RecordingSink sink;
  const ReplayResult r = replay(sink);
  EXPECT_EQ(sink.seqs(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.valid_end, 8u + 33u + 33u);
}

TEST_F(WalTest, AtomicBatchesApplyWholeOrNotAtAll) {
  log_requests({{DeleteNodeOp{1, 1}},
                {EnsureNodeLabelOp{"Person", 7}, make_node(2, {7}), DeleteNodeOp{9, 9}}});
  const ByteBuffer full = read_file(wal_path());
  {
    RecordingSink sink;
    replay(sink);
    EXPECT_EQ(sink.seqs(), (std::vector<uint64_t>{1, 2, 3, 4}));
    // The three ops of the batch arrive in a single call, the label op among them.
    EXPECT_EQ(sink.calls, (std::vector<size_t>{1, 3}));
    EXPECT_EQ(sink.labels.node.at(7), "Person");
    EXPECT_EQ(sink.generations, std::vector<uint64_t>{1});
  }
  // Without its commit marker (29 bytes) none of the three ops is applied.
  write_file(wal_path(), ByteSpan(full).first(full.size() - 29));
  RecordingSink sink;
  const ReplayResult r = replay(sink);
  EXPECT_EQ(sink.seqs(), std::vector<uint64_t>{1});
  EXPECT_FALSE(sink.labels.node.contains(7));
  // The valid end goes back to before the begin marker, not to the last whole record, so the cut
  // removes the marker and the uncommitted ops.
  EXPECT_EQ(r.valid_end, 8u + 33u);
  truncate_wal_generation(dir.path(), 1, r.valid_end);
  EXPECT_EQ(fs::file_size(wal_path()), 8u + 33u);
}

TEST_F(WalTest, BrokenBatchStructureStopsQuietly) {
  // Tag 7 opens a batch and tag 8 commits it. Each is followed by the first sequence, 10, and the
  // number of ops that the marker claims.
  ByteBuffer begin2{7}, begin1{7}, commit3{8};
  put_le(begin2, 10, 8);
  put_le(begin2, 2, 4);
  put_le(begin1, 10, 8);
  put_le(begin1, 1, 4);
  put_le(commit3, 10, 8);
  put_le(commit3, 3, 4);
  const ByteBuffer del = payload_of(DeleteNodeOp{1, 1});
  const ByteBuffer single = raw_record(1, del);
  // The records all carry good checksums, so it is their order and counts alone that end the log.
  // A batch of one is among the cases because the encoder writes a single op without markers.
  const struct {
    const char* name;
    std::vector<ByteBuffer> records;
  } cases[] = {
      {"batch of one", {raw_record(10, begin1), raw_record(10, del), raw_record(10, commit3)}},
      {"wrong op sequence", {raw_record(10, begin2), raw_record(11, del)}},
      {"commit count differs",
       {raw_record(10, begin2), raw_record(10, del), raw_record(11, del), raw_record(10, commit3)}},
      {"commit without begin", {raw_record(10, commit3)}},
      {"nested begin", {raw_record(10, begin2), raw_record(10, begin2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer file = header_bytes();
    file.insert(file.end(), single.begin(), single.end());
    for (const auto& rec : c.records) file.insert(file.end(), rec.begin(), rec.end());
    // An intact record behind the broken batch. Behind a damaged checksum it would make the file
    // corrupt, but here replay just ends before the batch.
    file.insert(file.end(), single.begin(), single.end());  // never reached
    write_file(wal_path(), file);
    RecordingSink sink;
    const ReplayResult r = replay(sink);
    EXPECT_EQ(sink.seqs(), std::vector<uint64_t>{1});
    EXPECT_EQ(r.valid_end, 8u + single.size());
  }
}

TEST_F(WalTest, UndecodableRecordsFailOutsideABatchAndStopInside) {
  ByteBuffer bad_props = node_prefix({1});
  put_le(bad_props, 0, 22);
  put_le(bad_props, 1, 4);
  bad_props.push_back(0xc1);
  // Taken from the decoder, so the test checks how replay wraps the text and not the wording
  // itself.
  const std::string decode_error = decode_failure(bad_props).message;
  ByteBuffer begin{7};
  put_le(begin, 2, 8);
  put_le(begin, 2, 4);
  const ByteBuffer single = raw_record(1, payload_of(DeleteNodeOp{1, 1}));

  ByteBuffer outside = header_bytes();
  // Record 2 has a good checksum and a known tag, yet its properties can't be decoded. Bytes that
  // arrived as written and still make no sense are an error here, not the end of the log.
  for (const auto& rec : {single, raw_record(2, bad_props)}) {
    outside.insert(outside.end(), rec.begin(), rec.end());
  }
  write_file(wal_path(), outside);
  RecordingSink sink;
  try {
    replay(sink);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptWal);
    EXPECT_EQ(e.message(), "failed to decode WAL record: serialization error: " + decode_error);
  }

  // The same bad record ends the log quietly inside an open batch, which is not applied anyway
  // without its commit. An unknown tag, an empty payload and a short marker end it quietly too.
  const struct {
    const char* name;
    std::vector<ByteBuffer> records;
  } quiet[] = {
      {"inside a batch", {raw_record(2, begin), raw_record(2, bad_props)}},
      {"unknown type", {raw_record(2, ByteBuffer{9, 0, 0})}},
      {"empty payload", {raw_record(2, ByteBuffer{})}},
      {"bad marker", {raw_record(2, ByteBuffer{7, 1})}},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    ByteBuffer file = header_bytes();
    file.insert(file.end(), single.begin(), single.end());
    for (const auto& rec : c.records) file.insert(file.end(), rec.begin(), rec.end());
    write_file(wal_path(), file);
    RecordingSink s;
    const ReplayResult r = replay(s);
    EXPECT_EQ(s.seqs(), std::vector<uint64_t>{1});
    EXPECT_EQ(r.valid_end, 8u + single.size());
  }
}

TEST_F(WalTest, LabelReferencesAndVectorsAreCheckedBeforeApply) {
  const auto corrupt_wal_of = [&](std::vector<std::vector<WalOp>> requests,
                                  const std::optional<DenseVectorConfig>& dense) {
    // Logging appends to an existing file, so without this the records of the previous call would
    // be replayed as well.
    fs::remove(wal_path());
    log_requests(requests);
    RecordingSink sink;
    try {
      replay(sink, 1, dense);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::CorruptWal);
      return e.message();
    }
    return std::string("<replayed>");
  };
  // Writing does not check label references, replay does. The label counts whether it was ensured
  // by an earlier request, as here, or earlier in the same batch, as in the edge case below.
  EXPECT_EQ(corrupt_wal_of({{EnsureNodeLabelOp{"A", 7}}, {make_node(1, {7})}}, std::nullopt),
            "<replayed>");
  EXPECT_EQ(corrupt_wal_of({{make_node(1, {7})}}, std::nullopt),
            "node record 1 references missing node label label_id 7");
  EXPECT_EQ(corrupt_wal_of({{make_edge(4, 3)}}, std::nullopt),
            "edge record 4 references missing edge-label label_id 3");
  EXPECT_EQ(corrupt_wal_of({{EnsureEdgeLabelOp{"R", 3}, make_edge(4, 3)}}, std::nullopt),
            "<replayed>");

  NodeRecord vec = make_node(5, {1}, "v");
  vec.dense_vector = DenseVector{1.0f, 2.0f};
  DenseVectorConfig three;
  three.dimension = 3;
  EXPECT_EQ(corrupt_wal_of({{vec}}, three),
            "invalid vector payload for replayed node 5 (key=v): dense vector length 2 does not "
            "match configured dimension 3");

  // A batch's labels go to a staged copy that is discarded when the batch fails.
  fs::remove(wal_path());
  log_requests({{EnsureNodeLabelOp{"A", 5}, make_node(1, {6})}});
  RecordingSink sink;
  EXPECT_THROW(replay(sink), EngineError);
  // Just the label known from the start is left. Label 5 was staged before the node with the
  // unknown label 6 made the batch fail.
  EXPECT_EQ(sink.labels.node.size(), 1u);
  EXPECT_FALSE(sink.staged.has_value());
}

TEST_F(WalTest, StaleGenerationFilesAreRemovedByName) {
  for (const char* name : {"wal_3.wal", "wal_007.wal", "wal_+5.wal", "wal_x.wal", "wal_.wal",
                           "wal_4.wal", "wal_18446744073709551616.wal", "wal_+.wal", "other.wal"}) {
    write_file(dir.path() / name, header_bytes());
  }
  // Generation 4 still waits to be retired and 7 is the current one, so both stay.
  const uint64_t pending[] = {4};
  remove_stale_wal_generations(dir.path(), 7, pending);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  // Gone are wal_3.wal and wal_+5.wal, whose numbers are neither current nor pending. wal_007.wal
  // stays because it reads as 7. Names without a number stay, and so does the one whose number is
  // one too large for 64 bits.
  EXPECT_EQ(left, (std::set<std::string>{"wal_007.wal", "wal_x.wal", "wal_.wal", "wal_4.wal",
                                         "wal_18446744073709551616.wal", "wal_+.wal",
                                         "other.wal"}));
  retire_wal_generation(dir.path(), 4);
  EXPECT_FALSE(fs::exists(dir.path() / "wal_4.wal"));
  retire_wal_generation(dir.path(), 4);  // already gone: success
}

// --- Threads ---

TEST(EngineThreadTest, NamesAreCutAndExceptionsAreReportedAtJoin) {
  // Linux allows 15 characters and a terminating zero for a thread name. This one has 16, so its
  // last digit is dropped.
  EXPECT_EQ(cut_thread_name("quarvelle-cpu-10"), "quarvelle-cpu-1");
  // The name is set once spawn returns; the body reads it only after that.
  std::promise<void> named_go;
  std::string seen_name;
  EngineThread named = EngineThread::spawn(
      [&, go = named_go.get_future().share()] {
        go.wait();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_name = buf;
      },
      "quarvelle-cpu-10");
  named_go.set_value();
  EXPECT_FALSE(named.join().has_value());
  EXPECT_FALSE(named.joinable());
  EXPECT_EQ(seen_name, "quarvelle-cpu-1");

  size_t stack = 0;
  EngineThread sized = EngineThread::spawn([&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size checked is the one the thread really
    // got and not the one asked for.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  sized.join();
  EXPECT_EQ(stack, kEngineThreadStackBytes);

  EngineThread failing = EngineThread::spawn([] { throw EngineError::invalid_operation("boom"); });
  // An exception that leaves the body does not end the process; join hands back its text.
  EXPECT_EQ(failing.join(), std::optional<std::string>("invalid operation: boom"));
}

}  // namespace
namespace {

// How many of the file's pages the page cache holds, by mincore over a mapping nothing touches.
size_t resident_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  const size_t len = std::filesystem::file_size(path);
  // The mapping stays valid after the descriptor is closed. Its pages are never read, because a
  // read would bring them into the cache and spoil the count. An empty file throws, as mmap
  // refuses a length of 0.
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up, so a last partial page has its entry as well.
  std::vector<unsigned char> in((len + page - 1) / page);
  const int rc = ::mincore(map, len, in.data());
  ::munmap(map, len);
  if (rc != 0) throw std::runtime_error("mincore failed");
  size_t n = 0;
  // mincore defines just the lowest bit of each entry.
  for (const unsigned char c : in) n += c & 1;
  return n;
}

}  // namespace

// A retired generation's pages leave the page cache beside other work while its bytes stay
// exactly as written; a path with no file behind it is no failure.
TEST(CachedPagesDrop, SyncedFileLeavesThePageCacheWithItsBytesIntact) {
  TempDir dir;
  const std::filesystem::path path = wal_generation_path(dir.path(), 3);
  std::string bytes(4 << 20, '\0');
  // The pattern repeats after 251 bytes, which does not divide the page size, so neighbouring
  // pages differ and a lost or swapped page would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  // Synced, because the kernel can't drop pages that are still waiting to be written.
  write_file_synced(path, bytes);
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  constexpr long kTmpfsMagic = 0x01021994;  // whose pages are the file: nothing to drop
  if (fs.f_type == kTmpfsMagic) GTEST_SKIP() << "temporary directory on tmpfs";
  // Without cached pages to begin with, the check for zero below would prove nothing.
  ASSERT_GT(resident_pages(path), 0u);
  { const CachedPagesDrop drop(path); }
  EXPECT_EQ(resident_pages(path), 0u);
  // Comes after the count, since reading the file brings its pages back.
  EXPECT_EQ(read_file(path), ByteBuffer(bytes.begin(), bytes.end()));
  { const CachedPagesDrop missing(dir.path() / "absent.wal"); }
}

}  // namespace quarvelle
