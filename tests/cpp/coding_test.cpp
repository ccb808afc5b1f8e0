#include "util/coding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::to_hex;

// Every width and signedness, each at an odd position, so that nothing relies on alignment.
TEST(CodingTest, PutsAndGetsAreLittleEndianAtAnyPosition) {
  ByteBuffer b(1 + 1 + 2 + 4 + 8 + 8 + 4 + 8, 0xee);
  uint8_t* p = b.data() + 1;
  p = put_le<uint8_t>(p, 0xab);
  p = put_le<uint16_t>(p, 0x0102);
  p = put_le<uint32_t>(p, 0x03040506);
  p = put_le<uint64_t>(p, 0x0708090a0b0c0d0eull);
  p = put_le<int64_t>(p, -2);
  p = put_le<float>(p, 1.0f);
  p = put_le<double>(p, -0.5);
  EXPECT_EQ(p, b.data() + b.size());
  EXPECT_EQ(to_hex(b), "ee" "ab" "0201" "06050403" "0e0d0c0b0a090807" "feffffffffffffff"
                       "0000803f" "000000000000e0bf");

  const uint8_t* q = b.data() + 1;
  EXPECT_EQ(get_le<uint8_t>(q), 0xab);
  EXPECT_EQ(get_le<uint16_t>(q + 1), 0x0102);
  EXPECT_EQ(get_le<uint32_t>(q + 3), 0x03040506u);
  EXPECT_EQ(get_le<uint64_t>(q + 7), 0x0708090a0b0c0d0eull);
  EXPECT_EQ(get_le<int64_t>(q + 15), -2);
  EXPECT_EQ(get_le<float>(q + 23), 1.0f);
  EXPECT_EQ(get_le<double>(q + 27), -0.5);
}

TEST(CodingTest, FloatBitPatternsRoundTrip) {
  for (const float f : {-0.0f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::denorm_min(), std::nanf("")}) {
    uint8_t bytes[4];
    put_le(bytes, f);
    EXPECT_EQ(std::bit_cast<uint32_t>(get_le<float>(bytes)), std::bit_cast<uint32_t>(f));
  }
}

TEST(CodingTest, AppendGrowsByTheFieldWidth) {
  ByteBuffer out = from_hex("ff");
  append_le<uint32_t>(out, 7);
  append_le<int16_t>(out, -1);
  EXPECT_EQ(to_hex(out), "ff07000000ffff");
}

// The cursor's failure is the format's own: here it reports what was asked for.
struct CountingShortRead {
  [[noreturn]] static void short_read(const LeShortRead& s) {
    throw std::runtime_error(fmt::format("{} at {} of {}", s.wanted, s.offset, s.length));
  }
};
using Cursor = LeCursor<CountingShortRead>;

// And here it reports what was read.
struct NamingShortRead {
  [[noreturn]] static void short_read(const LeShortRead& s) {
    throw std::runtime_error(
        fmt::format("{} {}", s.kind == LeShortRead::Kind::Field ? "field" : "run", s.what));
  }
};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(CodingTest, CursorReadsInOrderAndStopsAtTheEnd) {
  const ByteBuffer b = from_hex("01 0200 03000000 aa bb cc");
  Cursor c(b);
  EXPECT_EQ(c.read<uint8_t>(), 1);
  c.need(6);  // one check for a fixed run, then unchecked gets
  EXPECT_EQ(c.get_at<uint32_t>(2), 3u);
  EXPECT_EQ(c.get<uint16_t>(), 2);
  EXPECT_EQ(c.get<uint32_t>(), 3u);
  EXPECT_EQ(c.offset(), 7u);
  EXPECT_EQ(to_hex(c.take(2)), "aabb");
  c.skip(1);
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_EQ(failure_of([&] { c.read<uint8_t>(); }), "1 at 10 of 10");
}

TEST(CodingTest, CursorShortReadsFailWithoutMoving) {
  const ByteBuffer b = from_hex("01 02 03");
  struct Case {
    const char* name;
    std::function<void(Cursor&)> read;
    std::string failure;
  };
  const Case cases[] = {
      {"u32 past the end", [](Cursor& c) { c.read<uint32_t>(); }, "4 at 1 of 3"},
      {"need past the end", [](Cursor& c) { c.need(3); }, "3 at 1 of 3"},
      {"take past the end", [](Cursor& c) { c.take(5); }, "5 at 1 of 3"},
      // A count that would wrap a position is still short, not a move.
      {"skip a wrapping count", [](Cursor& c) { c.skip(SIZE_MAX); },
       fmt::format("{} at 1 of 3", SIZE_MAX)},
  };
  for (const Case& k : cases) {
    Cursor c(b, 1);
    EXPECT_EQ(failure_of([&] { k.read(c); }), k.failure) << k.name;
    EXPECT_EQ(c.offset(), 1u) << k.name;
  }
  // A start past the end has nothing left rather than a wrapped count.
  Cursor past(b, 5);
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_EQ(failure_of([&] { past.read<uint8_t>(); }), "1 at 5 of 3");
  // Even an empty run there names no bytes of the input.
  EXPECT_EQ(failure_of([&] { past.take(0); }), "0 at 5 of 3");
}

// The failure learns the type of a field and the caller's name for a run, which is what the
// formats' texts are made of.
TEST(CodingTest, CursorFailuresNameWhatWasRead) {
  const ByteBuffer b = from_hex("01");
  using Named = LeCursor<NamingShortRead>;
  struct Case {
    std::function<void(Named&)> read;
    std::string failure;
  };
  const Case cases[] = {
      {[](Named& c) { c.read<uint16_t>(); }, "field u16"},
      {[](Named& c) { c.read<uint32_t>(); }, "field u32"},
      {[](Named& c) { c.read<uint64_t>(); }, "field u64"},
      {[](Named& c) { c.read<int64_t>(); }, "field i64"},
      {[](Named& c) { c.read<int32_t>(); }, "field i32"},
      {[](Named& c) { c.read<float>(); }, "field f32"},
      {[](Named& c) { c.read<double>(); }, "field f64"},
      {[](Named& c) { c.take(2, "string"); }, "run string"},
      {[](Named& c) { c.skip(2); }, "run bytes"},
  };
  for (const Case& k : cases) {
    Named c(b);
    EXPECT_EQ(failure_of([&] { k.read(c); }), k.failure);
  }
  Named at_end(b, 1);
  EXPECT_EQ(failure_of([&] { at_end.read<uint8_t>(); }), "field u8");
  const auto read_at = [&](uint64_t at) { return read_le_at<uint8_t, NamingShortRead>(b, at); };
  EXPECT_EQ(read_at(0), 1);
  EXPECT_EQ(failure_of([&] { read_at(1); }), "field u8");
}

}  // namespace
}  // namespace quarvelle
