// The two checksums of the stored files: CRC-32 (IEEE, reflected) guards log records and the
// checksummed payloads of manifests and sidecars; SHA-256 gives the content digests of segment
// components. Both come from libraries that pick a processor-accelerated path at run time with
// results identical to their portable path, so callers never care which one ran.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/msgpack.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace quarvelle {

// --- CRC-32 ---
//
// A CRC is always held in its finished form: the CRC of no data is 0, and continuing takes the
// finished value of the data so far.

uint32_t crc32(ByteSpan bytes);
uint32_t crc32_update(uint32_t crc, ByteSpan bytes);

// Streaming CRC for payloads produced in pieces; `state` is the finished CRC of everything fed.
struct Crc32Hasher {
  uint32_t state = 0;
  uint64_t byte_count = 0;

  void update(ByteSpan bytes);
};

Crc32Hasher crc32_hasher_new();
void crc32_hasher_update(Crc32Hasher& hasher, ByteSpan bytes);

// --- SHA-256 ---

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;
using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;
using Sha256State = std::array<uint32_t, 8>;

inline constexpr Sha256State kSha256InitialState = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// Streaming SHA-256. Move-only; finish() ends the message and leaves the hasher ready for a new
// one, so one hasher can digest many messages without reallocating its context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteSpan bytes);
  void update(std::string_view text);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

Sha256Digest sha256(ByteSpan bytes);
// The engine's digests are all SHA-256 over an ASCII domain tag followed by the data, so a digest
// of one kind of content can never collide with a digest of another kind.
Sha256Digest sha256_tagged(std::string_view domain_tag, ByteSpan bytes);
Sha256Digest sha256_tagged_parts(std::string_view domain_tag, std::span<const ByteSpan> parts);
Sha256Digest sha256_tagged_parts(std::string_view domain_tag,
                                 std::initializer_list<ByteSpan> parts);

// The raw compression function over `block_count` whole 64-byte blocks, in order, updating
// `state` in place; no padding or length block is added. `blocks` must hold at least
// block_count * 64 bytes.
void sha256_compress(Sha256State& state, ByteSpan blocks, size_t block_count);

}  // namespace quarvelle
