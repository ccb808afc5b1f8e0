// File helpers for the stored files of a database directory. Every failure is thrown as an
// IoError carrying the platform's error unchanged; nothing here retries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelle {

// open(2) with O_CLOEXEC added, repeated while a signal interrupts it: an interruption is not a
// failure of the open, only of the wait, so repeating it is the same single operation. The
// descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Syncs a directory so that a file created, renamed or removed in it stays so after a crash.
void sync_directory(const std::filesystem::path& dir);

// Flushes an existing file's data and metadata to stable storage.
void sync_file(const std::filesystem::path& path);

struct FileMetadata {
  uint64_t size = 0;
  bool is_regular = false;
  bool is_directory = false;
};

// The metadata of `path` (following symlinks), or nothing when it cannot be queried for any
// reason: absent, refused, or a broken path all count as "no such file".
std::optional<FileMetadata> file_metadata(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);

// Reads the whole file. A file longer than `max_bytes` is refused with an InvalidData IoError
// before anything beyond the cap is read into memory.
std::string read_whole_file(const std::filesystem::path& path, uint64_t max_bytes);

// Creates or truncates `path`, writes all of `bytes`, flushes it to stable storage and closes
// it. A failure leaves whatever the file holds at that moment.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush to stable storage: for a file nothing durable will ever name.
void write_file_unsynced(const std::filesystem::path& path, std::string_view bytes);

// rename(2): replaces `to` when it exists.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to `path` + ".tmp", syncs it, renames it over `path` and syncs the directory, so
// that a crash leaves either the old or the new file, never a mix.
void write_file_durable(const std::filesystem::path& path, std::string_view bytes);

// unlink(2) of a file.
void remove_file(const std::filesystem::path& path);

// The names of the entries of `dir` ("." and ".." excluded), sorted byte-wise.
std::vector<std::string> list_directory(const std::filesystem::path& dir);

}  // namespace quarvelle
