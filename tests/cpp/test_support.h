// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "core/msgpack.h"

namespace quarvelle::test_support {

// "81 a1 61" -> bytes; blanks are ignored.
inline ByteBuffer from_hex(std::string_view text) {
  ByteBuffer out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The display text of the EngineError `f` throws, or "no error".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.display();
  }
  return "no error";
}

inline ByteBuffer read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

// Overwrites `bytes` at byte `at` of a file, in place.
inline void patch_file(const std::filesystem::path& path, uint64_t at, ByteSpan bytes) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The value's little-endian bytes.
template <typename T>
ByteBuffer le_bytes(T value) {
  ByteBuffer out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// A declared secondary index, Ready unless told otherwise.
inline SecondaryIndexDeclaration declared_index(
    uint64_t id, SecondaryIndexTarget::Entity entity, SecondaryIndexKind kind, uint32_t label,
    std::string key, SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target.entity = entity;
  d.target.label_id = label;
  d.target.prop_key = std::move(key);
  d.kind = kind;
  d.state = state;
  return d;
}

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelle-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `f`; returns the message of the InvalidOperation it throws, or nothing when it succeeds.
template <typename F>
std::optional<std::string> invalid_operation_of(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation) << e.display();
    return e.message();
  }
  return std::nullopt;
}

}  // namespace quarvelle::test_support
