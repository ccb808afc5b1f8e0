// Node and edge query normalisation against a label catalog, edge label list resolution and the
// label names of returned edges.
#include "query/edge_label_filter.h"
#include "query/filter_keys.h"
#include "query/query_normalise.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::to_hex;

using NF = NodeFilter;
using EF = EdgeFilter;
using N = NormalizedNodeFilter;
using E = NormalizedEdgeFilter;
using W = PlanWarning;
using LK = ResolvedLabelFilter::Kind;

// The node ids here and the edge ids below are disjoint, so an assertion that got an id from the
// wrong half of the catalog would show a number that belongs to no expected label.
constexpr uint32_t kPerson = 1;
constexpr uint32_t kCompany = 2;
constexpr uint32_t kKnows = 3;
constexpr uint32_t kWorksAt = 4;

// The node labels are fixed and the edge labels come from the caller, so a test can choose edge
// ids that give the id table another shape. Each half is stored in both directions, names to ids
// and ids to names, and the two must describe the same pairs.
LabelCatalog make_catalog(const absl::btree_map<uint32_t, std::string>& edge_labels) {
  LabelCatalog c;
  c.node_names_to_ids = {{"Person", kPerson}, {"Company", kCompany}, {"City", 7}};
  absl::btree_map<uint32_t, std::string> node_ids = {{kPerson, "Person"}, {kCompany, "Company"},
                                                    {7, "City"}};
  c.node_ids_to_names = LabelIdTable::build(node_ids);
  // The name-to-id direction is derived by inverting the map. Names must be distinct: two ids with
  // one name would leave a single entry here but two in the id table.
  for (const auto& [id, name] : edge_labels) c.edge_names_to_ids.emplace(name, id);
  c.edge_ids_to_names = LabelIdTable::build(edge_labels);
  return c;
}

// Built on the first call and shared by the tests as a constant. Because the object is static,
// references into it, such as the name map held by the edge label list tests, stay valid.
const LabelCatalog& catalog() {
  static const LabelCatalog c = make_catalog({{kKnows, "KNOWS"}, {kWorksAt, "WORKS_AT"}});
  return c;
}

NodeLabelFilter labels(std::vector<std::string> names, LabelMatchMode mode = LabelMatchMode::Any) {
  return NodeLabelFilter{std::move(names), mode};
}

// Filters are compared through their canonical keys. Hex turns the key bytes into text that a
// failed expectation can print.
std::string key_hex(const N& filter) { return to_hex(node_filter_canonical_key(filter)); }
std::string key_hex(const E& filter) { return to_hex(edge_filter_canonical_key(filter)); }

// --- Node queries ---

TEST(NodeQueryNormalisation, KeysNeedExactlyOneResolvedLabel) {
  // With no label filter the number of resolved labels is zero, which the key rule refuses just as
  // it refuses two.
  NodeQuery q;
  q.keys = {"k1"};
  EXPECT_EQ(invalid_operation_of([&] { normalize_node_query(catalog(), q); }),
            "node query keys require exactly one resolved label");

  // Both names are known, so two ids resolve and a key alone would not say under which label to
  // look.
  q.label_filter = labels({"Person", "Company"});
  EXPECT_EQ(invalid_operation_of([&] { normalize_node_query(catalog(), q); }),
            "node query keys require exactly one resolved label");

  // One known name among unknown ones in mode Any resolves to that one label.
  q.label_filter = labels({"Ghost", "Company"});
  NormalizedNodeQuery one = normalize_node_query(catalog(), q);
  // The unknown name is dropped before labels are counted: of Ghost and Company only id 2 remains,
  // so the key rule is met and the loss shows up as a warning.
  EXPECT_EQ(one.single_label_id, kCompany);
  EXPECT_EQ(one.warnings, std::vector<W>{W::UnknownNodeLabel});

  q.label_filter = labels({"Person"}, LabelMatchMode::All);
  one = normalize_node_query(catalog(), q);
  EXPECT_EQ(one.label_filter.kind, LK::Labels);
  EXPECT_EQ(one.single_label_id, kPerson);
  EXPECT_TRUE(one.warnings.empty());
  // The query carries no filter, and an absent filter normalises to match-all rather than staying
  // absent.
  EXPECT_EQ(key_hex(one.filter), key_hex(N::match_all()));
}

TEST(NodeQueryNormalisation, UnknownLabelsMatchNothingWithAWarning) {
  // Every name unknown: accepted even with keys and without a full-scan opt-in.
  NodeQuery q;
  // A key with zero resolved labels was refused above when no label filter was given. Here a
  // filter was given and none of its names resolved, so the answer is known to be empty and the
  // key rule does not apply.
  q.keys = {"k"};
  q.label_filter = labels({"Ghost", "Phantom"});
  q.filter = NF::property_exists("a");
  NormalizedNodeQuery out = normalize_node_query(catalog(), q);
  EXPECT_EQ(out.label_filter.kind, LK::NoMatch);
  // The count covers both unknown names while the warning list below holds the code once.
  EXPECT_EQ(out.label_filter.unknown_label_count, 2u);
  // The requested property filter is replaced, not combined: the result is match-none itself.
  EXPECT_EQ(key_hex(out.filter), key_hex(N::match_none()));
  EXPECT_EQ(out.warnings, std::vector<W>{W::UnknownNodeLabel});
  EXPECT_FALSE(out.single_label_id.has_value());

  // Mode Any keeps the known label and the requested filter; mode All matches nothing.
  q.keys.clear();
  q.label_filter = labels({"Person", "Ghost"}, LabelMatchMode::Any);
  out = normalize_node_query(catalog(), q);
  EXPECT_EQ(out.label_filter.kind, LK::Labels);
  EXPECT_EQ(out.label_filter.unknown_label_count, 1u);
  EXPECT_EQ(key_hex(out.filter), key_hex(N::property_exists("a")));
  EXPECT_EQ(out.warnings, std::vector<W>{W::UnknownNodeLabel});

  // A node would have to carry Ghost as well as Person, which no node can, so one unknown name is
  // enough to empty the result in this mode.
  q.label_filter = labels({"Person", "Ghost"}, LabelMatchMode::All);
  out = normalize_node_query(catalog(), q);
  EXPECT_EQ(out.label_filter.kind, LK::NoMatch);
  EXPECT_EQ(key_hex(out.filter), key_hex(N::match_none()));
  EXPECT_EQ(out.warnings, std::vector<W>{W::UnknownNodeLabel});

  // Two known labels: no single label.
  q.label_filter = labels({"Company", "Person"}, LabelMatchMode::All);
  // The keys were cleared further up; with them still set, these two labels would be refused by
  // the key rule instead of reaching the checks below.
  out = normalize_node_query(catalog(), q);
  // The names were given as Company, Person, that is ids 2, 1, and come back as 1, 2: resolved ids
  // are ascending whatever the order of the names.
  EXPECT_EQ(std::vector<uint32_t>(out.label_filter.labels.ids().begin(),
                                  out.label_filter.labels.ids().end()),
            (std::vector<uint32_t>{kPerson, kCompany}));
  EXPECT_FALSE(out.single_label_id.has_value());
  EXPECT_TRUE(out.warnings.empty());
}

TEST(NodeQueryNormalisation, NeedsAStartingPointUnlessNothingCanMatch) {
  NodeQuery q;
  // A property predicate is no starting point for a node query, so this fails exactly like the
  // query with nothing set below.
  q.filter = NF::property_equals("a", PropValue::integer(1));
  EXPECT_EQ(invalid_operation_of([&] { normalize_node_query(catalog(), q); }),
            "node query requires label_filter, ids, keys, or allow_full_scan");
  NodeQuery empty;
  EXPECT_EQ(invalid_operation_of([&] { normalize_node_query(catalog(), empty); }),
            "node query requires label_filter, ids, keys, or allow_full_scan");

  q.allow_full_scan = true;
  EXPECT_TRUE(normalize_node_query(catalog(), q).allow_full_scan);

  NodeQuery impossible;
  // Requiring a property to be both present and missing is a contradiction that normalisation
  // folds to match-none. A query that can return nothing needs no starting point, so it is
  // accepted without ids, labels or the opt-in.
  impossible.filter = NF::all_of({NF::property_exists("a"), NF::property_missing("a")});
  EXPECT_EQ(key_hex(normalize_node_query(catalog(), impossible).filter), key_hex(N::match_none()));

  NodeQuery by_ids;
  by_ids.ids = {4};
  EXPECT_EQ(normalize_node_query(catalog(), by_ids).ids, std::vector<uint64_t>{4});
}

TEST(NodeQueryNormalisation, SortsListsAndCopiesPaging) {
  NodeQuery q;
  q.ids = {5, 3, 5, 1};
  // The empty string is a valid key and sorts first, and a prefix sorts before the longer key: "",
  // "a", "ab", "b". The second "b" is removed.
  q.keys = {"b", "a", "b", "ab", ""};
  q.label_filter = labels({"Person"});
  q.limit = 10;
  q.after = 2;
  const NormalizedNodeQuery out = normalize_node_query(catalog(), q);
  EXPECT_EQ(out.ids, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(out.keys, (std::vector<std::string>{"", "a", "ab", "b"}));
  EXPECT_EQ(out.limit, 10u);
  EXPECT_EQ(out.after, 2u);
  // Sorting and removing repeats happens on the normalised copy; the caller's query keeps its
  // order and its repeated 5.
  EXPECT_EQ(q.ids, (std::vector<uint64_t>{5, 3, 5, 1}));

  // Past the insertion-sort length the result is the same.
  NodeQuery many;
  // 37 and 50 share no factor, so k from 0 to 49 yields each value below 50 once in scattered
  // order (0, 37, 24, ...), and k from 50 to 99 yields them again. The 100 ids hold 50 distinct
  // values, each twice.
  for (uint64_t k = 0; k < 100; ++k) many.ids.push_back((k * 37) % 50);
  std::vector<uint64_t> expected(50);
  for (uint64_t k = 0; k < 50; ++k) expected[k] = k;
  EXPECT_EQ(normalize_node_query(catalog(), many).ids, expected);

  // Bytes, not signed chars, order the keys.
  NodeQuery high;
  // The first byte is 0xc3, or 195, which is above 'z' at 122. Read as a signed char it would be
  // -61 and sort first.
  high.keys = {"\xc3\xa9", "z"};
  high.label_filter = labels({"Person"});
  EXPECT_EQ(normalize_node_query(catalog(), high).keys,
            (std::vector<std::string>{"z", "\xc3\xa9"}));
}

// Several inputs break two rules at once, and the message tells which step ran first: label names,
// then the filter, then the key rule. Moving a step would change what callers see for such
// queries.
TEST(NodeQueryNormalisation, ReportsTheFirstFailureInStepOrder) {
  struct Case {
    std::string name;
    NodeQuery query;
    std::string message;
  };
  auto query = [](std::optional<NodeLabelFilter> label_filter, std::optional<NF> filter,
                  std::vector<std::string> keys) {
    NodeQuery q;
    q.label_filter = std::move(label_filter);
    q.filter = std::move(filter);
    q.keys = std::move(keys);
    return q;
  };
  std::vector<std::string> eleven;
  // Eleven names, L0 to L10, are one more than the limit. None is in the catalog, so the case also
  // shows that the size is an error even where unknown names alone would give just a warning.
  for (int k = 0; k < 11; ++k) eleven.push_back("L" + std::to_string(k));
  const std::vector<Case> cases = {
      {"no names", query(labels({}), std::nullopt, {}),
       "node label set must contain at least one label"},
      {"too many names", query(labels(eleven), std::nullopt, {}),
       "node label set must contain at most 10 labels"},
      {"repeated name", query(labels({"Person", "Person"}), std::nullopt, {}),
       "node label set contains duplicate label 'Person'"},
      {"invalid name", query(labels({"Person", ""}), std::nullopt, {}),
       "label token name must not be empty"},
      {"label error before filter error", query(labels({" Person"}), NF::any_of({}), {}),
       "label token name must not contain leading or trailing whitespace"},
      {"filter error before key rule", query(std::nullopt, NF::any_of({}), {"k"}),
       "or filters must contain at least one child"},
      {"filter depth before key rule",
       query(std::nullopt,
             [] {
               // Wraps one leaf in 300 negations, past the limit of 256. The depth has to be
               // refused before the pairs of negations could cancel out to a shallow filter.
               NF f = NF::property_exists("a");
               for (int d = 0; d < 300; ++d) f = NF::negation(std::move(f));
               return f;
             }(),
             {"k"}),
       "node filter nesting exceeds the maximum depth of 256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_operation_of([&] { normalize_node_query(catalog(), c.query); }), c.message)
        << c.name;
  }
}

// --- Edge queries ---

TEST(EdgeQueryNormalisation, StartingPointRule) {
  const std::string kRefusal =
      "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or "
      "allow_full_scan";
  // A filter is the query's only content in these cases, so the accepted flag says whether the
  // filter alone can serve as a starting point.
  struct Case {
    std::string name;
    std::optional<EF> filter;
    bool accepted;
  };
  // An "and" qualifies when one child is a metadata condition, since the other children can only
  // shrink that set. An "or" qualifies only if each child does: with valid_at or a property, edges
  // matching just the property would be missed. A negation does not qualify. The weight range from
  // 2 to 1 is empty, so there is nothing to search for.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, false},
      {"updated-at window", EF::updated_at_range(1, std::nullopt), true},
      {"property predicate", EF::property_equals("a", PropValue::integer(1)), false},
      {"or of metadata and property",
       EF::any_of({EF::valid_at(5), EF::property_equals("a", PropValue::integer(1))}), false},
      {"and of metadata and property",
       EF::all_of({EF::valid_at(5), EF::property_equals("a", PropValue::integer(1))}), true},
      {"or of metadata only", EF::any_of({EF::valid_at(5), EF::weight_range(1.0f, std::nullopt)}),
       true},
      {"negated metadata", EF::negation(EF::valid_at(5)), false},
      {"filter that matches nothing", EF::weight_range(2.0f, 1.0f), true},
  };
  for (const Case& c : cases) {
    EdgeQuery q;
    q.filter = c.filter;
    // The helper yields the message of the refusal, or no value if the call succeeds, so one
    // variable serves both outcomes.
    const auto error = invalid_operation_of([&] { normalize_edge_query(catalog(), q); });
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(error, kRefusal) << c.name;
    }
  }

  // Each other starting point alone is enough.
  for (int which = 0; which < 6; ++which) {
    // A fresh query on each round keeps one starting point from covering for the next.
    EdgeQuery q;
    switch (which) {
      case 0: q.ids = {1}; break;
      case 1: q.from_ids = {1}; break;
      case 2: q.to_ids = {1}; break;
      case 3: q.endpoint_ids = {1}; break;
      case 4: q.label = "KNOWS"; break;
      default: q.allow_full_scan = true; break;
    }
    EXPECT_EQ(invalid_operation_of([&] { normalize_edge_query(catalog(), q); }), std::nullopt)
        << which;
  }
}

TEST(EdgeQueryNormalisation, ResolvesTheLabelAndSortsTheLists) {
  EdgeQuery q;
  q.label = "WORKS_AT";
  q.ids = {9, 2, 9};
  q.from_ids = {3, 1, 3};
  q.to_ids = {8, 8};
  q.endpoint_ids = {7, 6, 5};
  q.limit = 3;
  q.after = 11;
  // The children are given as b, a and expected as a, b below: normalisation puts the children of
  // an "or" in a fixed order, so equal filters written differently get the same key.
  q.filter = EF::any_of({EF::property_exists("b"), EF::property_exists("a")});
  NormalizedEdgeQuery out = normalize_edge_query(catalog(), q);
  EXPECT_EQ(out.label_id, kWorksAt);
  EXPECT_EQ(out.ids, (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(out.from_ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(out.to_ids, (std::vector<uint64_t>{8}));
  EXPECT_EQ(out.endpoint_ids, (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(out.limit, 3u);
  EXPECT_EQ(out.after, 11u);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(key_hex(out.filter),
            key_hex(E(E::Or{{E(E::PropertyExists{"a"}), E(E::PropertyExists{"b"})}})));

  // An unknown label: accepted without any other starting point, matches nothing.
  EdgeQuery unknown;
  unknown.label = "LIKES";
  unknown.filter = EF::property_exists("a");
  out = normalize_edge_query(catalog(), unknown);
  // No id is reported for the unknown name. The caller has to look at the filter or the warning,
  // since an absent label_id is also what a query without a label would have.
  EXPECT_FALSE(out.label_id.has_value());
  EXPECT_TRUE(out.filter.is_match_none());
  EXPECT_EQ(out.warnings, std::vector<W>{W::UnknownEdgeLabel});
}

// The order is the reverse of the node query's, where label errors come first. Both the label and
// the filter are invalid at the start; removing the filter brings the label error to light.
TEST(EdgeQueryNormalisation, FilterErrorsComeBeforeLabelErrors) {
  EdgeQuery q;
  q.label = "";
  q.filter = EF::all_of({});
  EXPECT_EQ(invalid_operation_of([&] { normalize_edge_query(catalog(), q); }),
            "edge and filters must contain at least one child");
  q.filter.reset();
  EXPECT_EQ(invalid_operation_of([&] { normalize_edge_query(catalog(), q); }),
            "label token name must not be empty");
  // Names are not trimmed: the trailing space makes this an error, not the known label KNOWS and
  // not an unknown one.
  q.label = "KNOWS ";
  EXPECT_EQ(invalid_operation_of([&] { normalize_edge_query(catalog(), q); }),
            "label token name must not contain leading or trailing whitespace");
}

// Tests the rule on normalised filters directly, without a query around them, which allows shapes
// such as a one-sided contradiction or an empty "or" to be given as they are.
TEST(EdgeFilterNarrowsCandidates, ByMetadataOnly) {
  struct Case {
    std::string name;
    E filter;
    bool narrows;
  };
  const E valid_at(E::ValidAt{1});
  const E equals(E::PropertyEquals{"a", PropValue::integer(1)});
  // Both constants answer false, as they name no metadata to look up. The empty "or" is the edge
  // case of the each-child rule: that rule holds trivially for no children, yet the answer must be
  // false.
  const std::vector<Case> cases = {
      {"true", E::match_all(), false},
      {"false", E::match_none(), false},
      {"property", equals, false},
      {"weight", E(E::WeightRange{std::nullopt, 1.0f}), true},
      {"updated-at", E(E::UpdatedAtRange{0, 1}), true},
      {"valid-at", valid_at, true},
      {"valid-from", E(E::ValidFromRange{0, 1}), true},
      {"valid-to", E(E::ValidToRange{0, 1}), true},
      {"not", E(E::Not(valid_at)), false},
      {"and with one", E(E::And{{equals, valid_at}}), true},
      {"and with none", E(E::And{{equals, E(E::PropertyExists{"b"})}}), false},
      {"or of all", E(E::Or{{valid_at, E(E::ValidToRange{0, 1})}}), true},
      {"or with one missing", E(E::Or{{equals, valid_at}}), false},
      {"empty or", E(E::Or{}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(edge_filter_narrows_candidates(c.filter), c.narrows) << c.name;
}

// --- Edge label lists ---

TEST(EdgeLabelFilterResolution, UnknownNamesAreDroppedAndWarnedOnce) {
  const auto& names = catalog().edge_names_to_ids;
  using K = ResolvedEdgeLabelFilter::Kind;

  // A missing list and an empty list both mean no restriction. A node label set differs: there an
  // empty list is an error.
  for (const auto& absent : {std::optional<std::vector<std::string>>{},
                             std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    const EdgeLabelResolution r = resolve_edge_label_filter(names, absent);
    EXPECT_EQ(r.filter.kind, K::Unrestricted);
    EXPECT_TRUE(r.warnings.empty());
  }

  // A repeated name is folded into one id without an error or a warning, whereas a node label set
  // refuses it.
  EdgeLabelResolution r = resolve_edge_label_filter(names, std::vector<std::string>{"KNOWS", "KNOWS"});
  EXPECT_EQ(r.filter, (ResolvedEdgeLabelFilter{K::Labels, {kKnows}}));
  EXPECT_TRUE(r.warnings.empty());

  r = resolve_edge_label_filter(names, std::vector<std::string>{"KNOWS", "LIKES"});
  EXPECT_EQ(r.filter, (ResolvedEdgeLabelFilter{K::Labels, {kKnows}}));
  EXPECT_EQ(r.warnings, std::vector<W>{W::UnknownEdgeLabel});

  r = resolve_edge_label_filter(names, std::vector<std::string>{"LIKES", "HATES"});
  // The id list is empty here, and only the kind separates this from an unrestricted filter.
  // Reading the list without the kind would turn "nothing" into "everything".
  EXPECT_EQ(r.filter.kind, K::NoMatch);
  EXPECT_TRUE(r.filter.label_ids.empty());
  EXPECT_EQ(r.warnings, std::vector<W>{W::UnknownEdgeLabel});

  // The same names in any order give one ascending list.
  std::vector<std::string> order = {"KNOWS", "LIKES", "WORKS_AT"};
  // next_permutation stops after the last order in sorting sequence, so the list must start
  // sorted, as it does, for the loop to cover the 3! = 6 orders.
  do {
    r = resolve_edge_label_filter(names, order);
    EXPECT_EQ(r.filter, (ResolvedEdgeLabelFilter{K::Labels, {kKnows, kWorksAt}}));
  } while (std::next_permutation(order.begin(), order.end()));
}

// An unknown name does not end the loop early, nor does a known one: the remaining names are still
// validated, so a malformed list fails wherever its bad name stands.
TEST(EdgeLabelFilterResolution, AnInvalidNameFailsEvenAfterUnknownOnes) {
  const auto& names = catalog().edge_names_to_ids;
  EXPECT_EQ(invalid_operation_of([&] {
              resolve_edge_label_filter(names, std::vector<std::string>{"LIKES", " KNOWS"});
            }),
            "label token name must not contain leading or trailing whitespace");
  EXPECT_EQ(invalid_operation_of([&] {
              resolve_edge_label_filter(names, std::vector<std::string>{"KNOWS", "a\tb"});
            }),
            "label token name must not contain ASCII control characters or NUL");
}

// --- Edge label names of returned records ---

TEST(EdgeLabelNameOf, NamesTheRecordOrFailsWithEdgeAndLabelIds) {
  // The first catalog keeps its names in a table indexed by id (with empty slots below 3), the
  // second, with one far-off id, in a map.
  const LabelCatalog sparse = make_catalog({{kKnows, "KNOWS"}, {4000000, "FAR"}});
  // These two checks hold the test to its purpose. Should the choice between table and map change,
  // they fail instead of letting the loop below run twice over the same representation.
  ASSERT_TRUE(catalog().edge_ids_to_names.is_dense());
  ASSERT_FALSE(sparse.edge_ids_to_names.is_dense());
  for (const LabelCatalog* c : {&catalog(), &sparse}) {
    EdgeRecord record;
    record.id = 7;
    record.label_id = kKnows;
    // The target node is set just to show that the record is carried into the result along with
    // the name.
    record.to = 2;
    const NamedEdgeRecord named = edge_label_name_of(record, *c);
    EXPECT_EQ(named.label, "KNOWS");
    EXPECT_EQ(named.record.id, 7u);
    EXPECT_EQ(named.record.to, 2u);

    // Id 9 lies above the highest id of the dense table, 0 and 2 fall on its empty slots, and none
    // of them is a key of the sparse map. All must give the same error, not an empty name.
    for (const uint32_t missing : {9u, 0u, 2u}) {
      record.label_id = missing;
      EXPECT_EQ(invalid_operation_of([&] { edge_label_name_of(record, *c); }),
                "edge record 7 references missing edge-label label_id " + std::to_string(missing));
    }
  }
  EdgeRecord far;
  far.label_id = 4000000;
  EXPECT_EQ(edge_label_name_of(far, sparse).label, "FAR");
}

// --- Warning lists ---

TEST(PlanWarnings, ListsHoldEachCodeOnceInFirstAppearanceOrder) {
  std::vector<W> warnings;
  // Trace: the first call stores UnknownEdgeLabel, the list adds MissingReadyIndex and drops the
  // repeat, and the last call adds nothing, which leaves two codes.
  add_plan_warning(warnings, W::UnknownEdgeLabel);
  add_plan_warnings(warnings, std::vector<W>{W::MissingReadyIndex, W::UnknownEdgeLabel});
  add_plan_warning(warnings, W::MissingReadyIndex);
  EXPECT_EQ(warnings, (std::vector<W>{W::UnknownEdgeLabel, W::MissingReadyIndex}));
  // A warning has two spellings: the text is in snake case, the name is that of the enumerator.
  EXPECT_EQ(plan_warning_text(W::UnknownNodeLabel), "unknown_node_label");
  EXPECT_EQ(plan_warning_name(W::FullScanRequiresOptIn), "FullScanRequiresOptIn");
}

}  // namespace
}  // namespace quarvelle
