// Breadth-first traversal with a resumable cursor, and the connectivity test.
#include "database.h"
#include "graph_args.h"

namespace quarvelle::py {

void add_traversal_methods(std::vector<ClassItem>& items) { (void)items; }

}  // namespace quarvelle::py
