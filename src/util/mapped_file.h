// A whole file mapped read-only. Views of segment components share one mapping by reference
// count; an empty file maps to an empty span without a mapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace quarvelle {

class MappedFile {
 public:
  // Opens and maps `path`; IoError when it cannot be opened, measured or mapped. The file
  // descriptor is closed before returning.
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint64_t length() const { return length_; }
  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(length_)}; }

  // Drops this process's resident pages of the mapping: the bytes stay in the page cache and a
  // later read maps them again, so a reader on another thread sees the same bytes throughout.
  // For long passes over large files, whose pages would otherwise stay counted against the
  // process long after they were read. Advice only: a refusal is ignored.
  void release_resident_pages() const;
  // The same for the pages holding `bytes`, a range of this mapping (clamped to it): a pass that
  // reads a large range at once can give back what it read before the next periodic release.
  void release_resident_range(std::span<const uint8_t> bytes) const;

 private:
  MappedFile(const uint8_t* data, uint64_t length) : data_(data), length_(length) {}

  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
};

}  // namespace quarvelle
