// How the running database hands its segments to the integrity scrub: a copy of the manifest is
// taken under the engine mutex, and the scrub runs over that copy on the shared worker pool with
// no engine lock held, so flushes, compactions and writes go on meanwhile.
#pragma once

#include <filesystem>

#include "engine/engine.h"
#include "manifest/manifest_state.h"
#include "scrub/scrub_findings.h"

namespace quarvelle {

// Every field of the engine's manifest, with the id counters raised to the live ones, the
// declarations of the live list and the label tokens of the live registry. The caller holds the
// engine mutex.
ManifestState scrub_manifest_snapshot(const Engine& engine);

// Scrubs every segment the snapshot lists, reading files only; never fails.
ScrubReport scrub_engine_segments(const std::filesystem::path& dir, const ManifestState& snapshot);

}  // namespace quarvelle
