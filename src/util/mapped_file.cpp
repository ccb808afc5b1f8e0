/*
 * Maps a file for reading and hands it out through a shared pointer, so the mapping lasts until
 * the last holder lets go and the destructor unmaps it. The release methods only drop resident
 * pages in between; the address range stays valid, and spans taken from it keep working. An empty
 * file is held as a null data pointer, which the release methods and the destructor test for.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/engine_error.h"
#include "util/fs.h"

namespace quarvelle {

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw EngineError::io_from_errno(err);
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  // mmap rejects a length of zero, so this case must return before the call.
  if (length == 0) {
    ::close(fd);
    return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  }
  if (length > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    ::close(fd);
    IoErrorDetail d;
    d.kind = IoErrorKind::InvalidInput;
    d.message = "memory map length overflows isize";
    throw EngineError::io_error(std::move(d));
  }
  void* data = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before the close, which may overwrite errno; closing the descriptor does not undo the
  // mapping.
  const int err = errno;
  ::close(fd);
  if (data == MAP_FAILED) throw EngineError::io_from_errno(err);
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const uint8_t*>(data), length));
}

void MappedFile::release_resident_pages() const {
  if (data_ != nullptr) ::madvise(const_cast<uint8_t*>(data_), static_cast<size_t>(length_), MADV_DONTNEED);
}

void MappedFile::release_resident_range(std::span<const uint8_t> bytes) const {
  if (data_ == nullptr || bytes.empty()) return;
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  const auto base = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t end = std::min(begin + bytes.size(), base + static_cast<uintptr_t>(length_));
  if (begin < base || begin >= end) return;
  // Whole pages around the range: a neighbour's bytes on a shared page are only mapped again.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a range starting at base + 5000 is released from base + 4096. The
  // mapping itself starts on a page boundary, so rounding down never goes below it.
  const uintptr_t first = begin & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first), static_cast<size_t>(end - first), MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(length_));
}

}  // namespace quarvelle
