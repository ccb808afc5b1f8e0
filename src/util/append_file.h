// A file opened for appending: every write lands at the current end of the file. Errors are
// IoErrors carrying the platform error. Tests hand in a FaultInjector to make chosen writes fail
// half-way, or syncs and truncations fail, without a real failing disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace quarvelle {

// A failure to stage for one write call: `bytes_written` of the data reach the file, then the
// call fails with `error` (an errno value).
struct WriteFault {
  size_t bytes_written = 0;
  int error = 0;
};

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // Asked before each write of `size` bytes; nothing means the write goes through.
  virtual std::optional<WriteFault> before_write(size_t size) {
    (void)size;
    return std::nullopt;
  }
  // Asked before each sync and truncation: an errno value to fail with, or 0.
  virtual int before_sync() { return 0; }
  virtual int before_truncate() { return 0; }
};

class AppendFile {
 public:
  // Opens `path` for reading and appending, creating it (mode 0644) when missing.
  static AppendFile open(const std::filesystem::path& path,
                         std::shared_ptr<FaultInjector> faults = nullptr);

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  bool is_open() const { return fd_ >= 0; }
  // Writes all of `data` at the end of the file (short writes and interrupts are continued).
  void write(std::span<const uint8_t> data);
  // Puts the file's data and size on stable storage.
  void sync();
  void truncate(uint64_t length);
  uint64_t length() const;
  // Reads up to `out.size()` bytes at `offset`; returns how many were read (fewer at the end).
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const;
  void close();

 private:
  AppendFile(int fd, std::shared_ptr<FaultInjector> faults) : fd_(fd), faults_(std::move(faults)) {}

  int fd_ = -1;
  std::shared_ptr<FaultInjector> faults_;
};

}  // namespace quarvelle
