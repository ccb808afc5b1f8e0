/*
 * Renders an index target as one line of text appended to the caller's string; doubled braces in
 * the format print as single ones.
 */
#include "core/index_decl.h"

#include <fmt/format.h>

#include "core/text_form.h"

namespace quarvelle {

void append_index_target(std::string& out, const SecondaryIndexTarget& target) {
  out += target.entity == SecondaryIndexTarget::Entity::NodeProperty ? "NodeProperty" : "EdgeProperty";
  fmt::format_to(std::back_inserter(out), " {{ label_id: {}, prop_key: ", target.label_id);
  append_quoted(out, target.prop_key);
  out += " }";
}

}  // namespace quarvelle
