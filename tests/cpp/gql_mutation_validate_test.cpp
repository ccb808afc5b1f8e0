/*
 * Checks which graph mutation statements the semantic validator refuses and what it builds for
 * those it accepts. Statement text goes through the parser and then the validator, with one
 * parameter named k bound unless a test passes other parameters. Refusals are table rows grouped
 * by clause, which one parameterized test body runs through a shared helper. The plain tests below
 * the tables accept statements close to the refused ones, or read aliases, bindings, directions,
 * spans and names out of the validated result. Several rows break two rules at once, so the error
 * they expect also fixes the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/parser.h"
#include "gql_sema/mutation_validate.h"
#include "gql_sema_test_support.h"

namespace quarvelle {
namespace {

using test_support::SemaRefusal;

// Row names contain spaces, hyphens and parentheses, which gtest does not allow in a test name, so
// the support helper converts them first. The converted names must still be distinct within one
// table, because gtest aborts on duplicate parameterized names. Watch near twins such as the id()
// and ID() rows, which differ by letter case alone.
std::string CaseName(const testing::TestParamInfo<SemaRefusal>& info) {
  return test_support::sema_case_name(info.param.name);
}
using K = EngineErrorKind;
using C = GqlSemanticCode;

// Binds k and nothing else. Statements with $k therefore resolve, while the missing parameter row
// relies on $nope being absent; adding a binding for nope here would break that row.
GqlParamMap params_k() { return {{"k", PropValue::string("a")}}; }

// A statement must get through the parser before the validator sees it, so text meant to test a
// semantic rule has to be grammatically valid. The helper returns the whole validated statement by
// value, so a test can inspect it, and lets exceptions pass through to the caller.
ValidatedMutationStatement validate(const std::string& text, const GqlParamMap& params = params_k()) {
  return validate_gql_mutation(parse_gql(text, {}), params);
}

// One byte over the 255-byte limit for label names, which is why the rows using it expect "got
// 256". It has to stay above the tables: objects at namespace scope in one source file are
// initialized in order of definition, and the tables concatenate this string while they are being
// built.
const std::string kLongName(256, 'A');

// An empty fixture that lets several tables share a single test body. A table's rows run only if
// an instantiation at the end of the tables names it, so a new table needs its own line there.
class MutationRefusal : public testing::TestWithParam<SemaRefusal> {};

// Unsupported rows have no semantic code and name the construct in the fifth field; semantic rows
// have a code and leave that field empty. A number at the end of a row matches the zero-based
// occurrence of the span text within the statement. For "CREATE (n:A:A {key: 1})" the span "A"
// with 2 means the second label, because the letter A inside CREATE is occurrence 0 and the first
// label is 1. Rewording a statement can therefore shift the number.
TEST_P(MutationRefusal, FailsWithCodeMessageAndSpan) {
  const SemaRefusal& c = GetParam();
  // Validation is wrapped in a lambda so that it runs inside the helper; called directly here, its
  // exception would leave the test body before anything could be compared. Capturing by reference
  // is fine because the call finishes before this scope ends.
  test_support::expect_refusal(c, [&] { validate(c.text, params_k()); });
}

// In the order the statement checks run: the read prefix, DELETE and RETURN placement, SET items
// and MERGE actions, MERGE, CREATE, REMOVE, mutation expressions and property values, RETURN.
// The read prefix of a mutation.
const SemaRefusal kReadPrefix[] = {
    {"comma list in prefix", "MATCH (a), (b) CREATE (c:L {key: 1})", K::GqlUnsupported, std::nullopt,
     "comma-separated mutation read-prefix pattern lists",
     "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
     "MATCH (a), (b)"},
    {"comma list after WITH", "MATCH (a) WITH a MATCH (b), (c) CREATE (d:L {key: 1})", K::GqlUnsupported,
     std::nullopt, "comma-separated mutation read-prefix pattern lists",
     "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
     "MATCH (b), (c)"},
    {"prefix analysis error", "MATCH (a) WITH a.x AS x MATCH (x) CREATE (d:L {key: 1})", K::GqlSemantic,
     C::DuplicateAlias, "", "alias 'x' is already bound as Scalar", "x", 2},
};

// DELETE targets, what DETACH DELETE takes with it, and RETURN after DELETE.
const SemaRefusal kDelete[] = {
    {"DELETE of a node", "MATCH (n:L) DELETE n", K::GqlSemantic, C::InvalidReturnExpression, "",
     "DELETE of node aliases requires DETACH DELETE", "n", 1},
    {"DETACH DELETE of an edge", "MATCH ()-[r:T]->() DETACH DELETE r", K::GqlSemantic, C::InvalidReturnExpression, "",
     "DETACH DELETE accepts node aliases only", "r", 1},
    {"DELETE of a property", "MATCH (n:L) DETACH DELETE n.x", K::GqlSemantic, C::InvalidReturnExpression, "",
     "DELETE targets must be bound node or edge aliases", "n.x"},
    {"DELETE of a path", "MATCH p = (a)-->(b) DETACH DELETE p", K::GqlSemantic, C::InvalidReturnExpression, "",
     "path aliases cannot be deleted", "p", 1},
    {"DELETE of a scalar", "MATCH (a) WITH a.x AS v DETACH DELETE v", K::GqlSemantic, C::InvalidReturnExpression, "",
     "scalar aliases cannot be deleted", "v", 1},
    {"DELETE of an unknown name", "MATCH (n:L) DETACH DELETE zz", K::GqlSemantic, C::UnknownVariable, "",
     "unknown variable 'zz'", "zz"},
    {"RETURN after DELETE", "MATCH (n:L) DETACH DELETE n RETURN 1", K::GqlSemantic, C::InvalidReturnExpression, "",
     "RETURN after DELETE or DETACH DELETE is not supported", "RETURN 1"},
    {"clauses before the RETURN rule", "MATCH (n:L) DETACH DELETE n SET n.x = 1 RETURN 1", K::GqlSemantic,
     C::InvalidReturnExpression, "", "mutation target alias 'n' was deleted earlier in this statement", "n", 2},
    {"DETACH DELETE takes read relationships", "MATCH (a)-[r:T]->(b) DETACH DELETE a SET r.w = 1", K::GqlSemantic,
     C::InvalidReturnExpression, "", "mutation target alias 'r' was deleted earlier in this statement", "r", 1},
    {"DETACH DELETE takes merged relationships", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) DETACH DELETE a SET r.w = 1",
     K::GqlSemantic, C::InvalidReturnExpression, "", "mutation target alias 'r' was deleted earlier in this statement",
     "r", 1},
    {"DETACH DELETE takes created relationships", "MATCH (a:L) CREATE (a)-[r:R]->(b:L {key: 1}) DETACH DELETE a SET r.w = 1",
     K::GqlSemantic, C::InvalidReturnExpression, "", "mutation target alias 'r' was deleted earlier in this statement",
     "r", 1},
    {"DETACH DELETE takes a self-loop", "CREATE (a:L {key: 1})-[r:R]->(a) DETACH DELETE a SET r.w = 1", K::GqlSemantic,
     C::InvalidReturnExpression, "", "mutation target alias 'r' was deleted earlier in this statement", "r", 1},
};

// SET items and MERGE actions.
const SemaRefusal kSetItems[] = {
    {"SET reserved node key", "MATCH (n:L) SET n.id = 1", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "SET target 'node.id' is reserved metadata", "id"},
    {"SET reserved edge key", "MATCH ()-[r:T]->() SET r.label = 'x'", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "SET target 'edge.label' is reserved metadata", "label"},
    {"SET label on an edge", "MATCH ()-[r:T]->() SET r:Extra", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "SET node labels require a node alias", "r", 1},
    {"SET on a path", "MATCH p = (a)-->(b) SET p.x = 1", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "path aliases cannot be mutation targets", "p", 1},
    {"SET on a scalar", "MATCH (a) WITH a.x AS v SET v.y = 1", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "scalar aliases cannot be mutation targets", "v", 1},
    {"SET on an unknown alias", "MATCH (a) SET m.x = 1", K::GqlSemantic, C::UnknownVariable, "",
     "unknown mutation target alias 'm'", "m"},
    {"SET label name rule", "MATCH (n:L) SET n:" + kLongName, K::GqlSemantic, C::DynamicLabelNotSupported, "",
     "label token name must be at most 255 UTF-8 bytes, got 256", kLongName},
    {"SET second item fails", "MATCH (n:L) MATCH (m:L) DETACH DELETE m SET n.x = 1, m.y = 2", K::GqlSemantic,
     C::InvalidReturnExpression, "", "mutation target alias 'm' was deleted earlier in this statement", "m", 2},
    {"MERGE action reads id()", "MERGE (n:L {key: 'a'}) ON CREATE SET n.created = id(n)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "MERGE action expression cannot read commit-assigned id() from alias 'n' before commit",
     "id"},
    {"MERGE action reads ID()", "MERGE (n:L {key: 'a'}) ON MATCH SET n.x = ID(n)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "MERGE action expression cannot read commit-assigned id() from alias 'n' before commit",
     "ID"},
    {"MERGE action reads created_at", "MERGE (n:L {key: 'a'}) ON CREATE SET n.seen = n.created_at", K::GqlSemantic,
     C::InvalidPropertyAccess, "", "MERGE action expression cannot read commit-assigned metadata 'n.created_at' before commit",
     "created_at"},
    {"MERGE action reads from", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) ON CREATE SET r.since = r.from",
     K::GqlSemantic, C::InvalidPropertyAccess, "",
     "MERGE action expression cannot read commit-assigned metadata 'r.from' before commit", "from"},
    {"plain SET reads a merged alias", "MERGE (n:L {key: 'a'}) SET n.x = n.y", K::GqlSemantic,
     C::InvalidReturnExpression, "",
     "created or merged alias 'n' cannot be used as a mutation expression source before commit", "n", 2},
};

// MERGE of keyed nodes and single-hop relationships.
const SemaRefusal kMerge[] = {
    {"MERGE non-key identity", "MERGE (n:L {id: 1})", K::GqlUnsupported, std::nullopt,
     "node MERGE non-key identity property", "MERGE node identity property must be named key", "id"},
    {"MERGE key is case-sensitive", "MERGE (n:L {Key: 1})", K::GqlUnsupported, std::nullopt,
     "node MERGE non-key identity property", "MERGE node identity property must be named key", "Key"},
    {"MERGE unkeyed", "MERGE (n:L)", K::GqlUnsupported, std::nullopt, "unkeyed node MERGE",
     "MERGE node patterns require exactly one identity property named key", "(n:L)"},
    {"MERGE unlabeled", "MERGE (n {key: 1})", K::GqlUnsupported, std::nullopt, "unlabeled node MERGE",
     "MERGE node patterns require exactly one static label", "(n {key: 1})"},
    {"MERGE multi-label", "MERGE (n:L:M {key: 1})", K::GqlUnsupported, std::nullopt, "multi-label node MERGE",
     "MERGE node patterns require exactly one static label", "(n:L:M {key: 1})"},
    {"MERGE node without alias", "MERGE (:L {key: 1})", K::GqlSemantic, C::UnknownVariable, "",
     "MERGE node pattern requires an alias", "(:L {key: 1})"},
    {"MERGE identity map", "MERGE (n:L {key: 1, x: 2})", K::GqlUnsupported, std::nullopt,
     "node MERGE property-map identity", "MERGE node identity supports only {key: expr}", "{key: 1, x: 2}"},
    {"MERGE key reads its own alias", "MERGE (n:L {key: n.x})", K::GqlSemantic, C::UnknownVariable, "",
     "unknown variable 'n'", "n", 1},
    {"MERGE node alias bound", "MATCH (a:L) MERGE (a:L {key: 1})", K::GqlSemantic, C::DuplicateAlias, "",
     "MERGE node alias 'a' is already bound", "a", 1},
    {"MERGE label name rule", "MERGE (n:" + kLongName + " {key: 1})", K::GqlSemantic, C::DynamicLabelNotSupported, "",
     "label token name must be at most 255 UTF-8 bytes, got 256", kLongName},
    {"MERGE reserved alias", "MERGE (__gql_n:L {key: 1})", K::GqlSemantic, C::DuplicateAlias, "",
     "'__gql_n' is reserved for internal GQL projection", "__gql_n"},
    {"MERGE path assignment", "MATCH (a) MATCH (b) MERGE p = (a)-[r:T]->(b)", K::GqlUnsupported, std::nullopt,
     "MERGE path assignment", "MERGE path assignment is not supported", "p"},
    {"MERGE two hops", "MATCH (a) MATCH (b) MATCH (c) MERGE (a)-[r:T]->(b)-[s:T]->(c)", K::GqlUnsupported,
     std::nullopt, "general pattern MERGE",
     "MERGE supports only keyed node patterns and single-hop relationship patterns", "(a)-[r:T]->(b)-[s:T]->(c)"},
    {"MERGE undirected", "MATCH (a) MATCH (b) MERGE (a)-[r:T*1..2]-(b)", K::GqlUnsupported, std::nullopt,
     "undirected relationship MERGE", "MERGE relationship patterns must be directed", "-[r:T*1..2]-"},
    {"MERGE variable length", "MATCH (a) MATCH (b) MERGE (a)-[r:T*1..2]->(b)", K::GqlUnsupported, std::nullopt,
     "variable-length MERGE", "variable-length relationship patterns are not supported in MERGE", "-[r:T*1..2]->"},
    {"MERGE relationship properties", "MATCH (a) MATCH (b) MERGE (a)-[r:T {w: 1}]->(b)", K::GqlUnsupported,
     std::nullopt, "relationship MERGE properties",
     "MERGE relationship patterns do not support identity properties; use ON CREATE SET", "-[r:T {w: 1}]->"},
    {"MERGE type count before alias", "MATCH (a) MATCH (b) MERGE (a)-[]->(b)", K::GqlSemantic,
     C::DynamicRelationshipTypeNotSupported, "",
     "MERGE relationship patterns require exactly one static relationship label", "-[]->"},
    {"MERGE type name rule", "MATCH (a) MATCH (b) MERGE (a)-[r:" + kLongName + "]->(b)", K::GqlSemantic,
     C::DynamicRelationshipTypeNotSupported, "", "label token name must be at most 255 UTF-8 bytes, got 256",
     kLongName},
    {"MERGE relationship without alias", "MATCH (a) MATCH (b) MERGE (a)-[:T]->(b)", K::GqlSemantic,
     C::UnknownVariable, "", "MERGE relationship pattern requires an alias", "-[:T]->"},
    {"MERGE relationship alias bound", "MATCH (a) MATCH (b) MERGE (a)-[a:T]->(b)", K::GqlSemantic, C::DuplicateAlias,
     "", "MERGE relationship alias 'a' is already bound", "a", 2},
    {"MERGE endpoint with label", "MATCH (a) MATCH (b) MERGE (a:L)-[r:T]->(b)", K::GqlUnsupported, std::nullopt,
     "relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bare bound node aliases", "(a:L)"},
    {"MERGE endpoint without alias", "MATCH (a) MATCH (b) MERGE ()-[r:T]->(b)", K::GqlUnsupported, std::nullopt,
     "relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bound node aliases", "()"},
    {"MERGE endpoint unbound", "MERGE (a)-[r:T]->(b)", K::GqlSemantic, C::UnknownVariable, "",
     "unknown MERGE relationship endpoint alias 'a'", "a"},
    {"MERGE endpoint is an edge", "MATCH (a)-[r:T]->(b) MERGE (a)-[s:T]->(r)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "MERGE relationship endpoint 'r' is bound as Edge, not a node", "r", 1},
    {"MERGE endpoint deleted", "MATCH (a:L) MATCH (b:L) DETACH DELETE a MERGE (a)-[r:T]->(b)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "MERGE relationship endpoint 'a' was deleted earlier in this statement", "a", 2},
};

// CREATE patterns.
const SemaRefusal kCreate[] = {
    {"CREATE path assignment", "CREATE p = (a:L {key: 1})", K::GqlUnsupported, std::nullopt, "CREATE path assignment",
     "CREATE path assignment is not supported", "p"},
    {"CREATE undirected", "CREATE (a:L {key: 1})-[:R*1]-(b:L {key: 2})", K::GqlUnsupported, std::nullopt,
     "undirected CREATE relationship", "CREATE relationship patterns must be directed", "-[:R*1]-"},
    {"CREATE variable length", "CREATE (a:L {key: 1})-[:R*1]->(b:L {key: 2})", K::GqlUnsupported, std::nullopt,
     "variable-length CREATE relationship", "variable-length relationship patterns are not supported in CREATE",
     "-[:R*1]->"},
    {"CREATE without type", "CREATE (a:L {key: 1})-->(b:L {key: 2})", K::GqlSemantic,
     C::DynamicRelationshipTypeNotSupported, "",
     "CREATE relationship patterns require exactly one static relationship label", "-->"},
    {"CREATE type alternatives", "CREATE (a:L {key: 1})-[:R|S]->(b:L {key: 2})", K::GqlSemantic,
     C::DynamicRelationshipTypeNotSupported, "",
     "CREATE relationship patterns require exactly one static relationship label", "-[:R|S]->"},
    {"CREATE type name rule", "CREATE (a:L {key: 1})-[:" + kLongName + "]->(b:L {key: 2})", K::GqlSemantic,
     C::DynamicRelationshipTypeNotSupported, "", "label token name must be at most 255 UTF-8 bytes, got 256",
     kLongName},
    {"CREATE reserved relationship key", "CREATE (a:L {key: 1})-[:R {weight: 1, id: 1}]->(b:L {key: 2})",
     K::GqlSemantic, C::InvalidPropertyAccess, "",
     "CREATE relationship property 'id' is reserved metadata and cannot be set here", "id"},
    {"CREATE relationship alias bound", "MATCH (a)-[r]->(b) CREATE (a)-[r:R]->(b)", K::GqlSemantic, C::DuplicateAlias,
     "", "CREATE relationship alias 'r' is already bound", "r", 1},
    {"CREATE reserved alias", "CREATE (__gql_a:L {key: 1})", K::GqlSemantic, C::DuplicateAlias, "",
     "'__gql_a' is reserved for internal GQL projection", "__gql_a"},
    {"CREATE endpoint is an edge", "MATCH (a)-[r]->(b) CREATE (r)-[:R]->(b)", K::GqlSemantic, C::DuplicateAlias, "",
     "CREATE endpoint alias 'r' is bound as Edge, not a node", "r", 1},
    {"CREATE endpoint deleted", "MATCH (a:L) MATCH (b:L) DETACH DELETE a CREATE (a)-[:R]->(b)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "CREATE endpoint alias 'a' was deleted earlier in this statement", "a", 2},
    {"CREATE node twice", "CREATE (a:L {key: 1}), (a:L {key: 2})", K::GqlSemantic, C::DuplicateAlias, "",
     "created node alias 'a' is already bound", "a", 1},
    {"CREATE bound endpoint with label", "MATCH (a:L) CREATE (a:Extra)-[:R]->(b:L {key: 1})", K::GqlSemantic,
     C::InvalidReturnExpression, "", "bound CREATE endpoint 'a' must be bare; use SET for labels or properties",
     "(a:Extra)"},
    {"CREATE lone bound node", "MATCH (a:L) CREATE (a)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "existing CREATE endpoint 'a' must be incident to a relationship", "(a)"},
    {"CREATE reuse in another pattern", "CREATE (a:L {key: 1}), (b:L {key: 2})-[:R]->(a)", K::GqlSemantic,
     C::DuplicateAlias, "", "created node alias 'a' cannot be reused outside its CREATE pattern chain", "a", 1},
    {"CREATE reuse in a later clause", "CREATE (a:L {key: 1}) CREATE (a)-[:R]->(b:L {key: 2})", K::GqlSemantic,
     C::DuplicateAlias, "", "created node alias 'a' cannot be reused outside its CREATE pattern chain", "a", 1},
    {"CREATE without label", "CREATE (n {key: 1})", K::GqlSemantic, C::InvalidReturnExpression, "",
     "CREATE node patterns require at least one static label", "(n {key: 1})"},
    {"CREATE eleven labels", "CREATE (n:A:B:C:D:E:F:G:H:I:J:K {key: 1})", K::GqlSemantic, C::InvalidReturnExpression,
     "", "CREATE node patterns may contain at most 10 labels", "(n:A:B:C:D:E:F:G:H:I:J:K {key: 1})"},
    {"CREATE label name rule", "CREATE (n:" + kLongName + " {key: 1})", K::GqlSemantic, C::DynamicLabelNotSupported,
     "", "label token name must be at most 255 UTF-8 bytes, got 256", kLongName},
    {"CREATE duplicate label", "CREATE (n:A:A {key: 1})", K::GqlSemantic, C::DuplicateAlias, "",
     "duplicate CREATE node label 'A'", "A", 2},
    {"CREATE without properties", "CREATE (n:L)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "CREATE node patterns require a property map containing key", "(n:L)"},
    {"CREATE reserved node key", "CREATE (n:L {key: 1, created_at: 2})", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "CREATE node property 'created_at' is reserved metadata and cannot be set here", "created_at"},
    {"CREATE without key", "CREATE (n:L {name: 1})", K::GqlSemantic, C::InvalidReturnExpression, "",
     "CREATE node property map must contain key", "{name: 1}"},
    {"CREATE segment node before its relationship", "CREATE (a:L {key: 1})-[:R]-(b {key: 2})", K::GqlSemantic,
     C::InvalidReturnExpression, "", "CREATE node patterns require at least one static label", "(b {key: 2})"},
};

// REMOVE items.
const SemaRefusal kRemove[] = {
    {"REMOVE node key", "MATCH (n:L) REMOVE n.key", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "REMOVE target 'node.key' is reserved metadata", "key"},
    {"REMOVE edge weight", "MATCH ()-[r:R]->() REMOVE r.weight", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "REMOVE target 'edge.weight' is reserved metadata", "weight"},
    {"REMOVE label of an edge", "MATCH ()-[r:R]->() REMOVE r:Label", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "REMOVE node labels require a node alias", "r", 1},
    {"REMOVE label name rule", "MATCH (n:L) REMOVE n:" + kLongName, K::GqlSemantic, C::DynamicLabelNotSupported, "",
     "label token name must be at most 255 UTF-8 bytes, got 256", kLongName},
    {"REMOVE deleted before key check", "MATCH (n:L) DETACH DELETE n REMOVE n.key", K::GqlSemantic,
     C::InvalidReturnExpression, "", "mutation target alias 'n' was deleted earlier in this statement", "n", 2},
};

// Mutation expressions and property values.
const SemaRefusal kMutationExpressions[] = {
    {"missing parameter", "CREATE (n:L {key: $nope})", K::GqlParameter, std::nullopt, "nope",
     "missing parameter '$nope'", "$nope"},
    {"created alias read before commit", "CREATE (a:L {key: 1}), (b:L {key: a.key})", K::GqlSemantic,
     C::InvalidReturnExpression, "",
     "created or merged alias 'a' cannot be used as a mutation expression source before commit", "a", 1},
    {"node as property value", "MATCH (m:L) MATCH (n:L) SET n.x = m", K::GqlSemantic, C::InvalidReturnExpression, "",
     "Node alias 'm' cannot be used as a property value", "m", 1},
    {"element function as property value", "MATCH p = (a)-->(b) MATCH (n:L) SET n.path = nodes(p)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "function 'nodes' returns graph elements and cannot be used as a property value",
     "nodes"},
    {"id of a path", "MATCH p = (a)-->(b) MATCH (n:L) SET n.x = id(p)", K::GqlSemantic, C::InvalidReturnExpression,
     "", "id() expects a node or edge alias", "p", 1},
    {"id of a literal", "MATCH (n:L) SET n.x = id(1)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'id' expects a bound alias argument", "1"},
    {"path property", "MATCH p = (a)-->(b) MATCH (n:L) SET n.x = p.size", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "unsupported path property 'size'", "size"},
    {"aggregate in SET", "MATCH (n:L) SET n.x = [CASE WHEN true THEN count(n) END]", K::GqlSemantic,
     C::InvalidReturnExpression, "", "aggregate calls are not supported in mutation expressions or mutation RETURN",
     "count"},
    {"EXISTS in SET", "MATCH (n:L) SET n.x = EXISTS { MATCH (n)-->(m) RETURN m }", K::GqlSemantic,
     C::InvalidReturnExpression, "", "EXISTS subqueries are not supported in mutation expressions or mutation RETURN",
     "EXISTS { MATCH (n)-->(m) RETURN m }"},
    {"scalar arity", "MATCH (n:L) SET n.x = substring(n.y)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'substring' expects two or three arguments", "substring"},
    {"RETURN alias not a graph argument", "MATCH (n:L) SET n.x = 1 RETURN n.x AS k ORDER BY id(k)", K::GqlSemantic,
     C::UnknownVariable, "", "unknown variable 'k'", "k", 1},
};

// The RETURN tail.
const SemaRefusal kMutationReturn[] = {
    {"RETURN derived name twice", "MATCH (n:L) SET n.x = 1 RETURN n.name, n.name", K::GqlSemantic, C::DuplicateAlias,
     "", "duplicate mutation RETURN alias 'n.name'", "n.name", 1},
    {"RETURN alias twice", "MATCH (n:L) SET n.x = 1 RETURN n.name AS a, n.age AS a", K::GqlSemantic,
     C::DuplicateAlias, "", "duplicate mutation RETURN alias 'a'", "n.age AS a"},
    {"RETURN reserved alias", "MATCH (n:L) SET n.x = 1 RETURN n.x AS __qv_k", K::GqlSemantic, C::DuplicateAlias, "",
     "'__qv_k' is reserved for internal GQL projection", "__qv_k"},
    {"RETURN aggregate", "MATCH (n:L) SET n.x = 1 RETURN count(n)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "aggregate calls are not supported in mutation expressions or mutation RETURN", "count"},
    {"RETURN unknown in second item", "MATCH (n:L) SET n.x = 1 RETURN n.x, zz", K::GqlSemantic, C::UnknownVariable,
     "", "unknown variable 'zz'", "zz"},
};


// The comma list rows expect a span over the whole MATCH clause, not just the second pattern, and
// show that the rule also holds after a WITH. In the last row x is the scalar projected by WITH,
// so using it as a node in the next MATCH collides; occurrence 2 skips the x in a.x and the one
// after AS.
INSTANTIATE_TEST_SUITE_P(ReadPrefix, MutationRefusal, testing::ValuesIn(kReadPrefix), CaseName);
// DETACH DELETE of a node also marks its relationships as deleted, whether they were read, merged
// or created, so a later SET on r fails although r was not named in the DELETE. The row with both
// SET n.x and RETURN 1 after the delete expects the SET error: clauses are checked before the rule
// against RETURN after DELETE.
INSTANTIATE_TEST_SUITE_P(Delete, MutationRefusal, testing::ValuesIn(kDelete), CaseName);
// Reserved names depend on the kind of target: id is refused on a node and label on an edge, while
// the accepted statements set weight on a node and key on an edge. A MERGE action may read its own
// alias except for commit-assigned data, whereas a plain SET after the MERGE is refused for
// reading n.y at all. The ID(n) row shows that function names match in either case and that the
// span keeps the spelling of the source.
INSTANTIATE_TEST_SUITE_P(SetItems, MutationRefusal, testing::ValuesIn(kSetItems), CaseName);
// Several rows fix precedence. "-[r:T*1..2]-" is both undirected and variable length and must
// report the missing direction; "-[]->" lacks both type and alias and must report the type. In
// "(n:L {key: n.x})" the key is resolved before n is bound, so n is an unknown variable there.
// Moving the binding ahead of the key check would change that error.
INSTANTIATE_TEST_SUITE_P(Merge, MutationRefusal, testing::ValuesIn(kMerge), CaseName);
// The eleven-label row pairs with the ten-label statement accepted below, so together they pin the
// limit. A created alias may recur inside its own pattern chain but not in another pattern or a
// later clause, and an alias bound earlier may appear only bare and next to a relationship. In the
// last row "-[:R]-" has no direction and (b {key: 2}) has no label; the label error is expected,
// so a segment's node is checked before its relationship.
INSTANTIATE_TEST_SUITE_P(Create, MutationRefusal, testing::ValuesIn(kCreate), CaseName);
// The last row breaks two rules, since n is already deleted and key is reserved, and expects the
// deletion error. The alias state is thus checked before the property name. Reservation again
// follows the target kind: weight is refused on an edge here, yet n.weight on a node is among the
// accepted statements.
INSTANTIATE_TEST_SUITE_P(Remove, MutationRefusal, testing::ValuesIn(kRemove), CaseName);
// The aggregate row hides count(n) inside a list and a CASE branch, so the check has to descend
// into nested expressions rather than look at the outermost one. Rows on bare nodes and paths have
// accepted counterparts below: m alone is refused but id(m) and labels(m) pass, and p.size is
// refused but p.node_ids passes. A RETURN alias may be used as a sort key, yet it is not a graph
// element, so id(k) reports k as unknown.
INSTANTIATE_TEST_SUITE_P(MutationExpressions, MutationRefusal, testing::ValuesIn(kMutationExpressions), CaseName);
// An item without AS takes its name from its expression, so "n.name, n.name" collides just as two
// equal explicit aliases do. The span marks the second item in both cases; with an explicit alias
// it covers the full "n.age AS a". Names starting with __qv_ are refused with the same message as
// those starting with __gql_.
INSTANTIATE_TEST_SUITE_P(MutationReturn, MutationRefusal, testing::ValuesIn(kMutationReturn), CaseName);

// These statements sit just inside the limits that the refusal tables test from the other side.
// Examples are the self-loop that reuses a within one chain, exactly ten labels, and property
// names such as n.ID, which passes because property names, unlike function names, are
// case-sensitive. Tightening a check too far shows up here even when every refusal row still
// passes.
TEST(MutationValidate, AcceptedStatements) {
  // Some entries record leniency that is easy to remove by accident: repeated keys in a property
  // map, deleting the same edge twice, ON MATCH written before ON CREATE, and "n += {id: 1}"
  // although "n.id = 1" is refused. LIMIT $k passes with k bound to the string "a", so this stage
  // does not reject a parameter there because of its value's type.
  for (const char* text : {
           "CREATE (a:L {key: 1})-[:R]->(a)",
           "CREATE (n:A:B:C:D:E:F:G:H:I:J {key: 1})",
           "CREATE (n:L {key: 1, key: 2})-[:R {w: 1, w: 2, weight: 3, valid_from: 1}]->(m:L {key: 3})",
           "MATCH ()-[r:T]->() DELETE r DELETE r",
           "MATCH (a) MERGE (a)-[r:T]->(a)",
           "MATCH (b) CREATE (a:L {key: 'x'}) MERGE (a)-[r:T]->(b)",
           "MATCH (a:L) MERGE (b:L {key: 'b'}) ON CREATE SET b.src = id(a)",
           "MERGE (n:L {key: $k}) ON MATCH SET n.count = n.count + 1 ON CREATE SET n.count = 0",
           "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) ON CREATE SET r.since = r.weight",
           "MATCH (n:L) SET n.ID = 1, n.weight = 1, n.to = 1, n += {id: 1}, n:Extra",
           "MATCH ()-[r:T]->() SET r.key = 1",
           "MATCH (n:L) REMOVE n.age, n.weight, n.ID, n:Archived",
           "MATCH ()-[r:R]->() REMOVE r.score",
           "MATCH (m:L) CREATE (n:L {key: m.key})",
           "MATCH (m:L) MATCH (n:L) SET n.tags = labels(m), n.ref = id(m), n.u = UPPER(m.name)",
           "MATCH (a) WITH a.x AS v MATCH (n:L) SET n.v = v",
           "MATCH p = (a)-->(b) MATCH (n:L) SET n.len = length(p), n.ids = p.node_ids",
           "CREATE (n:L {key: 1}) RETURN n, id(n)",
           "CREATE (n:L {key: 1}) RETURN n.name AS x, n.age ORDER BY x, n.name SKIP 1 LIMIT $k",
       }) {
    // A failure here is not fatal, so the loop goes on to the remaining statements. The streamed
    // text is needed because they all share this one assertion and the failure would not otherwise
    // say which of them it was.
    EXPECT_NO_THROW(validate(text)) << text;
  }
}

// Covers the three things CREATE settles: whether a node is new or refers to an existing binding,
// which end a relationship starts from, and what an unaliased node is called.
TEST(MutationValidate, CreateBindsAndResolvesDirection) {
  const ValidatedMutationStatement v = validate("CREATE (n:L {key: 1})");
  EXPECT_FALSE(v.read_prefix.has_value());
  EXPECT_EQ(v.alias_names, (std::vector<std::string>{"n"}));
  EXPECT_EQ(v.bindings.at("n").origin, GqlBindingOrigin::Created);
  // std::get throws if the clause holds another alternative, so fetching it also checks that the
  // first clause really became a Create.
  const auto& create = std::get<ValidatedMutationClause::Create>(v.clauses[0].value);
  // A fatal assertion, because the next line indexes the vector and would read past its end if it
  // were empty.
  ASSERT_EQ(create.patterns[0].nodes.size(), 1u);
  EXPECT_TRUE(create.patterns[0].nodes[0].creates_new);

  // The arrow points left, so the text order a, b must come out as from b to a. Here a comes from
  // the MATCH and is bare in the CREATE, which makes it a reference rather than a new node.
  const ValidatedMutationStatement m = validate("MATCH (a:L {key: 1}) CREATE (a)<-[:R]-(b:L {key: 2})");
  const auto& pattern = std::get<ValidatedMutationClause::Create>(m.clauses[0].value).patterns[0];
  EXPECT_FALSE(pattern.nodes[0].creates_new);
  // The label L belongs to the MATCH pattern and must not be copied onto the CREATE endpoint,
  // whose label list reflects just what was written there.
  EXPECT_TRUE(pattern.nodes[0].labels.empty());
  EXPECT_EQ(pattern.relationships[0].from_alias, "b");
  EXPECT_EQ(pattern.relationships[0].to_alias, "a");
  EXPECT_EQ(pattern.relationships[0].rel_type, "R");
  // Being used as an endpoint does not change where an alias came from: a stays Read even though a
  // CREATE clause mentions it.
  EXPECT_EQ(m.bindings.at("a").origin, GqlBindingOrigin::Read);

  // Hidden names of unaliased nodes count on across CREATE clauses.
  const ValidatedMutationStatement h = validate("CREATE (:L {key: 1}), (:L {key: 2}) CREATE (:L {key: 3})");
  const auto& first = std::get<ValidatedMutationClause::Create>(h.clauses[0].value).patterns;
  const auto& second = std::get<ValidatedMutationClause::Create>(h.clauses[1].value).patterns;
  // The number runs over the whole statement, not per pattern or clause. The two patterns of the
  // first clause get 0 and 1, and the second clause carries on with 2; restarting there would give
  // two different nodes the same hidden name.
  EXPECT_EQ(first[0].nodes[0].alias, "__gql_create_node_0");
  EXPECT_EQ(first[1].nodes[0].alias, "__gql_create_node_1");
  EXPECT_EQ(second[0].nodes[0].alias, "__gql_create_node_2");
  // Generated names are kept out of the visible alias list, so a statement with nothing but
  // unaliased nodes has an empty one.
  EXPECT_TRUE(h.alias_names.empty());
}

// The scope that the mutation clauses start from is whatever the read part leaves visible, in
// binding order.
TEST(MutationValidate, ReadPrefixSeedsTheScope) {
  const ValidatedMutationStatement w = validate("MATCH (a:L) WITH a.x AS x MERGE (m:L {key: x})");
  // WITH replaces the scope instead of adding to it. After "WITH a.x AS x" just x survives, and
  // MERGE then appends m, so a is missing from both the alias list and the bindings.
  EXPECT_EQ(w.alias_names, (std::vector<std::string>{"x", "m"}));
  EXPECT_EQ(w.bindings.at("x").kind, GqlAliasKind::Scalar);
  EXPECT_FALSE(w.bindings.contains("a"));

  // The first binding decides the OPTIONAL flag.
  const ValidatedMutationStatement o =
      validate("OPTIONAL MATCH (a:L) MATCH (a)-[r:T]->(b) CREATE (c:L {key: 1}) RETURN *");
  // a is first bound by OPTIONAL MATCH and then reused in a plain MATCH, which does not clear its
  // flag. b and r appear first in the plain MATCH, so they stay non-optional.
  EXPECT_TRUE(o.bindings.at("a").optional);
  EXPECT_FALSE(o.bindings.at("b").optional);
  EXPECT_FALSE(o.bindings.at("r").optional);
  const auto& star = std::get<ValidatedReturn::Star>(o.returns.value);
  // The star expands in binding order, and a relationship is bound before the node at its far end.
  // That puts r ahead of b, with the created c last.
  EXPECT_EQ(star.names, (std::vector<std::string>{"a", "r", "b", "c"}));
  // Must be fatal, since the next line dereferences the optional and doing so on an empty one is
  // undefined behaviour.
  ASSERT_TRUE(o.read_prefix.has_value());
  EXPECT_EQ(o.read_prefix->direct_matches.size(), 2u);
}

// MERGE has two kinds of target, a relationship between bound nodes and a keyed node. Each is
// fetched from the same variant, so picking the wrong kind makes std::get throw and the test fail.
TEST(MutationValidate, MergeTargets) {
  const ValidatedMutationStatement r = validate("MATCH (a) MATCH (b) MERGE (a)<-[r:T]-(b) ON MATCH SET r.w = 1");
  const auto& merge = std::get<ValidatedMutationClause::Merge>(r.clauses[0].value).merge;
  const auto& target = std::get<MergeRelationshipTarget>(merge.target);
  // As with CREATE, the left-pointing arrow swaps the ends: "(a)<-[r:T]-(b)" runs from b to a.
  EXPECT_EQ(target.from_alias, "b");
  EXPECT_EQ(target.to_alias, "a");
  EXPECT_EQ(target.rel_type, "T");
  // The action lists are separate. An ON MATCH without an ON CREATE must fill one and leave the
  // other empty, otherwise the update would be attached to the wrong outcome of the merge.
  EXPECT_TRUE(merge.on_create.empty());
  EXPECT_EQ(merge.on_match.size(), 1u);
  EXPECT_EQ(r.bindings.at("r").origin, GqlBindingOrigin::Merged);

  const ValidatedMutationStatement n = validate("MERGE (n:L {key: $k})");
  const auto& node = std::get<MergeNodeTarget>(std::get<ValidatedMutationClause::Merge>(n.clauses[0].value).merge.target);
  EXPECT_EQ(node.alias, "n");
  EXPECT_EQ(node.label, "L");
  // The key remains a parameter expression. Validation checks that $k is bound but does not
  // replace it with its value, so code using the result still has to evaluate it.
  EXPECT_TRUE(std::holds_alternative<GqlExpr::Parameter>(node.key.node));
}

// The item syntax alone does not tell a node from an edge, so each property or map item carries
// the kind looked up from its alias binding. The statement mixes n and r within one SET to show
// that the kind is resolved per item and not once per clause.
TEST(MutationValidate, ItemsCarryTargetKinds) {
  const ValidatedMutationStatement s =
      validate("MATCH (n:L)-[r:T]->(m) SET n.a = 1, r.b = 2, n += {c: 3}, n:X REMOVE r.score, n:Y");
  const auto& set = std::get<ValidatedMutationClause::Set>(s.clauses[0].value).items.items;
  // The checks below rely on position, so the items must keep their source order and the size has
  // to be right before they are indexed.
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(std::get<ValidatedSetItem::Property>(set[0].value).target_kind, GqlAliasKind::Node);
  EXPECT_EQ(std::get<ValidatedSetItem::Property>(set[1].value).target_kind, GqlAliasKind::Edge);
  EXPECT_EQ(std::get<ValidatedSetItem::MapMerge>(set[2].value).target_kind, GqlAliasKind::Node);
  EXPECT_EQ(std::get<ValidatedSetItem::Label>(set[3].value).label, "X");
  const auto& remove = std::get<ValidatedMutationClause::Remove>(s.clauses[1].value).items;
  EXPECT_EQ(std::get<ValidatedRemoveItem::Property>(remove[0].value).target_kind, GqlAliasKind::Edge);
  EXPECT_EQ(std::get<ValidatedRemoveItem::Label>(remove[1].value).label, "Y");

  const ValidatedMutationStatement d = validate("MATCH (a)-[r:T]->(b) DETACH DELETE a, b");
  const auto& del = std::get<ValidatedMutationClause::Delete>(d.clauses[0].value);
  EXPECT_TRUE(del.detach);
  // Targets stay in the order written, one entry for each, so b is at index 1. The fatal check
  // protects that access.
  ASSERT_EQ(del.targets.size(), 2u);
  EXPECT_EQ(del.targets[1].alias, "b");
}

// Result column names come from the AS alias when there is one and otherwise from the expression,
// as in "n.age" and "id(n)".
TEST(MutationValidate, ReturnNamesAndParameters) {
  const std::string text = "CREATE (n:L {key: $k, other: $k}) RETURN n.name AS x, n.age, id(n)";
  const ValidatedMutationStatement v = validate(text);
  const auto& items = std::get<ValidatedReturn::Items>(v.returns.value).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "x");
  EXPECT_EQ(items[1].name, "n.age");
  EXPECT_EQ(items[2].name, "id(n)");
  // $k appears twice in the property map but is listed once, so the list holds distinct names
  // rather than uses.
  EXPECT_EQ(v.referenced_params, (std::vector<std::string>{"k"}));
  // The recorded span is that of the first use. Here find returns offset 18, the $ after "key: ",
  // while the second $k starts at 29; the length 2 covers the $ and the name. A span overwritten
  // by later uses would fail this check.
  EXPECT_EQ(v.param_spans.at("k"), SourceSpan::locate(text, text.find("$k"), 2));
}

}  // namespace
}  // namespace quarvelle
