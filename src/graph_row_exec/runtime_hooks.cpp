#include "graph_row_exec/runtime_hooks.h"

namespace quarvelle {

std::vector<BindingRow> run_optional_apply(const GraphRowExecContext&, const BoundOptionalGroup&,
                                           std::vector<BindingRow>) {
  throw EngineError::invalid_operation(std::string(kVariableLengthOptionalUnavailable));
}

std::vector<BindingRow> run_variable_length_paths(const GraphRowExecContext&, const BoundGraphPattern&,
                                                  const BoundVariableLengthPattern&, std::vector<BindingRow>,
                                                  bool) {
  throw EngineError::invalid_operation(std::string(kVariableLengthOptionalUnavailable));
}

}  // namespace quarvelle
