#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/engine_error.h"

namespace quarvelle {

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw EngineError::io_from_errno(err);
  }
  const auto length = static_cast<uint64_t>(st.st_size);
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
  const int err = errno;
  ::close(fd);
  if (data == MAP_FAILED) throw EngineError::io_from_errno(err);
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const uint8_t*>(data), length));
}

void MappedFile::release_resident_pages() const {
  if (data_ != nullptr) ::madvise(const_cast<uint8_t*>(data_), static_cast<size_t>(length_), MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(length_));
}

}  // namespace quarvelle
