/*
 * Builds and recognises the file names of segment sidecars and deletes those a segment's manifest
 * no longer refers to. Final names carry a generation and temporary ones a process id and a
 * counter; the stale-name test matches both patterns, so naming and cleanup must change together.
 * Cleanup collects the manifest's paths in normalized form, then walks the segment directory and
 * removes a file only when its path is not among them and its name matches. Path validation stands
 * apart and reports the first broken rule as a manifest error.
 */
#include "segment/sidecar_files.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/utf8.h"
#include "segment/component_manifest.h"

namespace quarvelle {

namespace {

// Shared by all threads of the process. Relaxed increments are enough, since only the distinctness
// of the values matters, not their order against other memory.
std::atomic<uint64_t> g_refresh_counter{0};

[[noreturn]] void path_error(std::string_view message) {
  throw EngineError::manifest(std::string(message));
}

bool has_control_character(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test, so
    // they are compared unsigned.
    const auto b = static_cast<uint8_t>(p[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xc2 && i + 1 < p.size()) {
      const auto next = static_cast<uint8_t>(p[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Empty parts are kept for the callers to judge: "a//b" gives "a", "", "b", and an empty path
// gives one empty part. The views point into `p`.
std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    parts.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The views borrow from the path given to split_name, which must outlive them.
struct SplitName {
  std::string_view parent;  // empty when the path has no directory part
  std::string_view stem;
  std::optional<std::string_view> extension;
};

SplitName split_name(std::string_view path) {
  SplitName s;
  std::string_view name = path;
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    s.parent = path.substr(0, slash);
    while (!s.parent.empty() && s.parent.back() == '/') s.parent.remove_suffix(1);
    name = path.substr(slash + 1);
  }
  const size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".idx" is all stem, while "a.b.idx"
  // splits into "a.b" and "idx".
  if (name == ".." || dot == std::string_view::npos || dot == 0) {
    s.stem = name;
  } else {
    s.stem = name.substr(0, dot);
    s.extension = name.substr(dot + 1);
  }
  return s;
}

std::string with_parent(std::string_view parent, std::string name) {
  if (parent.empty()) return name;
  return fmt::format("{}/{}", parent, name);
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Scalar scalar = utf8_decode_at(s, i);
    if (!scalar.valid) return false;
    i += scalar.width;
  }
  return true;
}

}  // namespace

// Throws on the first broken rule. Doubled slashes and inner dots pass, as in "a//./b", so paths
// have to be normalized before they are compared.
void validate_component_relative_path(std::string_view p) {
  if (p.empty()) path_error("component relative path is empty");
  if (p.back() == '/' || p.back() == '\\') {
    path_error("component relative path must not end with a separator");
  }
  if (p.find('\\') != std::string_view::npos) {
    path_error("component relative path must not contain backslashes");
  }
  if (has_control_character(p)) {
    path_error("component relative path must not contain control characters");
  }
  if (p.front() == '/') path_error("component relative path must not be absolute");
  // Read as path components: empty components and inner "." are not components at all; a
  // leading "." and any ".." are.
  bool any = false;
  const auto parts = split_components(p);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (c.empty()) continue;
    if (c == ".") {
      if (i == 0) path_error("component relative path must be normalized");
      continue;
    }
    if (c == "..") path_error("component relative path must be normalized");
    any = true;
  }
  if (!any) path_error("component relative path must include a file name");
}

// The generation goes before the extension, zero-padded to 16 digits: "props/eq.idx" at generation
// 7 becomes "props/eq.g0000000000000007.idx".
std::string generation_sidecar_file_name(std::string_view relative_path, uint64_t generation) {
  const SplitName s = split_name(relative_path);
  std::string name = fmt::format("{}.g{:016}", s.stem, generation);
  if (s.extension) fmt::format_to(std::back_inserter(name), ".{}", *s.extension);
  return with_parent(s.parent, std::move(name));
}

// Stays in the target's directory. The process id separates processes and the counter separates
// calls within one, so two refreshes of the same generation get different names.
std::string refresh_tmp_sidecar_file_name(std::string_view relative_path, uint64_t generation) {
  const SplitName s = split_name(relative_path);
  const uint64_t counter = g_refresh_counter.fetch_add(1, std::memory_order_relaxed);
  return with_parent(s.parent, fmt::format(".{}.refresh_tmp.{}.{}.g{:016}.dat", s.stem,
                                           static_cast<long>(::getpid()), counter, generation));
}

// Purely textual: "a//./b" becomes "a/b", but a leading "." and any ".." are kept as they stand.
std::string normalized_relative_path(std::string_view path) {
  std::string out;
  const auto parts = split_components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || (parts[i] == "." && i != 0)) continue;
    if (!out.empty()) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// Takes a bare file name. Says only that the name has a generated form; whether the file is still
// in use is for the caller to check against the manifest.
bool is_stale_sidecar_name(std::string_view name) {
  if (name.find(".refresh_tmp.") != std::string_view::npos) return true;
  const size_t g = name.rfind(".g");
  if (g == std::string_view::npos) return false;
  std::string_view rest = name.substr(g + 2);
  rest = rest.substr(0, std::min(rest.find('.'), rest.size()));
  // Exactly 16 digits are required, so an ordinary name such as "data.g12.idx" is left alone.
  if (rest.size() != 16) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void remove_unreferenced_sidecar_files(const std::filesystem::path& dir,
                                       const std::filesystem::path& segment_dir,
                                       const absl::flat_hash_set<std::string>& keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    const fs::file_status status = entry.symlink_status(entry_ec);
    // Links are neither followed nor removed, so the recursion does not leave the directory tree
    // through one.
    if (entry_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      remove_unreferenced_sidecar_files(entry.path(), segment_dir, keep);
      continue;
    }
    // Relative to the segment directory, not to `dir`, because the kept paths are written from
    // there also for files in subdirectories.
    const fs::path rel = entry.path().lexically_relative(segment_dir);
    if (rel.empty() || *rel.begin() == "..") continue;
    if (keep.contains(normalized_relative_path(rel.generic_string()))) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || !is_valid_utf8(name)) continue;
    if (is_stale_sidecar_name(name)) fs::remove(entry.path(), entry_ec);
  }
}

// A generated file that the manifest does not list yet counts as a leftover, so this must not
// overlap a refresh that still needs its files.
void clean_segment_sidecar_files(const std::filesystem::path& segment_dir) {
  SegmentComponentManifest manifest;
  try {
    manifest = segment_manifest_path(segment_dir);
  } catch (const EngineError&) {
    // Going on with an empty keep set would delete every file with a generated name, including
    // those in use.
    return;
  }
  absl::flat_hash_set<std::string> keep;
  for (const auto& r : manifest.components) {
    if (const auto* f = std::get_if<ExternalFile>(&r.handle)) {
      keep.insert(normalized_relative_path(f->relative_path));
    }
  }
  // Unknown optional components may still be read by a newer build: keep their files too.
  for (const auto& w : manifest.unknown_components) {
    if (w.handle.handle_tag == 1 && w.handle.relative_path) {
      keep.insert(normalized_relative_path(*w.handle.relative_path));
    }
  }
  remove_unreferenced_sidecar_files(segment_dir, segment_dir, keep);
}

}  // namespace quarvelle
