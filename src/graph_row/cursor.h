// Resumable cursor tokens of graph rows ("qvr32c1_") and graph pipelines ("qvr34p1_"): a
// big-endian payload with an FNV-1a 64 trailer, written as unpadded base64url. The bytes are a
// fixed format: tokens stay valid across processes, and every refusal has its own message.
// Decoding checks every count against the bytes that remain before allocating, so a forged
// token can make the reader allocate no more than its own length accounts for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph_row/sort_atom.h"

namespace quarvelle {

using u128 = unsigned __int128;

inline constexpr std::string_view kGraphRowCursorPrefix = "qvr32c1_";
inline constexpr std::string_view kGraphPipelineCursorPrefix = "qvr34p1_";
inline constexpr uint64_t kDefaultMaxCursorBytes = 16384;
// Fixed fields of a graph-row payload (through the params fingerprint), two empty sort keys and
// the checksum.
inline constexpr size_t kGraphRowCursorFixedBytes = 109;
inline constexpr size_t kGraphRowCursorMinBytes = kGraphRowCursorFixedBytes + 4 + 4 + 8;
// The deepest list/map nesting a cursor sort key may carry; values reach no deeper.
inline constexpr unsigned kMaxCursorAtomNesting = kMaxGraphValueNesting;

struct GraphRowCursor {
  u128 query_fingerprint = 0;
  u128 order_fingerprint = 0;
  u128 output_fingerprint = 0;
  u128 params_fingerprint = 0;
  int64_t effective_at_epoch = 0;
  uint64_t original_skip = 0;
  uint64_t page_sequence = 0;
  uint64_t rows_emitted_after_skip = 0;
  std::vector<SortAtom> order_atoms;
  std::vector<SortAtom> logical_row_key;
};

struct GraphPipelineCursor {
  u128 query_fingerprint = 0;
  u128 order_fingerprint = 0;
  u128 output_fingerprint = 0;
  u128 params_fingerprint = 0;
  int64_t effective_at_epoch = 0;
  uint64_t original_skip = 0;
  uint64_t rows_emitted_after_skip = 0;
  std::vector<SortAtom> order_atoms;
  std::vector<SortAtom> logical_row_key;
};

struct GraphPageRequest {
  uint64_t skip = 0;
  uint64_t limit = 0;
  std::optional<std::string> cursor;
};

struct GraphRowCursorLimits {
  uint64_t max_page_limit = 0;
  uint64_t max_cursor_bytes = kDefaultMaxCursorBytes;
};

struct CheckedGraphRowCursor {
  std::optional<GraphRowCursor> cursor;
  int64_t effective_at_epoch = 0;
  uint64_t original_skip = 0;
  uint64_t rows_emitted_after_skip = 0;
};

struct GraphRowFingerprints {
  u128 query = 0;
  u128 order = 0;
  u128 output = 0;
  u128 params = 0;
};

// The base64url text form, without padding.
std::string encode_base64url_cursor(std::span<const uint8_t> bytes);
std::vector<uint8_t> decode_base64url_cursor(std::string_view chars);
// The longest token text whose payload can be at most `max_cursor_bytes` (saturating).
uint64_t max_cursor_text_length(uint64_t max_cursor_bytes);

// Appends a sort key (u32 count, then tagged atoms). Sizes the 32-bit counts cannot hold fail
// with InvalidOperation.
void encode_sort_key(std::vector<uint8_t>& out, std::span<const SortAtom> atoms);
// Its parts, for a key whose atoms are written as they are made rather than held: the count, then
// each atom in turn.
void encode_sort_key_count(std::vector<uint8_t>& out, size_t atoms);
void encode_sort_key_atom(std::vector<uint8_t>& out, const SortAtom& atom);

// A checked big-endian reader over a payload without its checksum trailer.
class CursorPayloadReader {
 public:
  explicit CursorPayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t, 8> read_cursor_magic();
  uint8_t read_cursor_u8();
  uint16_t read_cursor_u16();
  uint32_t read_cursor_u32();
  int64_t read_cursor_i64();
  uint64_t read_cursor_u64();
  u128 read_cursor_u128();
  std::span<const uint8_t> read_cursor_byte_field();
  std::vector<uint64_t> read_cursor_u64_vector();

  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> take(size_t n);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::vector<SortAtom> read_cursor_sort_atoms(CursorPayloadReader& reader);

// Page-request limits: limit 0 or above max_page_limit, and a token text too long to decode
// within max_cursor_bytes.
void check_graph_row_page_request(const GraphPageRequest& request, const GraphRowCursorLimits& limits);

std::string encode_graph_row_cursor(const GraphRowCursor& cursor, uint64_t max_cursor_bytes);
std::optional<GraphRowCursor> decode_graph_row_cursor(const GraphPageRequest& request,
                                                      const GraphRowCursorLimits& limits);

// A token a page gave, with the fields it was encoded from. The next page of a read sends it
// back: decoding it again would only give those fields, at the cost of its checksum, its text
// and a vector per sort key.
struct IssuedGraphRowCursor {
  std::string token;
  GraphRowCursor fields;
};
// Whether decoding the encoding of `cursor` gives `cursor` again, checking nothing the encoder
// did not write: its sort keys hold only atoms that decode from their bytes alone (not numbers,
// whose 24 bytes are validated, nor paths, lists or maps, whose counts, keys and depth are).
bool decodes_as_encoded(const GraphRowCursor& cursor);
// decode_graph_row_cursor, but for the token `issued` holds (made by encode_graph_row_cursor
// under the same limits, of a cursor that decodes_as_encoded), whose fields are taken. `issued`
// is emptied either way.
std::optional<GraphRowCursor> decode_graph_row_cursor(const GraphPageRequest& request,
                                                      const GraphRowCursorLimits& limits,
                                                      std::optional<IssuedGraphRowCursor>& issued);
// Settles the effective epoch, skip and emitted count; `now_ms` is the request's wall clock.
CheckedGraphRowCursor check_graph_row_cursor_request(const std::optional<GraphRowCursor>& cursor,
                                                     const GraphPageRequest& request,
                                                     std::optional<int64_t> at_epoch, int64_t now_ms);
// The same, moving `cursor` into the result rather than copying its sort keys.
CheckedGraphRowCursor check_graph_row_cursor_request(std::optional<GraphRowCursor>&& cursor,
                                                     const GraphPageRequest& request,
                                                     std::optional<int64_t> at_epoch, int64_t now_ms);
void check_cursor_fingerprints(const CheckedGraphRowCursor& checked, const GraphRowFingerprints& computed);

// Graph-row-backed pipelines wrap the inner graph-row token; native ones carry their own state.
std::optional<std::string> encode_pipeline_cursor(const std::optional<std::string>& inner,
                                                  uint64_t max_cursor_bytes);
std::optional<std::string> decode_pipeline_cursor(const std::optional<std::string>& token,
                                                  uint64_t max_cursor_bytes);
std::string encode_logical_pipeline_cursor(const GraphPipelineCursor& cursor, uint64_t max_cursor_bytes);
GraphPipelineCursor decode_logical_pipeline_cursor(std::string_view token, uint64_t max_cursor_bytes);

// A native pipeline page's token with the fields it was encoded from, for the next page of the
// read, which sends it back (as IssuedGraphRowCursor for graph rows).
struct IssuedGraphPipelineCursor {
  std::string token;
  GraphPipelineCursor fields;
};
bool decodes_as_encoded(const GraphPipelineCursor& cursor);
// decode_logical_pipeline_cursor, but for the token `issued` holds (made by
// encode_logical_pipeline_cursor under the same max_cursor_bytes, of a cursor that
// decodes_as_encoded), whose fields are taken. `issued` is emptied either way.
GraphPipelineCursor decode_logical_pipeline_cursor(std::string_view token, uint64_t max_cursor_bytes,
                                                   std::optional<IssuedGraphPipelineCursor>& issued);

struct GraphSubqueryStage;

// 128-bit FNV-1a (prime 2^88 + 0x13B) with the feed conventions of the cursor fingerprints:
// integers and lengths as 8 bytes big-endian, strings as length then bytes, an optional as a 0
// or 1 byte before its value, an enumeration as its tag byte before its payload.
class Fnv128Hasher {
 public:
  explicit Fnv128Hasher(u128 initial_state) : state_(initial_state) {}
  // A feed that hashes nothing and appends every byte fed to `out` instead: the exact image of
  // what a feed covers, for keys that must not collide.
  static Fnv128Hasher copying_into(std::string& out) {
    Fnv128Hasher h(u128{});
    h.copy_ = &out;
    return h;
  }
  void feed_byte(uint8_t b);
  void feed_bytes(std::span<const uint8_t> bytes);
  void feed_u64(uint64_t v);
  void feed_i64(int64_t v) { feed_u64(static_cast<uint64_t>(v)); }
  void feed_string(std::string_view s);
  void feed_tag(uint8_t tag) { feed_byte(tag); }
  void feed_present(bool present) { feed_byte(present ? 1 : 0); }
  u128 value() const { return state_; }

  // What the expression feed does with an EXISTS subquery, whose stages only the pipeline code
  // knows: graph-row queries never hold one and leave it unset.
  using SubqueryFeed = void (*)(Fnv128Hasher&, const GraphSubqueryStage&);
  SubqueryFeed subquery_feed = nullptr;

 private:
  u128 state_;
  std::string* copy_ = nullptr;
};

}  // namespace quarvelle
