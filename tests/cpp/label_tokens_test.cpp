// Label tokens: the manifest's token table checks, the engine's registry and its catalog
// snapshot, the manifest fills, and the per-request allocation plans.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_error.h"
#include "manifest/label_registry.h"
#include "engine/label_token_plan.h"
#include "manifest/label_tokens.h"
#include "test_support.h"
#include "manifest/manifest_state.h"

namespace quarvelle {
namespace {

// The error `f` throws, or nothing.
template <typename F>
std::optional<EngineError> error_of(F&& f) {
  // Other exception types are not caught here, so they leave the helper and fail the calling test
  // instead of being read as a refusal.
  try {
    f();
  } catch (const EngineError& e) {
    // Returned by value, so the caller can still inspect kind and message after the handler has
    // ended.
    return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Token tables of a manifest

struct TableCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of characters gtest accepts in a name.
  std::string name;
  // Passed through to the check, which puts it at the front of its messages; a case's expected
  // text must start with the same words.
  std::string kind;
  LabelTokenTable table;
  // Has to be strictly above the largest id in the table, with an empty table counting as a
  // maximum of 0. For {Person: 2}, 2 is refused and 3 accepted.
  uint32_t next_id;
  std::optional<std::string> message;  // ManifestError message, or accepted
};

class LabelTokenTableCheck : public testing::TestWithParam<TableCase> {};

// Runs one row of the table below. The built tables are thrown away, as the row is decided by
// whether the call throws and with which exact text.
TEST_P(LabelTokenTableCheck, RefusesWithItsMessage) {
  const TableCase& c = GetParam();
  const auto e = error_of([&] { build_label_token_tables(c.kind, c.table, c.next_id); });
  if (!c.message) {
    EXPECT_FALSE(e.has_value()) << e->display();
    // An accepted row ends here; the assertions below need an error to look at.
    return;
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), EngineErrorKind::ManifestError);
  EXPECT_EQ(e->message(), *c.message);
}

// The refusals depend on order. Tokens are visited by name, so the id conflict names 'Company'
// before 'Person' although the row lists them the other way round. LargestId uses 4294967294
// because its successor 4294967295 is the last uint32_t value, so no larger id could have a next
// id above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTokenTableCheck,
    testing::Values(
        TableCase{"EmptyWithNextZero",
                  "node label",
                  {},
                  0,
                  "node label next token id 0 must be greater than max assigned id 0"},
        TableCase{"EmptyWithNextOne", "node label", {}, 1, std::nullopt},
        TableCase{"NextEqualsMax",
                  "node label",
                  {{"Person", 2}},
                  2,
                  "node label next token id 2 must be greater than max assigned id 2"},
        TableCase{"NextAboveMax", "node label", {{"Person", 2}}, 3, std::nullopt},
        TableCase{
            "IdOnTwoNames",
            "edge label",
            {{"Person", 5}, {"Company", 5}},
            6,
            "edge label token conflict: label_id 5 is assigned to both 'Company' and 'Person'"},
        TableCase{"ReservedId",
                  "node label",
                  {{"Person", 0}},
                  1,
                  "node label token 'Person' uses reserved label_id 0"},
        // The name is checked before its id.
        TableCase{"TrailingSpaceBeforeId",
                  "node label",
                  {{"Person ", 0}},
                  1,
                  "node label token name 'Person ' is invalid: invalid operation: label token name "
                  "must not contain leading or trailing whitespace"},
        TableCase{"EmptyName",
                  "edge label",
                  {{"", 1}},
                  2,
                  "edge label token name '' is invalid: invalid operation: label token name must "
                  "not be empty"},
        // The first failing token in name order wins.
        TableCase{"FirstInNameOrder",
                  "node label",
                  {{"b", 0}, {"a\x01", 1}},
                  2,
                  "node label token name 'a\x01' is invalid: invalid operation: label token name "
                  "must not contain ASCII control characters or NUL"},
        TableCase{"LargestId", "node label", {{"x", 4294967294u}}, 4294967295u, std::nullopt}),
    [](const testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Registry

TEST(LabelRegistry, RegistersBothDirectionsAndRaisesTheNextId) {
  // Each registration moves the next id to at least id + 1, so Person at 3 gives 4. The two spaces
  // keep separate counters and name maps, which is why the edge label can reuse the name Person
  // and get its own next id of 10.
  LabelTokenRegistry r;
  register_node_label_token(r, "Person", 3, false, 0);
  register_node_label_token(r, "Person", 3, false, 0);  // the same pair again changes nothing
  EXPECT_EQ(r.node_labels.names_to_ids, (absl::btree_map<std::string, uint32_t>{{"Person", 3}}));
  EXPECT_EQ(r.node_labels.ids_to_names, (absl::btree_map<uint32_t, std::string>{{3, "Person"}}));
  EXPECT_EQ(r.node_labels.next_id, 4u);
  // Id 1 would suggest a next id of 2, but 4 is already higher. Lowering it would hand out id 3
  // again, which Person holds.
  register_node_label_token(r, "Low", 1, false, 0);
  EXPECT_EQ(r.node_labels.next_id, 4u);  // never lowered
  // Adding one to the largest uint32_t would wrap to the reserved id 0, so the counter stays at
  // the maximum.
  register_node_label_token(r, "Top", 4294967295u, false, 0);
  EXPECT_EQ(r.node_labels.next_id, 4294967295u);  // saturates
  // The calls so far passed false for the log flag, so their generation argument was not recorded.
  EXPECT_TRUE(r.node_labels.first_generation.empty());
  // The spaces are separate.
  register_edge_label_token(r, "Person", 9, false, 0);
  EXPECT_EQ(r.edge_labels.next_id, 10u);
}

// A refused registration must leave both maps, the next id and the recorded generation as they
// were. A name or id that clashes with an existing pair is CorruptWal, while an invalid name or
// the reserved id 0 is InvalidOperation.
TEST(LabelRegistry, ConflictsAreCorruptWalAndChangeNothing) {
  struct Case {
    // Chooses the space that receives the conflicting call and is then checked for changes.
    bool edge;
    std::string name;
    uint32_t id;
    EngineErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {false, "Person", 4, EngineErrorKind::CorruptWal,
       "node label token conflict: label 'Person' is assigned to both label_id 3 and 4"},
      {false, "Company", 3, EngineErrorKind::CorruptWal,
       "node label token conflict: label_id 3 is assigned to both 'Person' and 'Company'"},
      {true, "rated", 4, EngineErrorKind::CorruptWal,
       "edge-label token conflict: edge label 'rated' is assigned to both label_id 3 and 4"},
      {true, "liked", 3, EngineErrorKind::CorruptWal,
       "edge-label token conflict: label_id 3 is assigned to both 'rated' and 'liked'"},
      {false, "Zero", 0, EngineErrorKind::InvalidOperation, "node label token ID 0 is reserved"},
      {true, "Zero", 0, EngineErrorKind::InvalidOperation, "edge-label token ID 0 is reserved"},
      // The name is validated before the id.
      {true, "", 0, EngineErrorKind::InvalidOperation, "label token name must not be empty"},
  };
  for (const Case& c : cases) {
    // A new registry per case, so no case can be influenced by what an earlier one registered.
    LabelTokenRegistry r;
    // Seeded with generation 2 while the failing call below passes 1. Since the lowest generation
    // wins, a call that recorded its generation before finding the conflict would show up as 1 in
    // the last check.
    register_node_label_token(r, "Person", 3, true, 2);
    register_edge_label_token(r, "rated", 3, true, 2);
    const auto e = error_of([&] {
      if (c.edge) {
        register_edge_label_token(r, c.name, c.id, true, 1);
      } else {
        register_node_label_token(r, c.name, c.id, true, 1);
      }
    });
    ASSERT_TRUE(e.has_value()) << c.message;
    EXPECT_EQ(e->kind(), c.kind) << c.message;
    EXPECT_EQ(e->message(), c.message);
    const LabelTokenSpace& space = c.edge ? r.edge_labels : r.node_labels;
    EXPECT_EQ(space.names_to_ids.size(), 1u) << c.message;
    EXPECT_EQ(space.ids_to_names.size(), 1u) << c.message;
    // Still 3 + 1. The cases that offer id 4 would have raised it to 5 had the counter moved
    // before the refusal.
    EXPECT_EQ(space.next_id, 4u) << c.message;
    EXPECT_EQ(space.first_generation.begin()->second, 2u) << c.message;
  }
}

// Registering a known pair again can still lower its first generation, whichever order the calls
// come in: 9 then 5 and 5 then 9 both end at 5.
TEST(LabelRegistry, RecordsTheLowestFirstGeneration) {
  LabelTokenRegistry r;
  register_node_label_token(r, "A", 1, true, 9);
  register_node_label_token(r, "A", 1, true, 5);
  EXPECT_EQ(r.node_labels.first_generation.at("A"), 5u);
  register_node_label_token(r, "B", 2, true, 5);
  register_node_label_token(r, "B", 2, true, 9);
  // Generation 1 is lower than the stored 5, so this would change the result if the log flag were
  // ignored.
  register_node_label_token(r, "B", 2, false, 1);  // not from the log: no effect
  EXPECT_EQ(r.node_labels.first_generation.at("B"), 5u);
  // A token first registered outside the log gains a generation when the log ensures it.
  register_edge_label_token(r, "e", 1, false, 0);
  EXPECT_FALSE(r.edge_labels.first_generation.contains("e"));
  register_edge_label_token(r, "e", 1, true, 7);
  EXPECT_EQ(r.edge_labels.first_generation.at("e"), 7u);
}

// An id table is dense while its largest id stays below 8 * count + 64, and hashed otherwise. With
// two ids the bound is 80, so 79 is dense and 80 is hashed. Lookups must give the same answers in
// either shape.
TEST(LabelCatalog, IdTablesAreDenseOrHashedByTheirShape) {
  struct Case {
    std::vector<uint32_t> ids;
    bool dense;
    // The expected size depends on the shape: a dense table has a slot for every id from 0 to the
    // largest, so ids 1 and 79 give 80, while a hashed table counts its entries, so ids 1 and 200
    // give 2. No ids give an empty dense table.
    size_t size;
  };
  std::vector<uint32_t> one_to_ten;
  for (uint32_t i = 1; i <= 10; ++i) one_to_ten.push_back(i);
  const Case cases[] = {
      {{}, true, 0},         {one_to_ten, true, 11},
      {{1000000}, false, 1}, {{999999, 1}, false, 2},  // within the id limit, but too sparse
      {{1, 200}, false, 2},                            // 200 >= 8 * 2 + 64
      {{1, 79}, true, 80},                             // 79 < 8 * 2 + 64
      {{1, 80}, false, 2},
  };
  for (const Case& c : cases) {
    LabelTokenRegistry r;
    for (uint32_t id : c.ids) register_node_label_token(r, "n" + std::to_string(id), id, false, 0);
    const auto catalog = build_label_catalog(r);
    const LabelIdTable& table = catalog->node_ids_to_names;
    EXPECT_EQ(table.is_dense(), c.dense) << c.ids.size();
    EXPECT_EQ(table.size(), c.size) << c.ids.size();
    for (uint32_t id : c.ids) {
      const SharedLabelName name = label_name_for_id(table, id);
      ASSERT_NE(name, nullptr) << id;
      EXPECT_EQ(*name, "n" + std::to_string(id));
      EXPECT_EQ(resolve_node_label_id(*catalog, *name), id);
      // The names were registered as node labels, so the edge side of the same catalog must not
      // know them.
      EXPECT_EQ(resolve_edge_label_id(*catalog, *name), std::nullopt);
    }
    // These ids probe different misses: the reserved 0, a gap inside a dense table (2 when the ids
    // are 1 and 79), and values beyond the end, up to the uint32_t maximum. A dense lookup has to
    // check its bounds and its empty slots.
    for (uint32_t absent : {0u, 2u, 500u, 1000001u, 4294967295u}) {
      // Id 2 is a real label in the one-to-ten case and must not be expected to miss there.
      if (std::find(c.ids.begin(), c.ids.end(), absent) != c.ids.end()) continue;
      EXPECT_EQ(label_name_for_id(table, absent), nullptr) << absent;
    }
  }
}

TEST(LabelCatalog, NodeLabelsForMutationNameEveryLabelInIdOrder) {
  LabelTokenRegistry r;
  register_node_label_token(r, "Person", 3, false, 0);
  register_node_label_token(r, "Admin", 9, false, 0);
  const auto catalog = build_label_catalog(r);
  NodeRecord node;
  node.id = 42;
  // Must be in ascending order, because the label set is built from it without a check.
  const uint32_t known[] = {3, 9};
  node.labels = NodeLabelSet::from_sorted_unchecked(known);
  // Person comes first because 3 is below 9; sorting by name would put Admin first.
  EXPECT_EQ(node_labels_for_mutation(node, catalog->node_ids_to_names),
            (std::vector<std::string>{"Person", "Admin"}));
  // Id 5 has no registered name. The whole call is refused, so a mutation cannot silently drop a
  // label the record carries.
  const uint32_t with_unknown[] = {3, 5};
  node.labels = NodeLabelSet::from_sorted_unchecked(with_unknown);
  EXPECT_EQ(test_support::invalid_operation_of([&] { node_labels_for_mutation(node, catalog->node_ids_to_names); }),
            "node record 42 references missing node label_id 5");
}

TEST(LabelCatalog, ResolveRefusesInvalidNamesAndAnswersUnknownAsAbsent) {
  LabelTokenRegistry r;
  register_edge_label_token(r, "rated", 2, false, 0);
  const auto catalog = build_label_catalog(r);
  EXPECT_EQ(resolve_edge_label_id(*catalog, "rated"), 2u);
  EXPECT_EQ(resolve_edge_label_id(*catalog, "Rated"), std::nullopt);
  EXPECT_EQ(resolve_node_label_id(*catalog, "rated"), std::nullopt);
  // Both resolvers share one signature, so the same check runs for each. An invalid name throws,
  // whereas a valid but unknown name gives nullopt.
  for (auto resolve : {resolve_node_label_id, resolve_edge_label_id}) {
    const auto e = error_of([&] { resolve(*catalog, ""); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(e->message(), "label token name must not be empty");
  }
  // The catalog is a snapshot: later registrations do not show in it.
  register_edge_label_token(r, "liked", 3, false, 0);
  EXPECT_EQ(resolve_edge_label_id(*catalog, "liked"), std::nullopt);
  EXPECT_EQ(label_name_for_id(catalog->edge_ids_to_names, 3), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Registry to manifest

TEST(LabelRegistryToManifest, FillStoresOnlyTokensWhoseLogIsFrozen) {
  // The registry holds one token from outside the log and three with first generations 5, 2 and 1.
  // The optional bound given to the fill decides which of the logged ones may enter the manifest.
  LabelTokenRegistry r;
  register_node_label_token(r, "a", 3, false, 0);    // already in the manifest
  register_node_label_token(r, "late", 4, true, 5);  // created in generation 5
  register_node_label_token(r, "moved", 6, true, 2);
  register_edge_label_token(r, "e", 2, true, 1);

  ManifestState m = fresh_manifest_state();
  // 'gone' is missing from the registry and must survive a fill, since the fill merges into the
  // table. 'moved' has id 5 here but 6 in the registry, which shows whether its entry was
  // overwritten.
  m.node_label_tokens = {{"a", 3}, {"gone", 1}, {"moved", 5}};
  m.next_node_label_id = 6;
  m.label_token_schema_version = 0;

  ManifestState unbounded = m;
  // With no bound given, no logged token qualifies: 'moved' keeps its old id 5 and 'e' is not
  // added. The schema version is still raised from 0 to 1.
  fill_manifest_from_registry(unbounded, r, std::nullopt);
  EXPECT_EQ(unbounded.node_label_tokens, m.node_label_tokens);
  EXPECT_EQ(unbounded.label_token_schema_version, 1u);
  EXPECT_TRUE(unbounded.edge_label_tokens.empty());
  EXPECT_EQ(unbounded.next_edge_label_id, 1u);

  ManifestState bound4 = m;
  // Bound 4 takes 'moved' (generation 2) and 'e' (generation 1) but leaves out 'late' (generation
  // 5). The next ids follow as 6 + 1 = 7 and 2 + 1 = 3.
  fill_manifest_from_registry(bound4, r, 4);
  EXPECT_EQ(bound4.node_label_tokens, (LabelTokenTable{{"a", 3}, {"gone", 1}, {"moved", 6}}));
  EXPECT_EQ(bound4.edge_label_tokens, (LabelTokenTable{{"e", 2}}));
  EXPECT_EQ(bound4.next_node_label_id, 7u);
  EXPECT_EQ(bound4.next_edge_label_id, 3u);

  ManifestState bound5 = m;
  // The bound is inclusive: generation 5 qualifies under bound 5.
  fill_manifest_from_registry(bound5, r, 5);
  EXPECT_EQ(bound5.node_label_tokens.at("late"), 4u);
}

// Id 0 is reserved, so 1 is the lowest next id a manifest may hold, even with no tokens. A higher
// value already in the manifest wins over the registry's.
TEST(LabelRegistryToManifest, FillRaisesAnEmptySpaceToOne) {
  LabelTokenRegistry r;
  ManifestState m;
  fill_manifest_from_registry(m, r, std::nullopt);
  EXPECT_EQ(m.next_node_label_id, 1u);
  EXPECT_EQ(m.next_edge_label_id, 1u);
  m.next_node_label_id = 9;  // never lowered
  fill_manifest_from_registry(m, r, std::nullopt);
  EXPECT_EQ(m.next_node_label_id, 9u);
}

// Unlike the bounded fill, this copy ignores generations and replaces the tables outright: tokens
// from generation 8 are taken without a bound, and 'stale' disappears.
TEST(LabelRegistryToManifest, CopiesReplaceTheTablesWithAllTokens) {
  LabelTokenRegistry r;
  register_node_label_token(r, "n", 2, true, 8);
  register_edge_label_token(r, "e", 5, true, 8);
  ManifestState m = fresh_manifest_state();
  m.node_label_tokens = {{"stale", 1}};
  copy_registry_tokens_to_manifest(r, m);
  EXPECT_EQ(m.node_label_tokens, (LabelTokenTable{{"n", 2}}));
  EXPECT_EQ(m.edge_label_tokens, (LabelTokenTable{{"e", 5}}));
  EXPECT_EQ(m.next_node_label_id, 3u);
  EXPECT_EQ(m.next_edge_label_id, 6u);

  ManifestState all;
  fill_manifest_label_tokens(all, r);
  EXPECT_EQ(all.label_token_schema_version, 1u);
  EXPECT_EQ(all.node_label_tokens, m.node_label_tokens);

  // Reading the manifest back restores names, ids and next ids, but not the generation 8 recorded
  // above: the rebuilt registry treats its tokens as coming from outside the log.
  const auto back = LabelTokenRegistry::from_manifest(m);
  EXPECT_EQ(back->node_labels.names_to_ids, r.node_labels.names_to_ids);
  EXPECT_EQ(back->edge_labels.ids_to_names, r.edge_labels.ids_to_names);
  EXPECT_EQ(back->edge_labels.next_id, 6u);
  EXPECT_TRUE(back->node_labels.first_generation.empty());
}

// ---------------------------------------------------------------------------------------------
// Allocation plans

TEST(LabelTokenPlan, AllocatesConsecutiveIdsOncePerName) {
  LabelTokenRegistry r;
  // Set before Known is registered; id 2 would only ask for a next id of 3, so the plan starts
  // from 5.
  r.node_labels.next_id = 5;
  register_node_label_token(r, "Known", 2, false, 0);
  // A registered name is returned as it is, without being validated again.
  r.node_labels.names_to_ids.emplace(" legacy", 3);
  LabelTokenPlan plan(r);
  // The plan remembers what it has handed out, so asking for Person again returns 5 and uses no
  // further id. Two new names move the plan's next id from 5 to 7, while known names leave it
  // alone.
  EXPECT_EQ(allocate_node_label_token(plan, "Person"), 5u);
  EXPECT_EQ(allocate_node_label_token(plan, "City"), 6u);
  EXPECT_EQ(allocate_node_label_token(plan, "Person"), 5u);
  EXPECT_EQ(allocate_node_label_token(plan, "Known"), 2u);
  EXPECT_EQ(allocate_node_label_token(plan, " legacy"), 3u);
  EXPECT_EQ(allocate_edge_label_token(plan, "Person"), 1u);  // the edge space is separate
  // New tokens are listed in the order they were first requested, not by name.
  EXPECT_EQ(plan.new_node_labels, (std::vector<LabelToken>{{"Person", 5}, {"City", 6}}));
  EXPECT_EQ(plan.new_edge_labels, (std::vector<LabelToken>{{"Person", 1}}));
  EXPECT_EQ(plan.next_node_label_id, 7u);
  // Planning never changes the registry.
  EXPECT_EQ(r.node_labels.next_id, 5u);
  EXPECT_FALSE(r.node_labels.names_to_ids.contains("Person"));
}

TEST(LabelTokenPlan, InvalidNamesAndExhaustedSpacesTakeNoId) {
  LabelTokenRegistry r;
  register_edge_label_token(r, "rated", 7, false, 0);
  // Overrides the 8 that registering id 7 produced, and does so before the plan is built, so that
  // the plan's edge space starts out exhausted.
  r.edge_labels.next_id = kExhaustedLabelId;
  LabelTokenPlan plan(r);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case node_cases[] = {
      {"", "label token name must not be empty"},
      {" Person", "label token name must not contain leading or trailing whitespace"},
      {std::string(256, 'x'), "label token name must be at most 255 UTF-8 bytes, got 256"},
  };
  for (const Case& c : node_cases) {
    const auto e = error_of([&] { allocate_node_label_token(plan, c.name); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(e->message(), c.message);
  }
  // After three refusals the plan has neither a new token nor a used id, so a request can fail on
  // a bad name without leaving a gap.
  EXPECT_TRUE(plan.new_node_labels.empty());
  EXPECT_EQ(plan.next_node_label_id, 1u);

  const auto e = error_of([&] { allocate_edge_label_token(plan, "liked"); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "edge-label token ID space exhausted");
  // Exhaustion blocks new names only; a registered name needs no fresh id and still resolves.
  EXPECT_EQ(allocate_edge_label_token(plan, "rated"), 7u);
  EXPECT_TRUE(plan.new_edge_labels.empty());

  // Changes the plan alone. The node space must then refuse as well, with its own wording.
  plan.next_node_label_id = kExhaustedLabelId;
  const auto n = error_of([&] { allocate_node_label_token(plan, "Person"); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->message(), "node label token ID space exhausted");

  // The single-edge path without a plan.
  EXPECT_EQ(ensure_edge_label_token(r, "rated"), std::make_pair(7u, false));
  const auto s = error_of([&] { ensure_edge_label_token(r, "liked"); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message(), "edge-label token ID space exhausted");
  r.edge_labels.next_id = 8;
  // The second member tells whether the id is new. The registry's next id is still 8 afterwards,
  // so this call picks an id without registering it; the caller has to do that.
  EXPECT_EQ(ensure_edge_label_token(r, "liked"), std::make_pair(8u, true));
  EXPECT_EQ(r.edge_labels.next_id, 8u);
  EXPECT_EQ(error_of([&] { ensure_edge_label_token(r, "bad\x7f"); })->message(),
            "label token name must not contain ASCII control characters or NUL");
}

// Conflicts against the manifest are ManifestError, unlike the registry's CorruptWal for the same
// kind of clash. An invalid name stays InvalidOperation.
TEST(LabelTokenPlan, RecordingInTheManifestRefusesConflicts) {
  struct Case {
    std::vector<LabelToken> nodes;
    std::optional<LabelToken> edge;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{{"Person", 9}},
       std::nullopt,
       "node label token conflict: label 'Person' already has label_id 4, not 9"},
      {{{"City", 4}},
       std::nullopt,
       "node label token conflict: label_id 4 is assigned to both 'Person' and 'City'"},
      {{},
       LabelToken{"rated", 3},
       "edge-label token conflict: edge label 'rated' already has label_id 2, not 3"},
      {{},
       LabelToken{"liked", 2},
       "edge-label token conflict: label_id 2 is assigned to both 'rated' and 'liked'"},
      {{{"Person", 4}}, LabelToken{"rated", 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    ManifestState m = fresh_manifest_state();
    // Every row meets the same two tokens, Person at 4 and rated at 2, so a row clashes either by
    // giving a held name another id or by giving a held id another name.
    m.node_label_tokens = {{"Person", 4}};
    m.next_node_label_id = 5;
    m.edge_label_tokens = {{"rated", 2}};
    m.next_edge_label_id = 3;
    const ManifestState before = m;
    const auto e = error_of([&] { record_label_tokens_in_manifest(m, c.nodes, c.edge); });
    if (!c.message) {
      EXPECT_FALSE(e.has_value());
      EXPECT_EQ(m, before);  // recording a token the manifest already holds changes nothing
      continue;
    }
    ASSERT_TRUE(e.has_value()) << *c.message;
    EXPECT_EQ(e->kind(), EngineErrorKind::ManifestError);
    EXPECT_EQ(e->message(), *c.message);
  }

  ManifestState m = fresh_manifest_state();
  // The larger id comes first on purpose: the next id must follow the maximum, 7 + 1 = 8, and not
  // the last token, which would give 4.
  const std::vector<LabelToken> nodes = {{"A", 7}, {"B", 3}};
  // The edge token sits on the exhausted value itself, and the next id stays there instead of
  // stepping past it.
  record_label_tokens_in_manifest(m, nodes, LabelToken{"top", kExhaustedLabelId});
  EXPECT_EQ(m.node_label_tokens, (LabelTokenTable{{"A", 7}, {"B", 3}}));
  EXPECT_EQ(m.next_node_label_id, 8u);
  EXPECT_EQ(m.next_edge_label_id, kExhaustedLabelId);
  const auto bad = error_of([&] {
    const std::vector<LabelToken> invalid = {{"", 9}};
    record_label_tokens_in_manifest(m, invalid, std::nullopt);
  });
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->kind(), EngineErrorKind::InvalidOperation);
}

TEST(LabelTokenPlan, RegisteringNewTokensUpdatesRegistryThenManifestCopy) {
  LabelTokenRegistry r;
  ManifestState engine_manifest = fresh_manifest_state();
  {
    // With nothing to register no lock is taken: holding the write lock here would make a
    // second lock attempt from this thread fail.
    std::unique_lock held(r.lock);
    // The lock taken above is released at the end of this block, before the registration below
    // needs it.
    EXPECT_NO_THROW(register_new_label_tokens(r, engine_manifest, {}, {}));
  }
  const std::vector<LabelToken> nodes = {{"Person", 1}, {"City", 2}};
  const std::vector<LabelToken> edges = {{"lives_in", 1}};
  register_new_label_tokens(r, engine_manifest, nodes, edges);
  EXPECT_EQ(engine_manifest.node_label_tokens, (LabelTokenTable{{"City", 2}, {"Person", 1}}));
  EXPECT_EQ(engine_manifest.edge_label_tokens, (LabelTokenTable{{"lives_in", 1}}));
  EXPECT_EQ(engine_manifest.next_node_label_id, 3u);
  // Registration through this path is not from the log, so no first generation is recorded.
  EXPECT_TRUE(r.node_labels.first_generation.empty());

  // The first failure ends the registration; earlier tokens stay, the manifest copy is untouched.
  const ManifestState before = engine_manifest;
  // Town is valid and goes in first; Person then clashes with its existing id 1. The manifest copy
  // is written only after the registry step succeeds, so Town ends up in the registry but not in
  // the manifest.
  const std::vector<LabelToken> more = {{"Town", 3}, {"Person", 9}};
  const auto e = error_of([&] { register_new_label_tokens(r, engine_manifest, more, {}); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), EngineErrorKind::CorruptWal);
  EXPECT_EQ(e->message(),
            "node label token conflict: label 'Person' is assigned to both label_id 1 and 9");
  EXPECT_TRUE(r.node_labels.names_to_ids.contains("Town"));
  EXPECT_EQ(engine_manifest, before);
  // The lock was released on the way out.
  EXPECT_TRUE(r.lock.try_lock());
  // Undoes the successful try_lock above; destroying the registry with its mutex still locked
  // would be undefined behaviour.
  r.lock.unlock();
}

}  // namespace
}  // namespace quarvelle
