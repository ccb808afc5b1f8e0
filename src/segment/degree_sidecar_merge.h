// The degree sidecar of a compaction's output: since every input sidecar holds per-node deltas,
// the output's is their per-node sum, streamed into "degree_delta.dat" without collecting the
// entries. The file is the flush's in every respect (writer name, kind, contract, dependency),
// so a reader cannot tell which of the two wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "segment/component_kind.h"
#include "segment/degree_sidecar.h"

namespace quarvelle {

// Writes the output's "degree_delta.dat" in `segment_dir` from the inputs' sidecars, given in
// input order (a null entry: that input has no sidecar), and returns its record.
//
// Nothing is written, and nothing returned, when the sidecar is not requested or some input has
// none; requested over no inputs at all, the sidecar has no entries. Each input is validated in
// full before its entries are trusted. A node's entries are added in input order from zero
// (integers wrapping, floats in that order of addition); a node whose sum is a zero delta is left
// out.
//
// A CorruptRecord or InvalidOperation (an input that fails validation) is absorbed: the partly
// written file is removed and nothing is returned. Any other error, such as an IoError of the
// file, is thrown.
std::optional<ComponentRecord> merge_degree_sidecars(std::span<const DegreeSidecarView* const> inputs,
                                                     bool requested,
                                                     const std::filesystem::path& segment_dir,
                                                     uint64_t segment_id,
                                                     const Digest32& group5_digest);

}  // namespace quarvelle
