// Degrees and edge-weight sums of one node and of a batch.
#include "database.h"
#include "graph_args.h"

namespace quarvelle::py {

void add_degree_methods(std::vector<ClassItem>& items) { (void)items; }

}  // namespace quarvelle::py
