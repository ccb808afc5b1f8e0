// SHA256_Transform is deprecated in OpenSSL 3 but remains the only public entry to the bare
// compression function, which fingerprints built from whole blocks need.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/checksum.h"

#include <new>
#include <stdexcept>
#include <utility>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quarvelle {

namespace {

[[noreturn]] void digest_failed() {
  // The SHA-256 calls only fail on a broken library or an exhausted allocator.
  throw std::runtime_error("SHA-256 digest failed");
}

void init_digest(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_failed();
}

}  // namespace

// --- CRC-32 ---

uint32_t crc32(ByteSpan bytes) { return crc32_update(0, bytes); }

// Cutting the data into pieces does not change the result: "1234" and then "56789" gives
// 0xCBF43926, the same as "123456789" in one call.
uint32_t crc32_update(uint32_t crc, ByteSpan bytes) {
  // libdeflate answers a null buffer with a fresh CRC of 0, which would drop `crc` for an empty
  // default-constructed span.
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

void Crc32Hasher::update(ByteSpan bytes) {
  state = crc32_update(state, bytes);
  byte_count += bytes.size();
}

Crc32Hasher crc32_hasher_new() { return Crc32Hasher{}; }

void crc32_hasher_update(Crc32Hasher& hasher, ByteSpan bytes) { hasher.update(bytes); }

// --- SHA-256 ---

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  init_digest(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context: it can be destroyed or assigned to, but has nothing to hash
// with until then.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then store the freed pointer again.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(ByteSpan bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failed();
}

void Sha256::update(std::string_view text) {
  update(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length is checked too, so a digest that does not fill the array is never returned.
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    digest_failed();
  }
  // A finalized context takes no more data until it is initialized again; doing it here lets the
  // next update() start a new message.
  init_digest(ctx_);
  return digest;
}

Sha256Digest sha256(ByteSpan bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    digest_failed();
  }
  return digest;
}

Sha256Digest sha256_tagged(std::string_view domain_tag, ByteSpan bytes) {
  Sha256 hasher;
  hasher.update(domain_tag);
  hasher.update(bytes);
  return hasher.finish();
}

// The parts are hashed back to back with no lengths between them, so {1, 2}, {3} and {1}, {2, 3}
// give the same digest, equal to sha256_tagged over the joined bytes.
Sha256Digest sha256_tagged_parts(std::string_view domain_tag, std::span<const ByteSpan> parts) {
  Sha256 hasher;
  hasher.update(domain_tag);
  for (ByteSpan part : parts) hasher.update(part);
  return hasher.finish();
}

Sha256Digest sha256_tagged_parts(std::string_view domain_tag,
                                 std::initializer_list<ByteSpan> parts) {
  // The explicit span selects the other overload; the list's array outlives this call, so the span
  // stays valid.
  return sha256_tagged_parts(domain_tag, std::span<const ByteSpan>(parts.begin(), parts.size()));
}

void sha256_compress(Sha256State& state, ByteSpan blocks, size_t block_count) {
  // Dividing avoids the overflow that block_count * 64 could hit: 130 bytes hold 2 whole blocks,
  // so asking for 2 passes and 3 throws.
  if (blocks.size() / kSha256BlockSize < block_count) {
    throw std::invalid_argument("sha256_compress: fewer bytes than whole blocks requested");
  }
  SHA256_CTX ctx{};
  // Only the chaining words matter to the bare transform; the context's length and buffer fields
  // stay zero.
  for (size_t i = 0; i < state.size(); ++i) ctx.h[i] = state[i];
  const uint8_t* block = blocks.data();
  for (size_t i = 0; i < block_count; ++i, block += kSha256BlockSize) {
    SHA256_Transform(&ctx, block);
  }
  for (size_t i = 0; i < state.size(); ++i) state[i] = ctx.h[i];
}

}  // namespace quarvelle
