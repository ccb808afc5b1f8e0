// A file opened for appending: every write lands at the current end of the file. Errors are
// IoErrors carrying the platform error.
//
// With a preallocation, the file is kept written with zeros a stretch beyond its end, so that an
// append lands in blocks the file already has and its sync writes data only: a sync that also
// records a new file size costs the file system a journal commit, once per append otherwise.
// The zeros are a tail a reader of the file must stop at (a log reader takes a zero length for
// the end); close cuts them off again, and only a process that ends without closing leaves them. Tests hand in a FaultInjector to make chosen writes fail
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
  // Opens `path` for reading and appending, creating it (mode 0644) when missing. Its end is
  // the file's size at open. `preallocate_bytes` (0: none) is how far ahead of the end a write
  // that passes the zeros written so far writes new ones.
  static AppendFile open(const std::filesystem::path& path,
                         std::shared_ptr<FaultInjector> faults = nullptr,
                         uint64_t preallocate_bytes = 0);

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
  // Starts writing the file's dirty pages to the device without waiting for them, so that the
  // sync that must follow finds its data write under way. Durability still comes from sync()
  // alone, which waits for these writes and reports their errors.
  void start_writeback();
  // Cuts the file (and its end) to `length`.
  void truncate(uint64_t length);
  // The end: the bytes written, without the zeros kept beyond it.
  uint64_t length() const { return end_; }
  // Reads up to `out.size()` bytes at `offset`; returns how many were read (fewer at the end).
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Cuts off the preallocated zeros (best effort, not synced: a tail of zeros left by a failed
  // cut or a crash reads as the end all the same) and closes.
  void close();

 private:
  AppendFile(int fd, std::shared_ptr<FaultInjector> faults, uint64_t size, uint64_t preallocate)
      : fd_(fd), faults_(std::move(faults)), end_(size), allocated_(size), preallocate_(preallocate) {}

  // Writes at the end, which moves by every byte that landed, also when the write fails halfway.
  void write_at_end(const uint8_t* data, size_t size);
  void preallocate_beyond_end();

  int fd_ = -1;
  std::shared_ptr<FaultInjector> faults_;
  uint64_t end_ = 0;
  // The file's size: the end, or beyond it the zeros written ahead.
  uint64_t allocated_ = 0;
  uint64_t preallocate_ = 0;
};

}  // namespace quarvelle
