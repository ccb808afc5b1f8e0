#include "util/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

void write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_from_errno(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

AppendFile AppendFile::open(const std::filesystem::path& path,
                            std::shared_ptr<FaultInjector> faults) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  return AppendFile(fd, std::move(faults));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), faults_(std::move(other.faults_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    faults_ = std::move(other.faults_);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void AppendFile::write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (faults_) {
    if (const auto fault = faults_->before_write(data.size())) {
      write_all(fd_, data.data(), std::min(fault->bytes_written, data.size()));
      throw EngineError::io_from_errno(fault->error);
    }
  }
  write_all(fd_, data.data(), data.size());
}

void AppendFile::sync() {
  if (faults_) {
    if (const int err = faults_->before_sync(); err != 0) throw EngineError::io_from_errno(err);
  }
  // fdatasync also writes the file size, which is all the metadata an appended log needs.
  if (::fdatasync(fd_) != 0) throw EngineError::io_from_errno(errno);
}

void AppendFile::truncate(uint64_t length) {
  if (faults_) {
    if (const int err = faults_->before_truncate(); err != 0) throw EngineError::io_from_errno(err);
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw EngineError::io_from_errno(errno);
}

uint64_t AppendFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw EngineError::io_from_errno(errno);
  return static_cast<uint64_t>(st.st_size);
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
