/*
 * Thin wrappers over POSIX file calls that turn a failed call into a thrown EngineError built from
 * errno; only open_retrying and the metadata query hand the failure back to the caller instead.
 * The synced and unsynced writers share one loop and differ only in the final fsync. The durable
 * write chains the others in a fixed order: the temporary file's data is synced before the rename
 * makes it visible, and the directory is synced last.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

[[noreturn]] void throw_errno(int errno_value) { throw EngineError::io_from_errno(errno_value); }

// Closes the descriptor on every path out of a function; a close error after a successful
// fsync cannot lose data, so it is not reported.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    // A failed open leaves -1 here, and then there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void fsync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return;
    if (errno != EINTR) throw_errno(errno);
  }
}

}  // namespace

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileMetadata m;
  m.size = static_cast<uint64_t>(st.st_size);
  m.is_regular = S_ISREG(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  return m;
}

// True for a directory as well as a regular file, since a successful stat is the whole test.
bool file_exists(const std::filesystem::path& path) { return file_metadata(path).has_value(); }

std::string read_whole_file(const std::filesystem::path& path, uint64_t max_bytes) {
  FdGuard fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
  auto too_large = [&] {
    IoErrorDetail d;
    d.kind = IoErrorKind::InvalidData;
    d.message =
        fmt::format("file {} is larger than the limit of {} bytes", path.string(), max_bytes);
    return EngineError::io_error(std::move(d));
  };
  // Checked before the reserve below, so an oversized file costs no allocation; a file of exactly
  // `max_bytes` passes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_large();

  // The size is only a hint (the file may change under us): read to end of file, but never keep
  // more than the cap.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;
    // Tested before the append, so `out` never exceeds the cap: with a cap of 10 and 8 bytes held,
    // a read of 3 throws and a read of 2 is kept.
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) throw too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

void write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  FdGuard fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) throw_errno(errno);
  size_t done = 0;
  // write may accept only part of the buffer, so each turn resumes at `done`: if 4 of 10 bytes go
  // out, the next call offers the 6 from offset 4. Empty input skips the loop and leaves an empty
  // file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) {
      IoErrorDetail d;
      d.kind = IoErrorKind::WriteZero;
      d.message = "failed to write whole buffer";
      throw EngineError::io_error(std::move(d));
    }
    done += static_cast<size_t>(n);
  }
  if (sync) fsync_fd(fd.get());
}

}  // namespace

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  write_whole_file(path, bytes, true);
}

void write_file_unsynced(const std::filesystem::path& path, std::string_view bytes) {
  write_whole_file(path, bytes, false);
}

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
}

void write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  // Appended to the name itself, a/b becoming a/b.tmp, so both names share a directory and one
  // directory sync covers the rename.
  tmp += ".tmp";
  write_file_synced(tmp, bytes);
  rename_file(tmp, path);
  // On POSIX a rename is durable only once its directory has been synced.
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which cannot be opened as a directory.
  sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) throw_errno(errno);
}

std::vector<std::string> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw_errno(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so a
    // stale value must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) throw_errno(err);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void sync_file(const std::filesystem::path& path) {
  FdGuard fd(open_retrying(path.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) throw_errno(errno);
  fsync_fd(fd.get());
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io_from_errno(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw EngineError::io_from_errno(err);
}

}  // namespace quarvelle
