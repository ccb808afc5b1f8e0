// Declaring, dropping and listing secondary property indexes. Declarations go through the
// coordinator in the order of all writes; a listing reads the declarations of the current view.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classes.h"
#include "database.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::Str;

// Parsed before the engine handle is taken, so a closed database reports the bad kind too.
SecondaryIndexKind parse_index_kind(const std::string& kind) {
  // The match is exact and case-sensitive, so "Equality", " range" and an empty string all reach
  // the ValueError, whose text quotes the word as the caller gave it.
  if (kind == "equality") return SecondaryIndexKind::Equality;
  if (kind == "range") return SecondaryIndexKind::Range;
  throw_value_error(fmt::format("Invalid index kind '{}'. Must be 'equality' or 'range'.", kind));
}

// Data is NodePropertyIndexInfoData itself or a type derived from it, which is what lets the cast
// to a base reference compile. One maker therefore fills the shared fields for nodes and edges,
// while new_object still receives the full Data type.
template <typename Data>
PyRef info_object(IndexInfo info) {
  Data data;
  static_cast<NodePropertyIndexInfoData&>(data) = make_property_index_info(std::move(info));
  return new_object(std::move(data));
}

// What differs between the node and the edge methods.
struct Space {
  // Read in constant expressions by ensure_index and drop_index to pick the request type, and
  // passed on by list_indexes to name the space it reads.
  LabelSpace labels;
  // Handed to expect_reply beside the reply, as the text that says which kind of reply the ensure
  // request must bring.
  const char* ensure_unreachable;
  const char* drop_unreachable;
};
// These two constants are passed as reference template arguments, so they need static storage, and
// they are constexpr so that S.labels can steer an if constexpr.
constexpr Space kNodes{LabelSpace::Node, "ensure_node_property_index must return index info",
                       "drop_node_property_index must return bool"};
constexpr Space kEdges{LabelSpace::Edge, "ensure_edge_property_index must return index info",
                       "drop_edge_property_index must return bool"};

// Makes one Python method body per space: check the kind, submit the declaration to the engine,
// then turn the index info in the reply into an object of type Data. Both strings are taken by
// value because they are moved into the request.
template <const Space& S, typename Data>
PyObject* ensure_index(PyObject* self, std::string label, std::string prop_key, std::string kind) {
  const SecondaryIndexKind parsed = parse_index_kind(kind);
  DatabaseHandle handle = acquire_engine(self);
  // The lambda moves label and prop_key out of this frame, so it can run just once and neither
  // string may be read after this call, for instance to build an error message.
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    // The node and edge requests are distinct types, so the choice is made at compile time and the
    // other branch is not instantiated.
    if constexpr (S.labels == LabelSpace::Node) {
      return submit_request(rt, CoreWriteRequest::EnsureNodePropertyIndex{
                                    std::move(label), std::move(prop_key), parsed});
    } else {
      return submit_request(rt, CoreWriteRequest::EnsureEdgePropertyIndex{
                                    std::move(label), std::move(prop_key), parsed});
    }
  });
  // The alternative expected here has to mirror the request chosen above: a node request is
  // answered by NodeIndexInfo, an edge request by EdgeIndexInfo.
  if constexpr (S.labels == LabelSpace::Node) {
    auto info = expect_reply<CoreWriteResponse::NodeIndexInfo>(std::move(reply),
                                                               S.ensure_unreachable);
    // release() gives up the PyRef's ownership, so the caller receives the one reference to the
    // new object.
    return info_object<Data>(std::move(info.info)).release();
  } else {
    auto info = expect_reply<CoreWriteResponse::EdgeIndexInfo>(std::move(reply),
                                                               S.ensure_unreachable);
    return info_object<Data>(std::move(info.info)).release();
  }
}

// Follows the same path as ensure_index, but needs no Data parameter because the result is a plain
// bool.
template <const Space& S>
PyObject* drop_index(PyObject* self, std::string label, std::string prop_key, std::string kind) {
  const SecondaryIndexKind parsed = parse_index_kind(kind);
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    if constexpr (S.labels == LabelSpace::Node) {
      return submit_request(rt, CoreWriteRequest::DropNodePropertyIndex{
                                    std::move(label), std::move(prop_key), parsed});
    } else {
      return submit_request(rt, CoreWriteRequest::DropEdgePropertyIndex{
                                    std::move(label), std::move(prop_key), parsed});
    }
  });
  // Both spaces are answered by Changed, so unlike ensure_index this needs no second branch. A
  // false value is an ordinary result, not an error: it becomes Python's False.
  auto dropped = expect_reply<CoreWriteResponse::Changed>(std::move(reply), S.drop_unreachable);
  return to_py_bool(dropped.changed).release();
}

// Submits no write request: it reads the declarations through list_property_indexes. They are
// brought out of the engine call as plain C++ values first, and Python objects are made from them
// afterwards.
template <const Space& S, typename Data>
PyObject* list_indexes(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  std::vector<IndexInfo> infos = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    return list_property_indexes(rt, S.labels);
  });
  // The callback takes each IndexInfo as an rvalue and moves it on into info_object, so the
  // contents of infos must not be relied on after this call.
  return elements_to_list(infos, [](IndexInfo&& info) {
           return info_object<Data>(std::move(info));
         }).release();
}

// The leading blank line sets this text apart from the one-line summary joined in front of it. It
// ends right after "Returns:" and a newline, so the next piece given to join_doc must be the
// indented line naming the result type.
constexpr char kEnsureBody[] = R"doc(

The index covers the property prop_key of every record carrying label. A new declaration starts
in state "building": a background build writes the entries of the data already stored and moves
it to "ready" (or to "failed", with last_error); writes made meanwhile are indexed as they happen.
A failed declaration is set back to "building" and built again; any other existing one is
returned unchanged. A label name never used before is registered.

Args:
  label: str, the label name.
  prop_key: str, the property key.
  kind: "equality" (lookups of one value) or "range" (numeric bounds).
Returns:
)doc";
// Starts with a newline because the piece joined before it ends without one. Shared by the ensure
// and drop methods, which take the same three strings.
constexpr char kAdminRaises[] = R"doc(
Raises:
  TypeError: an argument is not a str.
  ValueError: kind is neither "equality" nor "range".
  QuarvelleError: the database is closed, or the label name is invalid.)doc";
// Opens with a single newline, not two, so its first sentence continues the summary's paragraph.
// It carries its own result text, since True and False mean the same for nodes and edges.
constexpr char kDropBody[] = R"doc(
The declaration goes at once; its files are removed in the background and
are gone by the time close() returns.

Args:
  label: str, the label name.
  prop_key: str, the property key.
  kind: "equality" or "range".
Returns:
  True when such an index was declared and is now dropped; False when there was none or the label
  is not registered.)doc";
// Has its own "Raises" part instead of kAdminRaises, because a listing takes no arguments that
// could have a wrong type or kind.
constexpr char kListBody[] = R"doc(

Returns:
  list, ordered by label id, then property key, then kind (equality first), then index id; each
  with the state the current read view records.
Raises:
  QuarvelleError: the database is closed, or a declaration names a label that is not registered.)doc";

// The joined text is a namespace-scope constant because its data() pointer goes into a constexpr
// method description, and such a constant can point only to storage that lasts for the whole
// program.
constexpr auto kEnsureNodeDoc =
    join_doc("Declare a secondary node property index, or return the existing one.", kEnsureBody,
             "  NodePropertyIndexInfo: index_id, label, prop_key, kind, state and last_error.",
             kAdminRaises);
constexpr auto kEnsureEdgeDoc =
    join_doc("Declare a secondary edge property index, or return the existing one.", kEnsureBody,
             "  EdgePropertyIndexInfo: index_id, label, prop_key, kind, state and last_error.",
             kAdminRaises);
constexpr auto kDropNodeDoc =
    join_doc("Remove a declared node property index and its files.", kDropBody, kAdminRaises);
constexpr auto kDropEdgeDoc =
    join_doc("Remove a declared edge property index and its files.", kDropBody, kAdminRaises);
constexpr auto kListNodeDoc =
    join_doc("The declared node property indexes, as NodePropertyIndexInfo.", kListBody);
constexpr auto kListEdgeDoc =
    join_doc("The declared edge property indexes, as EdgePropertyIndexInfo.", kListBody);

// The three arguments are declared in the parameter order of ensure_index and drop_index. All are
// strings, so a swapped pair would still compile and would send the label as the property key. N
// is deduced because each joined doc has its own length.
template <size_t N>
constexpr auto admin_method(const char* name, const std::array<char, N>& doc) {
  return method(ClassId::Quarvelle, name, arg<Str>("label"), arg<Str>("prop_key"),
                arg<Str>("kind"))
      .with_doc(doc.data());
}

constexpr auto kEnsureNode = admin_method("ensure_node_property_index", kEnsureNodeDoc);
constexpr auto kDropNode = admin_method("drop_node_property_index", kDropNodeDoc);
constexpr auto kEnsureEdge = admin_method("ensure_edge_property_index", kEnsureEdgeDoc);
constexpr auto kDropEdge = admin_method("drop_edge_property_index", kDropEdgeDoc);
// Built without admin_method, as the listings take no arguments besides self.
constexpr auto kListNode =
    method(ClassId::Quarvelle, "list_node_property_indexes").with_doc(kListNodeDoc.data());
constexpr auto kListEdge =
    method(ClassId::Quarvelle, "list_edge_property_indexes").with_doc(kListEdgeDoc.data());

}  // namespace

// Ties each description to its implementation. The node and edge instantiations have identical
// signatures, so nothing in the parameter types would catch kEdges placed beside kEnsureNode:
// name, space and data type have to be kept in step by hand on each line.
void add_index_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kEnsureNode, &ensure_index<kNodes, NodePropertyIndexInfoData>>());
  items.push_back(method_item<kDropNode, &drop_index<kNodes>>());
  items.push_back(method_item<kListNode, &list_indexes<kNodes, NodePropertyIndexInfoData>>());
  items.push_back(method_item<kEnsureEdge, &ensure_index<kEdges, EdgePropertyIndexInfoData>>());
  items.push_back(method_item<kDropEdge, &drop_index<kEdges>>());
  items.push_back(method_item<kListEdge, &list_indexes<kEdges, EdgePropertyIndexInfoData>>());
}

}  // namespace quarvelle::py
