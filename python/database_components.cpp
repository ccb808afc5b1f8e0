// Connected components, subgraph extraction and adjacency export.
#include "database.h"
#include "graph_args.h"

namespace quarvelle::py {

void add_component_methods(std::vector<ClassItem>& items) { (void)items; }

}  // namespace quarvelle::py
