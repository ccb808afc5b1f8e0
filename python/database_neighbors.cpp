// Neighbours of one node and of a batch: all of them, in pages, and the k best.
#include "database.h"
#include "graph_args.h"

namespace quarvelle::py {

void add_neighbor_methods(std::vector<ClassItem>& items) { (void)items; }

}  // namespace quarvelle::py
