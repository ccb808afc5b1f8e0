// Graph-row and pipeline cursor tokens: golden bytes, every refusal in its order, the size cap on
// both sides, and a bounded fuzz of the decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "core/fnv.h"
#include "graph_row/cursor.h"
#include "graph_row/sort_atom.h"

// The replaced global allocation functions pair malloc with free; the compiler cannot see that
// through the inlined standard-library calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation made while a decoder runs: forged counts must not turn into
// reservations beyond what the token's own bytes can fill.
namespace {
// Atomic because the replaced operator new serves the whole program and any thread may call it.
// Both variables are constant-initialised, so they are ready for allocations made during static
// initialisation.
std::atomic<size_t> g_largest_allocation{0};
// Off except while the decoder fuzz runs a token, so other allocations are not measured.
std::atomic<bool> g_tracking{false};
}  // namespace

// Must not allocate, directly or through a library call, or it would call itself.
void* operator new(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop ends as soon as another
    // thread has stored a value at least as large as n.
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized form have
// to hand it to free. The default array forms forward to these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quarvelle {
namespace {

using V = GraphExprValue;

// Builds 16 consecutive byte values, most significant first: fingerprint(1) is 0x0102...0f10.
// Called with 1, 17, 33 and 49 it covers the bytes 1 to 64 without overlap, so two exchanged
// fingerprints would change the golden token.
u128 fingerprint(uint8_t first) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | static_cast<uint8_t>(first + i);
  return v;
}

// One order atom of each kind, in the order of their tags from 0 to 9. The round-trip test relies
// on the count of ten and on the string standing at index 3, and any change here changes
// kGoldenToken.
GraphRowCursor golden_cursor() {
  GraphRowCursor c;
  c.effective_at_epoch = 1700000000000;
  c.original_skip = 3;
  c.page_sequence = 2;
  c.rows_emitted_after_skip = 10;
  c.query_fingerprint = fingerprint(1);
  c.order_fingerprint = fingerprint(17);
  c.output_fingerprint = fingerprint(33);
  c.params_fingerprint = fingerprint(49);
  c.order_atoms.push_back(SortAtom::null());
  c.order_atoms.push_back(SortAtom::boolean(true));
  c.order_atoms.push_back(value_to_order_atom(V::integer(1)));
  c.order_atoms.push_back(SortAtom::string("\xc3\xa9"));
  c.order_atoms.push_back(SortAtom::bytes({0, 255}));
  c.order_atoms.push_back(SortAtom::node_id(7));
  c.order_atoms.push_back(SortAtom::edge_id(8));
  // One hop, two nodes and one edge: the decoder refuses a path whose hop count differs from its
  // edge count, or whose nodes are not one more than its edges.
  c.order_atoms.push_back(SortAtom::path(PathAtom{1, {1, 2}, {3}}));
  c.order_atoms.push_back(SortAtom::list({value_to_order_atom(V::floating(-1.5)), SortAtom::null()}));
  AtomMap m;
  m.emplace_back("k", SortAtom::boolean(false));
  c.order_atoms.push_back(SortAtom::map(std::move(m)));
  c.logical_row_key.push_back(SortAtom::node_id(9));
  return c;
}

// Worked out independently from the byte layout (Python's base64 and a hand-written FNV-1a).
constexpr std::string_view kGoldenToken =
    "qvr32c1_UVZSMzJDVVIBAAIAAAAAAYvP5WgAAAAAAAAAAAMAAAAAAAAAAgAAAAAAAAAKAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4_"
    "QAAAAAoAAQECAoAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAwAAAALDqQQAAAACAP8FAAAAAAAAAAcGAAAAAAAAAAgHAAAAAAAAAAEAAAACAAAAAAAAAAEAAAAAAAAAAgAAAAEAAAAAAAAAAwgAAAACAgB_"
    "____P____________________wAAAAAJAAAAAQAAAAFrAAAAAQEAAAAAAQUAAAAAAAAACSaDk6qGMzmL";
// Both pipeline tokens carry the same text prefix and differ in the magic inside the payload, so
// each decoder has to refuse the other's token by its magic.
constexpr std::string_view kGoldenWrapped = "qvr34p1_UVZSMzRQQzEBAAAADHF2cjMyYzFfQUFBQfhOIsQVbI1X";
constexpr std::string_view kGoldenLogical =
    "qvr34p1_UVZSMzRQTDEBAAAAAAAAAAUAAAAAAAAAAAAAAAAAAAAEAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4_"
    "QAAAAAEAAAAAAQUAAAAAAAAACXst9Im4kMk0";

// The expected refusal texts spell these bounds out as 100 and 16384, so a change of either value
// changes the texts.
const GraphRowCursorLimits kLimits{100, kDefaultMaxCursorBytes};

std::optional<GraphRowCursor> decode(std::string token, GraphRowCursorLimits limits = kLimits,
                                     uint64_t page_limit = 10) {
  return decode_graph_row_cursor(GraphPageRequest{0, page_limit, std::move(token)}, limits);
}

template <class F>
std::string outcome(F&& f) {
  // The kind is put in front of the message, so one string comparison checks both. An exception of
  // another type is not caught and fails the test that let it through.
  try {
    f();
    return "ok";
  } catch (const EngineError& e) {
    const char* kind = e.kind() == EngineErrorKind::InvalidCursor      ? "cursor: "
                       : e.kind() == EngineErrorKind::InvalidOperation ? "operation: "
                                                                       : "other: ";
    return kind + e.message();
  }
}

// Appends the lowest `bytes` bytes of v, most significant first, and drops the rest: put_be(out,
// 2, 4) appends 0, 0, 0, 2.
void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The checksum covers the whole payload before it and follows it as 8 big-endian bytes. Giving a
// malformed payload a valid checksum lets it pass that check and reach the one a case is about.
// The argument is hashed before put_be appends, so the checksum does not include itself.
std::string token_with_checksum(std::string_view prefix, std::vector<uint8_t> payload) {
  put_be(payload, fnv1a64(payload), 8);
  return std::string(prefix) + encode_base64url_cursor(payload);
}

// The graph-row header through the params fingerprint, with the given version fields.
std::vector<uint8_t> header(uint8_t version = 1, uint16_t semantic = 2, uint16_t flags = 0) {
  // Magic, version, semantic version and flags take 8 + 1 + 2 + 2 = 13 bytes. The resize fills the
  // rest of the 109 fixed bytes with zeros, so the epoch, the counters and the fingerprints are
  // all zero.
  std::vector<uint8_t> p = {'Q', 'V', 'R', '3', '2', 'C', 'U', 'R', version};
  put_be(p, semantic, 2);
  put_be(p, flags, 2);
  p.resize(kGraphRowCursorFixedBytes, 0);
  return p;
}

// The order key must start with its own 4-byte atom count. The default tail is a logical row key
// with a count of zero; a case can pass a longer one to leave bytes over.
std::string row_token_with_order_key(std::vector<uint8_t> order_key, std::vector<uint8_t> tail = {0, 0, 0, 0}) {
  std::vector<uint8_t> p = header();
  p.insert(p.end(), order_key.begin(), order_key.end());
  p.insert(p.end(), tail.begin(), tail.end());
  return token_with_checksum(kGraphRowCursorPrefix, std::move(p));
}

TEST(GraphRowCursor, GoldenBytesRoundTrip) {
  const std::string token = encode_graph_row_cursor(golden_cursor(), kDefaultMaxCursorBytes);
  EXPECT_EQ(token, kGoldenToken);
  const auto decoded = decode(token);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->effective_at_epoch, 1700000000000);
  EXPECT_EQ(decoded->page_sequence, 2u);
  EXPECT_TRUE(decoded->params_fingerprint == fingerprint(49));
  // Fatal, because the loop and the get below index into the atoms.
  ASSERT_EQ(decoded->order_atoms.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // Compares as row keys do, not byte by byte; encoding the decoded cursor again, further down,
    // is what shows that the bytes are kept.
    EXPECT_EQ(compare_row_key_atoms(decoded->order_atoms[i], golden_cursor().order_atoms[i]), 0) << i;
  }
  EXPECT_EQ(std::get<AtomString>(decoded->order_atoms[3].storage).bytes, "\xc3\xa9");
  EXPECT_EQ(encode_graph_row_cursor(*decoded, kDefaultMaxCursorBytes), kGoldenToken);
  // Without a cursor the request is for a first page, which is not an error.
  EXPECT_FALSE(decode_graph_row_cursor(GraphPageRequest{0, 10, std::nullopt}, kLimits).has_value());

  // The wrapper checks the prefix of the inner token but does not decode it: these four digits
  // hold 3 bytes, far too few for a graph-row header.
  EXPECT_EQ(encode_pipeline_cursor(std::string("qvr32c1_AAAA"), kDefaultMaxCursorBytes).value(), kGoldenWrapped);
  EXPECT_EQ(decode_pipeline_cursor(std::string(kGoldenWrapped), kDefaultMaxCursorBytes).value(), "qvr32c1_AAAA");
  EXPECT_FALSE(encode_pipeline_cursor(std::nullopt, kDefaultMaxCursorBytes).has_value());
  EXPECT_FALSE(decode_pipeline_cursor(std::nullopt, kDefaultMaxCursorBytes).has_value());

  GraphPipelineCursor logical;
  logical.effective_at_epoch = 5;
  logical.rows_emitted_after_skip = 4;
  logical.query_fingerprint = fingerprint(1);
  logical.order_fingerprint = fingerprint(17);
  logical.output_fingerprint = fingerprint(33);
  logical.params_fingerprint = fingerprint(49);
  logical.order_atoms.push_back(SortAtom::null());
  logical.logical_row_key.push_back(SortAtom::node_id(9));
  EXPECT_EQ(encode_logical_pipeline_cursor(logical, kDefaultMaxCursorBytes), kGoldenLogical);
  const GraphPipelineCursor back = decode_logical_pipeline_cursor(kGoldenLogical, kDefaultMaxCursorBytes);
  EXPECT_EQ(back.rows_emitted_after_skip, 4u);
  EXPECT_EQ(back.logical_row_key.size(), 1u);
}

// A page keeps the fields of the cursor it gave, for the next page to take in place of decoding
// the token it sends back: that is exact only for atoms that decode from their bytes alone, and
// the page request is still checked first.
// The base64url text is written several bytes at a time with a tail of single groups: every
// payload length across a few such widths, of bytes that reach every digit, gives the text a
// bit-by-bit encoder gives, and decodes back.
TEST(GraphRowCursor, Base64urlOfEveryLength) {
  // The URL alphabet ends in - and _ where plain base64 has + and /.
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t n = 0; n <= 40; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 151 + n * 7 + 0x5D);
    std::string expected;
    // Takes 6 bits per digit, most significant first, and reads bits past the end as zero, without
    // padding. For n = 1 the byte is 0x5D + 7 = 0x64, or 01100100, which gives 011001 = 25 and
    // 000000 = 0, so the text is ZA.
    for (size_t bit = 0; bit < n * 8; bit += 6) {
      unsigned digit = 0;
      for (size_t b = bit; b < bit + 6; ++b) {
        digit = digit << 1 | (b < n * 8 ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0);
      }
      expected += kDigits[digit];
    }
    EXPECT_EQ(encode_base64url_cursor(bytes), expected) << n << " bytes";
    // Length 0 is included: empty text decodes to no bytes here, and it is the cursor decoders
    // that refuse it as too short.
    EXPECT_EQ(decode_base64url_cursor(expected), bytes) << n << " bytes";
  }
}

TEST(GraphRowCursor, IssuedTokenGivesTheFieldsItWasMadeFrom) {
  // The flag tells whether decodes_as_encoded must accept a cursor that holds the atom. Numbers,
  // paths, lists and maps must be turned down, the empty map as well and a list even when its only
  // element would be accepted alone.
  const std::vector<std::pair<SortAtom, bool>> atoms = {
      {SortAtom::null(), true},
      {SortAtom::boolean(false), true},
      {SortAtom::string("\xc3\xa9 b"), true},
      {SortAtom::bytes({0, 255, 7}), true},
      {SortAtom::node_id(~uint64_t{0}), true},
      {SortAtom::edge_id(0), true},
      {value_to_order_atom(V::integer(-3)), false},
      {SortAtom::path(PathAtom{1, {1, 2}, {3}}), false},
      {SortAtom::list({SortAtom::node_id(1)}), false},
      {SortAtom::map({}), false},
  };
  for (size_t i = 0; i < atoms.size(); ++i) {
    // Starting from the golden cursor keeps the epoch, the counters and the fingerprints non-zero,
    // so a field left out of the result would show.
    GraphRowCursor c = golden_cursor();
    c.order_atoms = {atoms[i].first, SortAtom::node_id(4)};
    c.logical_row_key = {SortAtom::edge_id(5), atoms[i].first};
    EXPECT_EQ(decodes_as_encoded(c), atoms[i].second) << i;
    // The atom now stands in the order key alone, and the answer must stay the same: one such atom
    // there is enough.
    c.logical_row_key = {SortAtom::edge_id(5)};
    EXPECT_EQ(decodes_as_encoded(c), atoms[i].second) << i;
    if (!atoms[i].second) continue;
    const std::string token = encode_graph_row_cursor(c, kDefaultMaxCursorBytes);
    const std::optional<GraphRowCursor> decoded = decode(token);
    ASSERT_TRUE(decoded.has_value());
    // Passed by reference, and emptied by the call that takes its fields, so a kept cursor serves
    // one request only.
    std::optional<IssuedGraphRowCursor> issued = IssuedGraphRowCursor{token, c};
    const std::optional<GraphRowCursor> taken =
        decode_graph_row_cursor(GraphPageRequest{0, 10, token}, kLimits, issued);
    EXPECT_FALSE(issued.has_value());
    ASSERT_TRUE(taken.has_value());
    // Equal bytes also cover the order and output fingerprints, which are not compared one by one
    // below.
    EXPECT_EQ(encode_graph_row_cursor(*taken, kDefaultMaxCursorBytes), token) << i;
    EXPECT_EQ(taken->effective_at_epoch, decoded->effective_at_epoch);
    EXPECT_EQ(taken->original_skip, decoded->original_skip);
    EXPECT_EQ(taken->page_sequence, decoded->page_sequence);
    EXPECT_EQ(taken->rows_emitted_after_skip, decoded->rows_emitted_after_skip);
    EXPECT_TRUE(taken->query_fingerprint == decoded->query_fingerprint);
    EXPECT_TRUE(taken->params_fingerprint == decoded->params_fingerprint);
    ASSERT_EQ(taken->order_atoms.size(), decoded->order_atoms.size());
    for (size_t k = 0; k < taken->order_atoms.size(); ++k) {
      EXPECT_EQ(taken->order_atoms[k].kind(), decoded->order_atoms[k].kind()) << i;
      EXPECT_EQ(compare_row_key_atoms(taken->order_atoms[k], decoded->order_atoms[k]), 0) << i;
    }
  }

  // Another token is decoded as it stands, and what it holds is refused as ever; the page request
  // of the issued token is checked as its decoding would check it.
  GraphRowCursor kept = golden_cursor();
  kept.order_atoms = {SortAtom::node_id(4)};
  const std::string token = encode_graph_row_cursor(kept, kDefaultMaxCursorBytes);
  std::optional<IssuedGraphRowCursor> issued = IssuedGraphRowCursor{token, kept};
  // The added digit makes this a different token, so the kept fields must not be used: the outcome
  // has to be that of plain decoding. The kept cursor is given up even so.
  EXPECT_EQ(outcome([&] { decode_graph_row_cursor(GraphPageRequest{0, 10, token + "A"}, kLimits, issued); }),
            outcome([&] { decode(token + "A"); }));
  EXPECT_FALSE(issued.has_value());
  // Filled again before each case, since a call may have emptied it.
  issued = IssuedGraphRowCursor{token, kept};
  EXPECT_EQ(outcome([&] { decode_graph_row_cursor(GraphPageRequest{0, 0, token}, kLimits, issued); }),
            "operation: graph row page limit must be > 0");
  issued = IssuedGraphRowCursor{token, kept};
  // A request without a cursor asks for a first page, and the kept fields must not turn it into a
  // later one.
  EXPECT_FALSE(decode_graph_row_cursor(GraphPageRequest{0, 10, std::nullopt}, kLimits, issued).has_value());
}

TEST(GraphRowCursor, RefusalsInTheirOrder) {
  // The first 8 characters are the prefix qvr32c1_, which is not part of the base64url text.
  std::vector<uint8_t> golden_payload = decode_base64url_cursor(kGoldenToken.substr(8));
  auto flipped = golden_payload;
  // Byte 60 lies among the fingerprints, whose values the decoder does not judge, so only the
  // checksum can notice the change.
  flipped[60] ^= 1;
  auto bad_magic = golden_payload;
  // Cuts off the old checksum, as token_with_checksum appends a new one; the magic is then all
  // that is wrong.
  bad_magic.resize(bad_magic.size() - 8);
  bad_magic[0] = 'X';
  // A token whose base64 needs no padding gains some: find a payload length that is not a
  // multiple of 3.
  GraphRowCursor odd;
  std::string padded;
  // Three consecutive payload lengths contain just one multiple of 3, so the loop ends by n = 1.
  // With n = 0 the payload is 130 bytes, which makes 174 digits; 174 % 4 is 2, so == is added.
  for (int n = 0; padded.empty(); ++n) {
    odd.logical_row_key = {SortAtom::string(std::string(static_cast<size_t>(n), 'x'))};
    const std::string t = encode_graph_row_cursor(odd, kDefaultMaxCursorBytes);
    if ((t.size() - 8) % 4 != 0) padded = t + ((t.size() - 8) % 4 == 2 ? "==" : "=");
  }
  std::vector<uint8_t> truncated = header();
  // Keeps magic, version, semantic version and flags, all valid, so the decoder runs out at the
  // next field. With the checksum this is 21 bytes, one more than the 20 zero bytes that a case
  // below expects to be refused as too short.
  truncated.resize(13);

  // An input may break several rules, and the message shows which is checked first. A limit of 101
  // is refused before the token x is looked at, and header(2, 1, 1) is refused for its version
  // although its semantic version and flags are wrong too. The length case has 21847 digits after
  // the prefix, one more than 16384 bytes can need.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { decode_graph_row_cursor(GraphPageRequest{0, 0, std::nullopt}, kLimits); },
       "operation: graph row page limit must be > 0"},
      {[] { decode_graph_row_cursor(GraphPageRequest{0, 101, std::string("x")}, kLimits); },
       "operation: graph row page limit 101 exceeds max_page_limit 100"},
      {[] { decode(std::string(8 + 21847, 'A')); },
       "cursor: encoded graph row cursor is too large to decode within max_cursor_bytes 16384"},
      {[] { decode("qvr32c1"); }, "cursor: invalid graph row cursor prefix"},
      {[] { decode("QVR32C1_" + std::string(kGoldenToken.substr(8))); }, "cursor: invalid graph row cursor prefix"},
      {[] { decode("qvr32c1_"); }, "cursor: cursor payload is too short"},
      {[] { decode("qvr32c1_AAAA*"); }, "cursor: malformed base64url cursor"},
      {[&] { decode(padded); }, "cursor: padded base64 is not valid for graph row cursors"},
      {[&] { decode(padded.substr(0, padded.find('='))); }, "ok"},
      {[] { decode("qvr32c1_AA*A"); }, "cursor: invalid base64url cursor byte"},
      {[] { decode("qvr32c1_AB"); }, "cursor: non-zero trailing base64 cursor bits"},
      {[] { decode("qvr32c1_" + encode_base64url_cursor(std::vector<uint8_t>(20, 0))); },
       "cursor: cursor payload is too short"},
      {[&] { decode("qvr32c1_" + encode_base64url_cursor(flipped)); }, "cursor: cursor checksum mismatch"},
      {[&] { decode(token_with_checksum(kGraphRowCursorPrefix, bad_magic)); }, "cursor: cursor magic mismatch"},
      {[] { decode(token_with_checksum(kGraphRowCursorPrefix, header(2, 1, 1))); }, "cursor: unsupported cursor version 2"},
      {[] { decode(token_with_checksum(kGraphRowCursorPrefix, header(1, 1))); },
       "cursor: unsupported cursor semantic version 1"},
      {[] { decode(token_with_checksum(kGraphRowCursorPrefix, header(1, 3))); },
       "cursor: unsupported cursor semantic version 3"},
      {[] { decode(token_with_checksum(kGraphRowCursorPrefix, header(1, 2, 1))); }, "cursor: unsupported cursor flags 1"},
      {[&] { decode(token_with_checksum(kGraphRowCursorPrefix, truncated)); }, "cursor: truncated cursor payload"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 1, 2})); }, "cursor: invalid bool sort atom value 2"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 10})); }, "cursor: invalid sort atom tag 10"},
      {[] { decode(row_token_with_order_key({0xff, 0xff, 0xff, 0xff})); },
       "cursor: cursor sort atom count exceeds remaining payload"},
      {[] {
         std::vector<uint8_t> k = {0, 0, 0, 1, 2, 3};  // class 3 does not exist
         // The zeros give the atom a body to read, so the refusal is for the class and not for
         // running out of bytes.
         k.resize(k.size() + 23, 0);
         decode(row_token_with_order_key(k));
       },
       "cursor: invalid numeric sort atom"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 2, 0, 0})); },
       "cursor: cursor map value did not contain exactly one sort atom"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0, 0, 0, 1, 0})); },
       "cursor: cursor map key is not UTF-8"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 9, 0xff, 0xff, 0xff, 0xff})); },
       "cursor: cursor map sort atom count exceeds remaining payload"},
      {[] {
         // A path atom is an 8-byte hop count, a 4-byte node count with the ids, and a 4-byte edge
         // count with the ids. Here 2 hops stand against 1 edge, and 3 nodes are one too many as
         // well; the hop count has to be the one reported.
         std::vector<uint8_t> k = {0, 0, 0, 1, 7};
         put_be(k, 2, 8);
         put_be(k, 3, 4);
         for (uint64_t id : {1, 2, 3}) put_be(k, id, 8);
         put_be(k, 1, 4);
         put_be(k, 4, 8);
         decode(row_token_with_order_key(k));
       },
       "cursor: cursor path sort atom hop count does not match edge count"},
      {[] {
         // The same path with a hop count of 1, which agrees with its one edge, so the check on
         // the 3 nodes is reached.
         std::vector<uint8_t> k = {0, 0, 0, 1, 7};
         put_be(k, 1, 8);
         put_be(k, 3, 4);
         for (uint64_t id : {1, 2, 3}) put_be(k, id, 8);
         put_be(k, 1, 4);
         put_be(k, 4, 8);
         decode(row_token_with_order_key(k));
       },
       "cursor: cursor path sort atom node count must equal edge count plus one"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})); },
       "cursor: cursor u64 vector length exceeds remaining payload"},
      {[] { decode(row_token_with_order_key({0, 0, 0, 0}, {0, 0, 0, 0, 0x42})); }, "cursor: cursor payload has trailing bytes"},
  };
  for (const auto& [f, expected] : cases) EXPECT_EQ(outcome(f), expected);
}

TEST(GraphRowCursor, PayloadCapHoldsOnBothSides) {
  GraphRowCursor c;
  // 109 fixed bytes, a key of one string atom (4 + 1 + 4 + n), an empty key (4), the checksum (8).
  c.order_atoms = {SortAtom::string(std::string(16384 - 130, 's'))};
  // 130 bytes of framing and 16384 - 130 of text make exactly 16384: the cap is inclusive and
  // counts payload bytes with the checksum, not the characters of the token.
  const std::string at_cap = encode_graph_row_cursor(c, 16384);
  EXPECT_EQ(decode_base64url_cursor(std::string_view(at_cap).substr(8)).size(), 16384u);
  EXPECT_EQ(outcome([&] { decode(at_cap); }), "ok");
  c.order_atoms = {SortAtom::string(std::string(16384 - 129, 's'))};
  EXPECT_EQ(outcome([&] { encode_graph_row_cursor(c, 16384); }),
            "cursor: emitted graph row cursor payload is 16385 bytes, exceeding max_cursor_bytes 16384");
  // A token over the cap is refused by its length before it is decoded.
  const std::string over = encode_graph_row_cursor(c, 16385);
  EXPECT_EQ(outcome([&] { decode(over); }),
            "cursor: encoded graph row cursor is too large to decode within max_cursor_bytes 16384");
  // The 8 characters of the prefix and 21846 digits.
  EXPECT_EQ(max_cursor_text_length(16384), 21854u);

  // Pipelines: 21 bytes around the inner token.
  const std::string inner = "qvr32c1_" + std::string(16384 - 21 - 8, 'A');
  const auto wrapped = encode_pipeline_cursor(inner, 16384);
  EXPECT_EQ(outcome([&] { decode_pipeline_cursor(wrapped, 16384); }), "ok");
  EXPECT_EQ(outcome([&] { encode_pipeline_cursor(inner + "A", 16384); }),
            "cursor: emitted graph pipeline cursor payload is 16385 bytes, exceeding max_cursor_bytes 16384");
  EXPECT_EQ(outcome([&] { decode_pipeline_cursor(std::string(8, 'q') + "x", 16384); }),
            "cursor: invalid graph pipeline cursor prefix");
  EXPECT_EQ(outcome([&] { decode_pipeline_cursor("qvr34p1_" + std::string(21847, 'A'), 16384); }),
            "cursor: encoded graph pipeline cursor is too large to decode within max_cursor_bytes 16384");
}

TEST(GraphRowCursor, PipelineRefusals) {
  // Frames any inner bytes correctly, with a matching length and a valid checksum, so that only
  // the checks on the inner token can refuse them.
  auto wrap = [](std::vector<uint8_t> inner) {
    std::vector<uint8_t> p = {'Q', 'V', 'R', '3', '4', 'P', 'C', '1', 1};
    put_be(p, inner.size(), 4);
    p.insert(p.end(), inner.begin(), inner.end());
    return token_with_checksum(kGraphPipelineCursorPrefix, std::move(p));
  };
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Nine bytes of magic and version, 17 with the checksum. That is one more than the 16 refused as
  // too short, so decoding starts and then runs out at the first field.
  const std::vector<uint8_t> logical17 = {'Q', 'V', 'R', '3', '4', 'P', 'L', '1', 1};
  // The row token fails at the prefix, while the two kinds of pipeline token pass each other's
  // prefix check and fail at the magic. An inner token has to start with the whole prefix: qvr32c1
  // without its underscore is refused.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { decode_pipeline_cursor(std::string(kGoldenToken), 16384); }, "cursor: invalid graph pipeline cursor prefix"},
      {[] { decode_pipeline_cursor(std::string(kGoldenLogical), 16384); }, "cursor: graph pipeline cursor magic mismatch"},
      {[] { decode_logical_pipeline_cursor(kGoldenWrapped, 16384); }, "cursor: graph pipeline cursor magic mismatch"},
      {[] { decode_pipeline_cursor("qvr34p1_" + encode_base64url_cursor(std::vector<uint8_t>(20, 0)), 16384); },
       "cursor: graph pipeline cursor payload is too short"},
      {[] { decode_logical_pipeline_cursor("qvr34p1_" + encode_base64url_cursor(std::vector<uint8_t>(16, 0)), 16384); },
       "cursor: graph pipeline cursor payload is too short"},
      {[&] { decode_logical_pipeline_cursor(token_with_checksum(kGraphPipelineCursorPrefix, logical17), 16384); },
       "cursor: truncated cursor payload"},
      {[&] { decode_pipeline_cursor(wrap(bytes("qvr32c1")), 16384); }, "cursor: inner cursor is not a graph row cursor"},
      {[&] { decode_pipeline_cursor(wrap(bytes("qvr33c1_AAAA")), 16384); }, "cursor: inner cursor is not a graph row cursor"},
      {[&] { decode_pipeline_cursor(wrap({'q', 0xff}), 16384); }, "cursor: inner graph row cursor is not UTF-8"},
      {[&] {
         auto p = decode_base64url_cursor(kGoldenWrapped.substr(8));
         // Byte 3 belongs to the magic, yet the checksum is what gets reported, so it is checked
         // before the magic.
         p[3] ^= 1;
         decode_pipeline_cursor("qvr34p1_" + encode_base64url_cursor(p), 16384);
       },
       "cursor: graph pipeline cursor checksum mismatch"},
      {[&] {
         std::vector<uint8_t> p = {'Q', 'V', 'R', '3', '4', 'P', 'C', '1', 2, 0, 0, 0, 0};
         decode_pipeline_cursor(token_with_checksum(kGraphPipelineCursorPrefix, p), 16384);
       },
       "cursor: unsupported graph pipeline cursor version 2"},
      {[&] {
         // The stated inner length is 0 and one byte follows. An empty inner token is no graph row
         // cursor either, but the leftover byte is reported first.
         std::vector<uint8_t> p = {'Q', 'V', 'R', '3', '4', 'P', 'C', '1', 1, 0, 0, 0, 0, 7};
         decode_pipeline_cursor(token_with_checksum(kGraphPipelineCursorPrefix, p), 16384);
       },
       "cursor: graph pipeline cursor payload has trailing bytes"},
  };
  for (const auto& [f, expected] : cases) EXPECT_EQ(outcome(f), expected);
}

TEST(GraphRowCursor, RequestAndFingerprintChecks) {
  const auto cursor = decode(std::string(kGoldenToken));
  // The trailing 99 is the current time, which matters only when neither a cursor nor an explicit
  // epoch is given.
  auto check = [&](uint64_t skip, std::optional<int64_t> at) {
    return outcome([&] { check_graph_row_cursor_request(cursor, GraphPageRequest{skip, 10, std::nullopt}, at, 99); });
  };
  // On a later page a skip of 0 counts as not given; any other skip has to repeat the original
  // one, as 3 does in the next line.
  EXPECT_EQ(check(0, std::nullopt), "ok");
  EXPECT_EQ(check(3, 1700000000000), "ok");
  EXPECT_EQ(check(4, std::nullopt), "cursor: cursor page skip 4 does not match original skip 3");
  EXPECT_EQ(check(0, 5), "cursor: explicit at_epoch 5 does not match cursor epoch 1700000000000");
  // Without a cursor and an explicit epoch the current time is used, and a negative one is raised
  // to 0. The skip comes from the request.
  const CheckedGraphRowCursor fresh =
      check_graph_row_cursor_request(std::nullopt, GraphPageRequest{7, 10, std::nullopt}, std::nullopt, -5);
  EXPECT_EQ(fresh.effective_at_epoch, 0);
  EXPECT_EQ(fresh.original_skip, 7u);

  const CheckedGraphRowCursor checked =
      check_graph_row_cursor_request(cursor, GraphPageRequest{0, 10, std::nullopt}, std::nullopt, 99);
  GraphRowFingerprints fp{fingerprint(1), fingerprint(17), fingerprint(33), fingerprint(49)};
  EXPECT_EQ(outcome([&] { check_cursor_fingerprints(checked, fp); }), "ok");
  // The fields are spoiled one after another and stay spoiled, so each message also shows
  // precedence: query is reported before output, and output before params.
  fp.params = 0;
  EXPECT_EQ(outcome([&] { check_cursor_fingerprints(checked, fp); }), "cursor: params fingerprint mismatch");
  fp.output = 0;
  EXPECT_EQ(outcome([&] { check_cursor_fingerprints(checked, fp); }), "cursor: output fingerprint mismatch");
  fp.query = 0;
  EXPECT_EQ(outcome([&] { check_cursor_fingerprints(checked, fp); }), "cursor: query fingerprint mismatch");

  // The published 128-bit FNV-1a vector for "a", from the standard offset basis.
  Fnv128Hasher h((static_cast<u128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull);
  h.feed_byte('a');
  EXPECT_TRUE(h.value() == ((static_cast<u128>(0xd228cb696f1a8caful) << 64) | 0x78912b704e4a8964ull));

  // The wider feeds hash exactly the bytes their conventions name: integers as 8 bytes
  // big-endian, strings as that length and then their bytes.
  Fnv128Hasher wide(h.value());
  Fnv128Hasher bytewise(h.value());
  const uint64_t v = 0x0102030405060788ull;
  wide.feed_u64(v);
  for (int i = 7; i >= 0; --i) bytewise.feed_byte(static_cast<uint8_t>(v >> (8 * i)));
  const std::string s = "graph \xff row";
  wide.feed_string(s);
  for (int i = 7; i >= 0; --i) bytewise.feed_byte(static_cast<uint8_t>(uint64_t{s.size()} >> (8 * i)));
  for (const char c : s) bytewise.feed_byte(static_cast<uint8_t>(c));
  const std::vector<uint8_t> raw{0, 0x80, 0xff, 7};
  // Unlike feed_string, this feeds no length: the loop below adds only the four bytes themselves.
  wide.feed_bytes(raw);
  for (const uint8_t b : raw) bytewise.feed_byte(b);
  EXPECT_TRUE(wide.value() == bytewise.value());
  // Rules out that the two agree merely because neither feed changed the state.
  EXPECT_FALSE(wide.value() == h.value());
}

TEST(GraphRowCursor, BoundedDecoderFuzz) {
  std::mt19937_64 rng(46);
  const std::vector<uint8_t> golden = decode_base64url_cursor(kGoldenToken.substr(8));
  // A cap of 4 MiB, large enough for the deeply nested payloads at the end of the test.
  const GraphRowCursorLimits wide{100, uint64_t{1} << 22};
  size_t decoded = 0;
  auto run = [&](const std::string& token, const GraphRowCursorLimits& limits) {
    // Reset before tracking starts, so the maximum belongs to this token alone.
    g_largest_allocation = 0;
    g_tracking = true;
    try {
      decode(token, limits);
      ++decoded;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::InvalidCursor) << e.what();
    }
    try {
      // Gives the logical pipeline decoder the same digits under its own prefix. The min keeps
      // substr in range for a token shorter than 8 characters.
      decode_logical_pipeline_cursor("qvr34p1_" + token.substr(std::min<size_t>(8, token.size())), limits.max_cursor_bytes);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::InvalidCursor) << e.what();
    }
    // Switched off before the assertion, whose own allocations would otherwise be counted.
    g_tracking = false;
    // Strings, copies of the payload and atom vectors grow with the bytes read, never with a
    // count taken from the token.
    EXPECT_LE(g_largest_allocation.load(), 64 * token.size() + 4096);
  };
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> p;
    // Even rounds damage the golden payload, which stays close to valid; odd rounds put random
    // bytes after a valid header.
    if (i % 2 == 0) {
      p = golden;
      // Removes the checksum, since a new one is computed after the edits.
      p.resize(p.size() - 8);
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // Only bytes after the fixed part are changed, so the header checks still pass and the
        // damage reaches the atom decoder.
        const size_t at = kGraphRowCursorFixedBytes + rng() % (p.size() - kGraphRowCursorFixedBytes);
        // A quarter of the edits write 0xff, which in the high byte of a count or length makes it
        // huge.
        p[at] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xff : rng());
      }
      // Cuts one payload in three at any point after the fixed part, possibly leaving no atoms or
      // counts at all.
      if (rng() % 3 == 0) p.resize(kGraphRowCursorFixedBytes + rng() % (p.size() - kGraphRowCursorFixedBytes));
    } else {
      p = header();
      const size_t n = rng() % 200;
      // A third of the bytes are drawn from 0 to 9, the valid atom tags, so that random input gets
      // past the tag check more often.
      for (size_t k = 0; k < n; ++k) p.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 10 : rng()));
    }
    run(token_with_checksum(kGraphRowCursorPrefix, p), kLimits);
  }
  // Deep nesting, well within the size cap of the wide limits: refused by the depth bound.
  for (const uint8_t tag : {8, 9}) {
    std::vector<uint8_t> key;
    // A list level takes 5 bytes and a map level 14, so 200000 levels make 1,000,000 or 2,800,000
    // bytes, both under the 4 MiB cap. The default cap does not replace the depth bound: 16384
    // bytes have room for over 3000 list levels.
    for (int level = 0; level < 200000; ++level) {
      put_be(key, 1, 4);
      key.push_back(tag);
      if (tag == 9) {
        put_be(key, 1, 4);
        put_be(key, 1, 4);
        key.push_back('k');
      }
    }
    put_be(key, 0, 4);
    std::vector<uint8_t> p = header();
    p.insert(p.end(), key.begin(), key.end());
    // An empty logical row key, which completes the layout after the innermost count.
    put_be(p, 0, 4);
    EXPECT_EQ(outcome([&] { decode(token_with_checksum(kGraphRowCursorPrefix, p), wide); }),
              "cursor: cursor sort atom nesting exceeds 1100 levels");
  }
  EXPECT_GT(decoded, 0u);  // some mutations leave a valid token (a changed id, say)
}

}  // namespace
}  // namespace quarvelle

#include "graph_row/cursor_check.h"

namespace quarvelle {
namespace {

TEST(GraphRowCursor, SortKeysAgainstTheQuery) {
  // Slots are numbered in the order they are added. Null is accepted in the row key for m and
  // refused for n, which follows from the last argument.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", false);
  schema.add_slot(BindingSlotKind::Node, "m", "m", true);
  schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden_edge_0", std::nullopt, false);
  std::vector<BoundOrderItem> items;
  // The first order expression gives a node's key, so its atom must be a string; the second gives
  // slot m, so its atom is a node id or null.
  items.push_back({BoundGraphRowExpr::of_node_field({0, BindingSlotKind::Node}, GraphRowNodeField::Key), false});
  items.push_back({BoundGraphRowExpr::of_slot(BindingSlotKind::Node, 1), true});
  GraphRowCursor c;
  c.rows_emitted_after_skip = 5;
  c.order_atoms = {SortAtom::string("k"), SortAtom::null()};
  // One atom for each slot in the order of the schema, the hidden slot included; that one is held
  // as a path.
  c.logical_row_key = {SortAtom::node_id(1), SortAtom::null(), SortAtom::path(PathAtom{1, {1, 2}, {3}})};
  auto check = [&](const GraphRowCursor& cursor, std::optional<uint64_t> limit = std::nullopt) {
    // The shape is built anew on each call from variables captured by reference, so the item added
    // at the end of the test is seen here too.
    return outcome([&] { validate_cursor_sort_keys(CursorQueryShape{schema, items, limit}, cursor); });
  };
  EXPECT_EQ(check(c), "ok");
  // Five rows were emitted and the limit is 5, so no further page can exist.
  EXPECT_EQ(check(c, 5), "cursor: cursor has already exhausted the logical row limit");
  auto changed = [&](auto edit) {
    // Works on a copy, so that each case differs from the valid cursor by its own edit only.
    GraphRowCursor x = c;
    edit(x);
    return check(x);
  };
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.order_atoms.pop_back(); }), "cursor: cursor sort key has 1 atom(s), expected 2");
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.logical_row_key.pop_back(); }),
            "cursor: cursor logical row key has 2 atom(s), expected 3");
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.logical_row_key[0] = SortAtom::null(); }),
            "cursor: cursor logical row key atom does not match slot 'n'");
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.logical_row_key[2] = SortAtom::node_id(1); }),
            "cursor: cursor logical row key atom does not match slot 'hidden_edge_0'");
  // The message counts atoms from 1, so index 0 is reported as atom 1.
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.order_atoms[0] = SortAtom::boolean(true); }),
            "cursor: cursor order key atom 1 does not match order expression result kind");
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.order_atoms[1] = SortAtom::edge_id(3); }),
            "cursor: cursor order key atom 2 does not match order expression result kind");
  // The path's own consistency is checked here as well as in decoding, which covers a cursor that
  // was never read from a token.
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.logical_row_key[2] = SortAtom::path(PathAtom{2, {1, 2}, {3}}); }),
            "cursor: cursor path sort atom hop count does not match edge count");
  // The schema has slots 0 to 2 only, so slot 7 cannot be resolved. The cursor needs a third order
  // atom to match the new item; without it the count would be refused first.
  items.push_back({BoundGraphRowExpr::of_property({7, BindingSlotKind::Edge}, "w"), false});
  EXPECT_EQ(changed([](GraphRowCursor& x) { x.order_atoms.push_back(SortAtom::null()); }),
            "cursor: cursor order binding slot is not in schema");
}

}  // namespace
}  // namespace quarvelle
