// Names of component files in a segment directory: the checks every component relative path
// passes, the generation and refresh-temporary names of rebuilt sidecars, and the removal of
// sidecar files that the segment's component manifest no longer names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

namespace quarvelle {

// ManifestError when the path is not a safe, normalized path below the segment directory.
void validate_component_relative_path(std::string_view path);

// node_prop_eq_3.dat at generation 7 -> node_prop_eq_3.g0000000000000007.dat
std::string generation_sidecar_file_name(std::string_view relative_path, uint64_t generation);

// .node_prop_eq_3.refresh_tmp.{pid}.{counter}.g0000000000000007.dat; the process-wide counter
// starts at 0 and is taken atomically, so no two calls of a process return the same name.
std::string refresh_tmp_sidecar_file_name(std::string_view relative_path, uint64_t generation);

// The form in which relative paths are compared: components joined by "/", with empty and
// inner "." components dropped.
std::string normalized_relative_path(std::string_view path);

// Whether a file name marks a refresh temporary or a generation copy of a sidecar.
bool is_stale_sidecar_name(std::string_view name);

// Walks `dir` (recursively, never following symbolic links) and deletes every file whose path
// relative to `segment_dir` is not in `keep` (normalized paths) and whose name marks it as a
// refresh temporary or a generation copy. Failures are skipped silently.
void remove_unreferenced_sidecar_files(const std::filesystem::path& dir,
                                       const std::filesystem::path& segment_dir,
                                       const absl::flat_hash_set<std::string>& keep);

// Loads the segment's component manifest and removes the stale sidecar files it does not name;
// without a readable manifest nothing is touched.
void clean_segment_sidecar_files(const std::filesystem::path& segment_dir);

}  // namespace quarvelle
