// Opening a database directory into a ready engine.
#pragma once

#include <filesystem>
#include <memory>

#include "core/options.h"
#include "engine/engine.h"

namespace quarvelle {

// The path is used exactly as given. Only the log sync thread (GroupCommit mode) is started.
std::unique_ptr<Engine> open_engine(const std::filesystem::path& path, const DbOptions& options);

// The largest "seg_{n}" under "segments", 0 when none qualifies.
uint64_t scan_segment_dir_ids(const std::filesystem::path& dir);

}  // namespace quarvelle
