#include "manifest/manifest_io.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "manifest/label_tokens.h"
#include "manifest/manifest_json.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < width) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < width; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += width;
  }
  return true;
}


void check_manifest(const ManifestState& m) {
  if (m.label_token_schema_version == 0) {
    throw EngineError::manifest(
        "database manifest is missing label token schema; recreate the database");
  }
  if (m.label_token_schema_version != kLabelTokenSchemaVersion) {
    throw EngineError::manifest(
        fmt::format("unsupported label token schema version: expected {}, got {}",
                    kLabelTokenSchemaVersion, m.label_token_schema_version));
  }
  build_label_token_tables(kNodeLabelKind, m.node_label_tokens, m.next_node_label_id);
  build_label_token_tables(kEdgeLabelKind, m.edge_label_tokens, m.next_edge_label_id);
  static constexpr std::array<uint8_t, 32> kNoDataId{};
  for (const SegmentInfo& s : m.segments) {
    if (s.segment_format_version != kSegmentFormatVersion || s.segment_data_id == kNoDataId) {
      throw EngineError::manifest(fmt::format(
          "unsupported segment manifest entry for segment {}; rebuild the database", s.id));
    }
  }
}

void notify(const ManifestWriteHook* hook, ManifestWriteStep step) {
  if (hook != nullptr && *hook) (*hook)(step);
}

// A write that stopped after moving "manifest.current" aside (or that failed its final rename)
// leaves the newest manifest only in "manifest.tmp". Truncating that file for the next write
// would lose it, so it is put in place first.
void recover_orphaned_tmp(const std::filesystem::path& dir, const ManifestWriteHook* hook) {
  const auto current = dir / kManifestCurrentName;
  const auto tmp = dir / kManifestTmpName;
  if (file_exists(current) || !file_exists(tmp)) return;
  std::string text;
  try {
    text = read_whole_file(tmp, kMaxManifestBytes);
  } catch (const EngineError&) {
    // An unreadable leftover is no copy worth keeping; the write below replaces it.
    return;
  }
  if (!is_valid_utf8(text) || !decode_manifest_json(text)) return;
  rename_file(tmp, current);
  sync_directory(dir);
  notify(hook, ManifestWriteStep::TmpRecovered);
}

void write_manifest_impl(const std::filesystem::path& dir, const ManifestState& manifest,
                         const ManifestWriteHook* hook) {
  const auto tmp = dir / kManifestTmpName;
  const auto current = dir / kManifestCurrentName;
  const auto prev = dir / kManifestPrevName;
  const std::string text = encode_manifest_json(manifest);

  recover_orphaned_tmp(dir, hook);

  write_file_synced(tmp, text);
  notify(hook, ManifestWriteStep::TmpWritten);

  if (file_exists(current)) {
    if (file_exists(prev)) remove_file(prev);
    notify(hook, ManifestWriteStep::PrevRemoved);
    rename_file(current, prev);
    notify(hook, ManifestWriteStep::CurrentMovedToPrev);
  }
  rename_file(tmp, current);
  notify(hook, ManifestWriteStep::TmpRenamed);
  // Until the directory is synced the renames may not survive a power cut; callers delete the
  // files the old manifest referenced as soon as this returns.
  sync_directory(dir);
  notify(hook, ManifestWriteStep::DirectorySynced);
}

}  // namespace

std::optional<ManifestState> read_manifest_file(const std::filesystem::path& path) {
  if (!file_exists(path)) return std::nullopt;
  const std::string text = read_whole_file(path, kMaxManifestBytes);
  auto warn = [&](std::string_view why) {
    const std::string line = fmt::format("warning: corrupt manifest at {}: {}\n", path.string(), why);
    std::fputs(line.c_str(), stderr);
  };
  // Bytes that are not UTF-8 are one more way for the text not to decode: an older copy is
  // still worth trying, exactly as for broken JSON.
  if (!is_valid_utf8(text)) {
    warn("stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto decoded = decode_manifest_json(text);
  if (!decoded) {
    warn(decoded.error().message);
    return std::nullopt;
  }
  check_manifest(*decoded);
  return std::move(*decoded);
}

std::optional<ManifestState> load_manifest(const std::filesystem::path& dir) {
  for (const std::string_view name : {kManifestCurrentName, kManifestTmpName, kManifestPrevName}) {
    if (auto m = read_manifest_file(dir / name)) return m;
  }
  return std::nullopt;
}

void write_manifest(const std::filesystem::path& dir, const ManifestState& manifest) {
  write_manifest_impl(dir, manifest, nullptr);
}

void write_manifest(const std::filesystem::path& dir, const ManifestState& manifest,
                    const ManifestWriteHook& after_step) {
  write_manifest_impl(dir, manifest, &after_step);
}

}  // namespace quarvelle
