#include "read/label_scans.h"

#include "core/engine_error.h"

namespace quarvelle {

namespace {
[[noreturn]] void not_yet() { throw EngineError::invalid_operation("label scans are not built yet"); }
}  // namespace

std::vector<uint64_t> scan_edge_label(const ReadView&, uint32_t) { not_yet(); }
IdPage scan_edges_by_label_segment(const ReadView&, uint32_t, const IdPageRequest&) { not_yet(); }
std::vector<uint64_t> resolve_visible_nodes(const ReadView&, uint32_t) { not_yet(); }
std::vector<NodeRecord> read_nodes_by_labels(const ReadView&, uint32_t) { not_yet(); }
IdPage page_nodes_by_labels(const ReadView&, uint32_t, const IdPageRequest&) { not_yet(); }
NodeRecordPage page_node_records_by_labels(const ReadView&, uint32_t, const IdPageRequest&) {
  not_yet();
}
IdPage page_nodes_by_label_set(const ReadView&, std::span<const uint32_t>, const IdPageRequest&) {
  not_yet();
}
NodeRecordPage page_node_records_by_label_set(const ReadView&, std::span<const uint32_t>,
                                              const IdPageRequest&) {
  not_yet();
}
uint64_t count_visible_nodes_by_labels(const ReadView&, const ResolvedNodeLabelFilter&) { not_yet(); }
void count_visible_batch(const ReadView&, std::optional<std::span<const PruneCutoff>>,
                         const ResolvedNodeLabelFilter&, std::span<const uint64_t>, uint64_t&) {
  not_yet();
}
IdPage find_nodes_by_time_range_segments(const ReadView&, uint32_t, int64_t, int64_t,
                                         const IdPageRequest&) {
  not_yet();
}

}  // namespace quarvelle
