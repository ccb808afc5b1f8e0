// The manifest files of a database directory: "manifest.current" is the live copy,
// "manifest.prev" the one it replaced, and "manifest.tmp" the new text while a write is under
// way (or after a write that stopped before its final rename).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "manifest/manifest_state.h"

namespace quarvelle {

inline constexpr std::string_view kManifestCurrentName = "manifest.current";
inline constexpr std::string_view kManifestTmpName = "manifest.tmp";
inline constexpr std::string_view kManifestPrevName = "manifest.prev";

// Manifests are small; anything beyond this is not a manifest and is not read into memory.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;

// Reads one manifest file. Nothing when the file's metadata cannot be queried, or when its text
// is not UTF-8 or does not decode (after one warning line on standard error). Throws IoError when
// the file cannot be read, and ManifestError when a decoded manifest fails its checks (label
// token schema and tables, segment entries): those stop the search for an older copy.
std::optional<ManifestState> read_manifest_file(const std::filesystem::path& path);

// The first usable manifest of "manifest.current", "manifest.tmp", "manifest.prev", in this
// order; nothing when none of them answers. Changes nothing on disk.
std::optional<ManifestState> load_manifest(const std::filesystem::path& dir);

// Points of write_manifest after which a test can stop the write, as a crash there would.
enum class ManifestWriteStep : uint8_t {
  TmpRecovered,        // an orphaned "manifest.tmp" was renamed to "manifest.current"
  TmpWritten,          // the new text is in "manifest.tmp", synced
  PrevRemoved,         // the old "manifest.prev" is deleted
  CurrentMovedToPrev,  // "manifest.current" was renamed to "manifest.prev"
  TmpRenamed,          // "manifest.tmp" was renamed to "manifest.current"
  DirectorySynced,     // the renames are durable; the write is complete
};
using ManifestWriteHook = std::function<void(ManifestWriteStep)>;

// Makes `manifest` the durable manifest of `dir`: the text goes to "manifest.tmp" and is synced,
// the live "manifest.current" becomes "manifest.prev", "manifest.tmp" becomes "manifest.current",
// and the directory is synced before returning, so that callers may delete what the new
// manifest no longer references. A "manifest.tmp" left as the only copy of the newest manifest
// (no "manifest.current") is first moved into place instead of being overwritten. Throws
// IoError; nothing is retried or rolled back. Two writes, or a write and a load, of one
// directory must not overlap: keeping them apart is the callers' duty.
void write_manifest(const std::filesystem::path& dir, const ManifestState& manifest);
// The same, calling `after_step` after each step; an exception it throws ends the write there.
void write_manifest(const std::filesystem::path& dir, const ManifestState& manifest,
                    const ManifestWriteHook& after_step);

}  // namespace quarvelle
