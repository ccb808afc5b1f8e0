/*
 * Checks CRC-32 and SHA-256 against known digests and against themselves: one-shot, continued and
 * streamed calculations over the same bytes must agree however the input is cut. Larger inputs
 * come from a fixed-seed generator, so failures repeat exactly. The lower-level block compression
 * and the tagged digests are tied back to the plain SHA-256 result.
 */
#include "core/checksum.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelle {
namespace {

using test_support::to_hex;

// The span borrows the characters, so the viewed string must outlive it.
ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}


// Deterministic bytes that are not a simple repeating pattern.
std::vector<uint8_t> sample_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 0x12345678u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after very short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, UpdateContinuesFinishedValue) {
  const std::vector<uint8_t> data = sample_bytes(1000);
  const ByteSpan all(data);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{500}, size_t{1000}}) {
    SCOPED_TRACE(cut);
    // The update takes a finished CRC, not a raw register, so a cut at 0 continues from the CRC of
    // no bytes, and a cut at 1000 adds nothing.
    EXPECT_EQ(crc32_update(crc32(all.first(cut)), all.subspan(cut)), crc32(all));
  }
  // An empty update, even from a default span with no buffer, leaves the CRC alone.
  EXPECT_EQ(crc32_update(0xCBF43926u, ByteSpan{}), 0xCBF43926u);
}

TEST(Crc32Hasher, AnySplitEqualsOneShot) {
  // 4099 is prime, so every piece size except 1 and 4099 itself leaves a shorter last piece, such
  // as 99 bytes after four pieces of 1000.
  const std::vector<uint8_t> data = sample_bytes(4099);
  const uint32_t expected = crc32(data);
  // Piece sizes below and above the 128 bytes where accelerated paths usually take over.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{127}, size_t{128}, size_t{129},
                       size_t{1000}, size_t{4099}}) {
    SCOPED_TRACE(piece);
    Crc32Hasher hasher = crc32_hasher_new();
    EXPECT_EQ(hasher.state, 0u);
    EXPECT_EQ(hasher.byte_count, 0u);
    for (size_t at = 0; at < data.size(); at += piece) {
      crc32_hasher_update(hasher, ByteSpan(data).subspan(at, std::min(piece, data.size() - at)));
      // The state is a finished CRC after every piece, so it can be read midway without a closing
      // step.
      EXPECT_EQ(hasher.state, crc32(ByteSpan(data).first(hasher.byte_count)));
    }
    EXPECT_EQ(hasher.state, expected);
    EXPECT_EQ(hasher.byte_count, data.size());
  }
}

TEST(Crc32Hasher, UnevenSplitsAndEmptyPieces) {
  const std::vector<uint8_t> data = sample_bytes(700);
  Crc32Hasher hasher = crc32_hasher_new();
  size_t at = 0;
  for (size_t piece : {0u, 3u, 200u, 0u, 130u, 1u, 366u}) {
    hasher.update(ByteSpan(data).subspan(at, piece));
    at += piece;
  }
  // Guards the table of pieces: 3 + 200 + 130 + 1 + 366 must cover all 700 bytes.
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(hasher.state, crc32(data));
  EXPECT_EQ(hasher.byte_count, 700u);
}

TEST(Sha256, StandardDigests) {
  EXPECT_EQ(to_hex(sha256({})), kEmptyDigest);
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), kAbcDigest);
  // These 56 bytes plus the 0x80 marker and the 8-byte length need 65 bytes, so padding spills
  // into a second block.
  EXPECT_EQ(to_hex(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingEqualsOneShotAndResetsAfterFinish) {
  const std::vector<uint8_t> data = sample_bytes(1000);
  Sha256 hasher;
  // 37 does not divide the 64-byte block, so updates straddle block boundaries; the last one
  // carries a single byte, since 27 * 37 = 999.
  for (size_t at = 0; at < data.size(); at += 37) {
    hasher.update(ByteSpan(data).subspan(at, std::min<size_t>(37, data.size() - at)));
  }
  EXPECT_EQ(hasher.finish(), sha256(data));
  // finish() starts a new message.
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.finish()), kAbcDigest);
  EXPECT_EQ(to_hex(hasher.finish()), kEmptyDigest);

  // The source was just finished, so the moved hasher begins with an empty message.
  Sha256 moved = std::move(hasher);
  moved.update(as_bytes("abc"));
  EXPECT_EQ(to_hex(moved.finish()), kAbcDigest);
}

TEST(Sha256, CompressOfPaddedAbcBlockGivesDigest) {
  // Pads the message by hand: three bytes, the 0x80 marker, zeros, then the length 3 * 8 = 24 in
  // the last byte.
  std::array<uint8_t, 64> block{};
  block[0] = 'a';
  block[1] = 'b';
  block[2] = 'c';
  block[3] = 0x80;
  block[63] = 24;  // message length in bits, big-endian
  Sha256State state = kSha256InitialState;
  sha256_compress(state, block, 1);

  Sha256Digest digest{};
  for (size_t i = 0; i < 8; ++i) {
    // Writes each state word with its high byte first: j = 0 shifts by 24, j = 3 by 0.
    for (size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
  EXPECT_EQ(to_hex(digest), kAbcDigest);
}

TEST(Sha256, CompressRunsBlocksInOrder) {
  const std::vector<uint8_t> data = sample_bytes(64 * 3);
  Sha256State together = kSha256InitialState;
  sha256_compress(together, data, 3);

  Sha256State one_by_one = kSha256InitialState;
  // Each call continues from the state the previous one left, so the blocks must be fed in order.
  for (size_t i = 0; i < 3; ++i) sha256_compress(one_by_one, ByteSpan(data).subspan(i * 64, 64), 1);
  EXPECT_EQ(together, one_by_one);
  EXPECT_NE(together, kSha256InitialState);

  // Zero blocks is a valid request that leaves the state alone, even with data supplied. Two
  // blocks need 128 bytes, so 127 are rejected with an exception.
  Sha256State untouched = kSha256InitialState;
  sha256_compress(untouched, data, 0);
  EXPECT_EQ(untouched, kSha256InitialState);
  EXPECT_THROW(sha256_compress(untouched, ByteSpan(data).first(127), 2), std::invalid_argument);
}

TEST(Sha256, TaggedDigestIsDigestOfTagThenData) {
  const std::vector<uint8_t> data = sample_bytes(300);
  // 14 is the length of the tag below; a longer tag needs a larger buffer, or the second copy runs
  // past its end.
  std::vector<uint8_t> joined(data.size() + 14);
  const std::string_view tag = "quarvelle/test";
  std::copy(tag.begin(), tag.end(), joined.begin());
  std::copy(data.begin(), data.end(), joined.begin() + static_cast<ptrdiff_t>(tag.size()));

  EXPECT_EQ(sha256_tagged(tag, data), sha256(joined));
  const ByteSpan all(data);
  // Parts are joined without separators or lengths, so where they are cut, or an empty part
  // between them, does not affect the digest.
  EXPECT_EQ(sha256_tagged_parts(tag, {all.first(10), ByteSpan{}, all.subspan(10)}), sha256(joined));
  // The tag separates domains: the same data under another tag digests differently.
  EXPECT_NE(sha256_tagged("quarvelle/other", data), sha256_tagged(tag, data));
  EXPECT_EQ(to_hex(sha256_tagged("", as_bytes("abc"))), kAbcDigest);
}

}  // namespace
}  // namespace quarvelle
