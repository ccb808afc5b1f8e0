#include "util/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

// Writes all of `data` at `offset`; `offset` moves by every byte that landed.
void pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t& offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_from_errno(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace

AppendFile AppendFile::open(const std::filesystem::path& path,
                            std::shared_ptr<FaultInjector> faults, uint64_t preallocate_bytes) {
  // Not O_APPEND: Linux ignores the offset of a positional write to such a file, and the writes
  // go to the end the file keeps, before any preallocated zeros.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw EngineError::io_from_errno(err);
  }
  return AppendFile(fd, std::move(faults), static_cast<uint64_t>(st.st_size), preallocate_bytes);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      faults_(std::move(other.faults_)),
      end_(other.end_),
      allocated_(other.allocated_),
      preallocate_(other.preallocate_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    faults_ = std::move(other.faults_);
    end_ = other.end_;
    allocated_ = other.allocated_;
    preallocate_ = other.preallocate_;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (fd_ >= 0) {
    if (allocated_ > end_) (void)::ftruncate(fd_, static_cast<off_t>(end_));
    ::close(fd_);
    fd_ = -1;
  }
}

void AppendFile::write_at_end(const uint8_t* data, size_t size) {
  try {
    pwrite_all(fd_, data, size, end_);
  } catch (const EngineError&) {
    allocated_ = std::max(allocated_, end_);
    throw;
  }
  allocated_ = std::max(allocated_, end_);
}

// Zeros from the end to `preallocate_` beyond it, written once a write passed the zeros written
// before. They are not log bytes: a failure leaves fewer of them and is not the write's failure.
void AppendFile::preallocate_beyond_end() {
  static constexpr size_t kZeroBlock = 65536;
  static const std::vector<uint8_t> zeros(kZeroBlock, 0);
  const uint64_t target = end_ + preallocate_;
  uint64_t at = end_;
  while (at < target) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeroBlock, target - at));
    try {
      pwrite_all(fd_, zeros.data(), n, at);
    } catch (const EngineError&) {
      break;
    }
  }
  allocated_ = std::max(allocated_, at);
}

void AppendFile::write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (faults_) {
    if (const auto fault = faults_->before_write(data.size())) {
      write_at_end(data.data(), std::min(fault->bytes_written, data.size()));
      throw EngineError::io_from_errno(fault->error);
    }
  }
  write_at_end(data.data(), data.size());
  if (preallocate_ > 0 && end_ >= allocated_) preallocate_beyond_end();
}

void AppendFile::sync() {
  if (faults_) {
    if (const int err = faults_->before_sync(); err != 0) throw EngineError::io_from_errno(err);
  }
  // fdatasync also writes the file size, which is all the metadata an appended log needs.
  if (::fdatasync(fd_) != 0) throw EngineError::io_from_errno(errno);
}

void AppendFile::start_writeback() {
  // Best effort: a refused start leaves the whole write to the sync, and a failed write reaches
  // the sync through the file's write-back error.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void AppendFile::truncate(uint64_t length) {
  if (faults_) {
    if (const int err = faults_->before_truncate(); err != 0) throw EngineError::io_from_errno(err);
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw EngineError::io_from_errno(errno);
  end_ = length;
  allocated_ = length;
}

size_t AppendFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace quarvelle
