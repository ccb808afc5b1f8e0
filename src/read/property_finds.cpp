#include "read/property_finds.h"

#include "core/engine_error.h"

namespace quarvelle {

namespace {
[[noreturn]] void not_yet() { throw EngineError::invalid_operation("property finds are not built yet"); }
}  // namespace

std::optional<SecondaryIndexDeclaration> lookup_node_property_index(const ReadView&, uint32_t,
                                                                    std::string_view,
                                                                    SecondaryIndexKind) {
  not_yet();
}
std::vector<uint64_t> find_nodes_by_property_scan(const ReadView&, uint32_t, std::string_view,
                                                  const PropValue&) {
  not_yet();
}
IdPage find_nodes_page(const ReadView&, uint32_t, std::string_view, const PropValue&,
                       const IdPageRequest&) {
  not_yet();
}
RangePage find_nodes_in_range(const ReadView&, uint32_t, std::string_view,
                              const std::optional<RangeBound>&, const std::optional<RangeBound>&,
                              const RangePageRequest&) {
  not_yet();
}
RangePage find_nodes_in_range_scan(const ReadView&, uint32_t, std::string_view,
                                   const std::optional<RangeBound>&,
                                   const std::optional<RangeBound>&, const RangePageRequest&) {
  not_yet();
}

}  // namespace quarvelle
