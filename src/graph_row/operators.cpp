/*
 * Computes the result of one operator from operands that are already evaluated, with Null standing
 * for "unknown" and unsupported operands ending in an error. eval_binary_operator sends each
 * operator to its family: boolean logic, equality, ordering, IN, arithmetic or string predicates.
 * Equality and ordering share exact_form, so numbers of different kinds are compared by exact
 * value and not after rounding to a double. Arithmetic screens both operands first, then goes
 * through double if a Float or a division is involved and through checked integers otherwise.
 * Nothing is kept between calls.
 */
#include "graph_row/operators.h"

#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/exact_number.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail_boolean() { fail("graph row boolean operators require boolean or null operands"); }
[[noreturn]] void fail_non_finite_comparison() {
  fail("graph row non-finite floats are not valid in comparison contexts");
}
[[noreturn]] void fail_overflow(std::string_view what) {
  fail(fmt::format("graph row integer {} overflowed", what));
}

bool is_number_kind(ExprKind k) { return k == ExprKind::Int || k == ExprKind::UInt || k == ExprKind::Float; }

// The exact form of a numeric value; nothing for other kinds; a non-finite float fails.
std::optional<NumericDecomposition> exact_form(const GraphExprValue& v) {
  switch (v.kind()) {
    case ExprKind::Int: return exact_number::from_int(v.as_int());
    case ExprKind::UInt: return exact_number::from_uint(v.as_uint());
    case ExprKind::Float: {
      const double d = v.as_float();
      if (!exact_number::is_finite(d)) fail_non_finite_comparison();
      return exact_number::from_finite_double(d);
    }
    default: return std::nullopt;
  }
}

// Compares without subtracting, which could wrap for large values. Both arguments should have the
// same type, since a signed and an unsigned one would be converted before the comparison.
int cmp_int(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Recursive core of row_values_equal. The outer pair has depth 0 and each list or map level adds
// one, so the check on entry bounds the recursion.
bool equal_at(const GraphExprValue& a, const GraphExprValue& b, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  const ExprKind ka = a.kind();
  const ExprKind kb = b.kind();
  // Fast paths for the common same-kind numbers; the general path handles mixed kinds.
  if (ka == kb) {
    switch (ka) {
      case ExprKind::Int: return a.as_int() == b.as_int();
      case ExprKind::UInt: return a.as_uint() == b.as_uint();
      case ExprKind::Float: {
        const double x = a.as_float(), y = b.as_float();
        if (!exact_number::is_finite(x) || !exact_number::is_finite(y)) fail_non_finite_comparison();
        return x == y;
      }
      default: break;
    }
  }
  // Both forms are computed before either is tested, so a non-finite float fails even when the
  // other side is, say, a string. With two numbers of different kinds, Int 1 and Float 1.0 have
  // equal forms and are equal.
  const auto ea = exact_form(a);
  const auto eb = exact_form(b);
  if (ea && eb) return *ea == *eb;
  if (ka != kb) return false;
  switch (ka) {
    case ExprKind::Null: return true;
    case ExprKind::Bool: return a.as_bool() == b.as_bool();
    case ExprKind::String: return a.as_string() == b.as_string();
    case ExprKind::Bytes: return a.as_bytes() == b.as_bytes();
    case ExprKind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      // Different lengths settle the answer before an element is visited, and the first unequal
      // pair ends the walk.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equal_at(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case ExprKind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      // Sizes are already equal, so finding each key of x in y is enough and no second pass from y
      // is needed. Key order plays no part.
      for (const auto& [k, v] : x) {
        const GraphExprValue* other = y.find(k);
        if (other == nullptr || !equal_at(v, *other, depth + 1)) return false;
      }
      return true;
    }
    // Only the id counts, so a node with loaded fields equals the same node without them.
    case ExprKind::Node: return a.as_node().id == b.as_node().id;
    case ExprKind::Edge: return a.as_edge().id == b.as_edge().id;
    case ExprKind::Path:
      return a.as_path().node_ids == b.as_path().node_ids && a.as_path().edge_ids == b.as_path().edge_ids;
    default: return false;
  }
}

// Gives -1, 0 or 1 for an ordered pair and fails for the rest. Callers answer Null operands
// beforehand, because a Null arriving here would end in the last error.
int compare_ordered(const GraphExprValue& a, const GraphExprValue& b) {
  if (auto c = compare_row_numbers(a, b)) return *c;
  const ExprKind ka = a.kind();
  const ExprKind kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case ExprKind::Bool: return cmp_int(a.as_bool(), b.as_bool());
      case ExprKind::String: {
        // compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
        const int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      case ExprKind::Bytes: {
        const auto& x = a.as_bytes();
        const auto& y = b.as_bytes();
        // Lexicographic order on unsigned bytes: the shared prefix decides first, then the length.
        // {1, 2} against {1, 2, 0} ties over two bytes and gives -1 by size. With n at 0 memcmp is
        // skipped, since an empty buffer may have a null data pointer.
        const size_t n = std::min(x.size(), y.size());
        const int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
        if (c != 0) return c < 0 ? -1 : 1;
        return cmp_int(x.size(), y.size());
      }
      default: break;
    }
  }
  // One operand of the kind is enough, so a list compared with a string reports the list message.
  // The specific messages must come before the general one.
  auto is = [&](ExprKind k) { return ka == k || kb == k; };
  if (is(ExprKind::List) || is(ExprKind::Map)) fail("graph row list and map values are not orderable");
  if (is(ExprKind::Path)) fail("graph row path values support equality but not arbitrary comparison");
  fail("graph row ordering comparison is not supported for these values");
}

// Arithmetic operands: Null gives nothing, other non-numbers and non-finite floats fail.
bool check_arith_operand(const GraphExprValue& v) {
  const ExprKind k = v.kind();
  if (k == ExprKind::Null) return false;
  if (!is_number_kind(k)) fail_numeric();
  if (k == ExprKind::Float && !exact_number::is_finite(v.as_float())) {
    fail_finite("graph row numeric expression");
  }
  return true;
}

// A double has 53 significant bits, so an integer fits when its value without trailing zero bits
// is below 2^53. 2^53 + 1 is odd and is refused; 2^53 + 2 reduces to 2^52 + 1 and fits. Zero is
// answered first because countr_zero gives 64 for it, and shifting a 64-bit value by 64 is
// undefined.
bool fits_double_exactly(uint64_t magnitude) {
  if (magnitude == 0) return true;
  return (magnitude >> std::countr_zero(magnitude)) < (uint64_t{1} << 53);
}

// Converts an operand without rounding or fails, so float arithmetic never starts from a silently
// changed integer.
double to_exact_double(const GraphExprValue& v) {
  switch (v.kind()) {
    case ExprKind::Float: return v.as_float();
    case ExprKind::Int: {
      const int64_t x = v.as_int();
      // The magnitude is formed in unsigned arithmetic because negating the smallest int64_t would
      // overflow. For that value it gives 2^63, which reduces to 1 and fits.
      const uint64_t mag = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
      if (!fits_double_exactly(mag)) {
        fail("graph row float arithmetic input cannot represent integer value exactly as float");
      }
      return static_cast<double>(x);
    }
    case ExprKind::UInt: {
      const uint64_t x = v.as_uint();
      if (!fits_double_exactly(x)) {
        fail("graph row float arithmetic input cannot represent unsigned integer value exactly as float");
      }
      return static_cast<double>(x);
    }
    default: fail_numeric();
  }
}

// Negative zero compares equal to 0.0, so it counts as zero too.
bool is_zero(const GraphExprValue& v) {
  switch (v.kind()) {
    case ExprKind::Int: return v.as_int() == 0;
    case ExprKind::UInt: return v.as_uint() == 0;
    case ExprKind::Float: return v.as_float() == 0.0;
    default: return false;
  }
}

using i128 = __int128;

// Expects Int or UInt: whatever is not Int is read as unsigned.
i128 wide(const GraphExprValue& v) {
  return v.kind() == ExprKind::Int ? static_cast<i128>(v.as_int()) : static_cast<i128>(v.as_uint());
}

// Chooses the kind of a mixed result by its range, with Int preferred. Int -1 plus UInt 5 gives
// Int 4, while Int 1 plus UInt 2^63 gives a UInt, being above the Int maximum. Below -2^63 or
// above 2^64 - 1 it fails.
GraphExprValue classify_mixed(i128 r) {
  constexpr i128 kIntMin = -(static_cast<i128>(1) << 63);
  constexpr i128 kIntMax = (static_cast<i128>(1) << 63) - 1;
  constexpr i128 kUIntMax = (static_cast<i128>(1) << 64) - 1;
  if (r >= kIntMin && r <= kIntMax) return GraphExprValue::integer(static_cast<int64_t>(r));
  if (r > kIntMax && r <= kUIntMax) return GraphExprValue::uinteger(static_cast<uint64_t>(r));
  fail_overflow("integer arithmetic");
}

// Handles Add, Sub and Mul; the default branches mean Mul, as arithmetic deals with Div before
// calling here. Two operands of one kind keep that kind, except for a negative unsigned
// difference.
GraphExprValue integer_arith(GraphRowBinaryOp op, const GraphExprValue& l, const GraphExprValue& r) {
  const ExprKind kl = l.kind();
  const ExprKind kr = r.kind();
  if (kl == ExprKind::Int && kr == ExprKind::Int) {
    int64_t out;
    const int64_t a = l.as_int(), b = r.as_int();
    switch (op) {
      case GraphRowBinaryOp::Add:
        if (__builtin_add_overflow(a, b, &out)) fail_overflow("addition");
        return GraphExprValue::integer(out);
      case GraphRowBinaryOp::Sub:
        if (__builtin_sub_overflow(a, b, &out)) fail_overflow("subtraction");
        return GraphExprValue::integer(out);
      default:
        if (__builtin_mul_overflow(a, b, &out)) fail_overflow("multiplication");
        return GraphExprValue::integer(out);
    }
  }
  if (kl == ExprKind::UInt && kr == ExprKind::UInt) {
    uint64_t out;
    const uint64_t a = l.as_uint(), b = r.as_uint();
    switch (op) {
      case GraphRowBinaryOp::Add:
        if (__builtin_add_overflow(a, b, &out)) fail_overflow("addition");
        return GraphExprValue::uinteger(out);
      case GraphRowBinaryOp::Sub: {
        if (a >= b) return GraphExprValue::uinteger(a - b);
        // A negative difference becomes an Int if its size is at most 2^63. For 3 - 5 diff is 2,
        // and 0 - 2 wraps to 2^64 - 2, which the cast turns into -2. Subtracting in unsigned form
        // also reaches -2^63, whose positive counterpart no int64_t can hold.
        const uint64_t diff = b - a;
        if (diff > (uint64_t{1} << 63)) fail_overflow("integer arithmetic");
        return GraphExprValue::integer(static_cast<int64_t>(uint64_t{0} - diff));
      }
      default:
        if (__builtin_mul_overflow(a, b, &out)) fail_overflow("multiplication");
        return GraphExprValue::uinteger(out);
    }
  }
  // One side is Int and the other UInt here. 128 bits hold any sum or difference of the two
  // exactly, so only the final range needs checking.
  const i128 a = wide(l), b = wide(r);
  switch (op) {
    case GraphRowBinaryOp::Add: return classify_mixed(a + b);
    case GraphRowBinaryOp::Sub: return classify_mixed(a - b);
    default: {
      // |a|, |b| < 2^64, so the product can exceed 128 bits only in magnitude terms we check.
      i128 out;
      if (__builtin_mul_overflow(a, b, &out)) fail_overflow("integer arithmetic");
      return classify_mixed(out);
    }
  }
}

// The left operand is screened first, and a Null there gives Null before the right one is
// examined.
GraphExprValue arithmetic(GraphRowBinaryOp op, const GraphExprValue& l, const GraphExprValue& r) {
  if (!check_arith_operand(l)) return {};
  if (!check_arith_operand(r)) return {};
  if (op == GraphRowBinaryOp::Div) {
    // Tested before the conversions, so a zero divisor is reported as such even when the dividend
    // has no exact double.
    if (is_zero(r)) fail("graph row division by zero");
    const double a = to_exact_double(l);
    const double b = to_exact_double(r);
    // Division yields a Float even for two integers: 6 / 3 gives 2.0. Finite operands can still
    // overflow, as 1e308 / 1e-10 does, hence the check on the quotient.
    const double q = a / b;
    if (!exact_number::is_finite(q)) fail_finite("graph row division result");
    return GraphExprValue::floating(q);
  }
  // One Float operand moves the whole operation to double, and an integer on the other side must
  // then convert exactly.
  if (l.kind() == ExprKind::Float || r.kind() == ExprKind::Float) {
    const double a = to_exact_double(l);
    const double b = to_exact_double(r);
    double out = op == GraphRowBinaryOp::Add ? a + b : op == GraphRowBinaryOp::Sub ? a - b : a * b;
    if (!exact_number::is_finite(out)) fail_finite("graph row arithmetic result");
    return GraphExprValue::floating(out);
  }
  return integer_arith(op, l, r);
}

GraphExprValue string_predicate(GraphRowBinaryOp op, const GraphExprValue& l, const GraphExprValue& r) {
  // Null is answered before the kinds are checked, so Null with a non-string gives Null and no
  // error.
  if (l.is_null() || r.is_null()) return {};
  if (l.kind() != ExprKind::String || r.kind() != ExprKind::String) {
    fail("graph row string predicates require string or null operands");
  }
  const std::string_view a = l.as_string();
  const std::string_view b = r.as_string();
  switch (op) {
    case GraphRowBinaryOp::StartsWith: return GraphExprValue::boolean(a.starts_with(b));
    case GraphRowBinaryOp::EndsWith: return GraphExprValue::boolean(a.ends_with(b));
    // Contains. An empty right operand matches any string here and in the other two predicates.
    default: return GraphExprValue::boolean(a.find(b) != std::string_view::npos);
  }
}

}  // namespace

std::optional<bool> boolean_operand(const GraphExprValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.kind() != ExprKind::Bool) fail_boolean();
  return value.as_bool();
}

bool row_values_equal(const GraphExprValue& a, const GraphExprValue& b) { return equal_at(a, b, 0); }

// Same-kind pairs are compared directly; mixed pairs go through exact_form. Int 2^53 + 1 against
// Float 2^53 gives 1, where a conversion to double would call them equal. A non-finite float fails
// even if the other operand is not a number.
std::optional<int> compare_row_numbers(const GraphExprValue& a, const GraphExprValue& b) {
  const ExprKind ka = a.kind();
  const ExprKind kb = b.kind();
  if (ka == kb) {
    if (ka == ExprKind::Int) return cmp_int(a.as_int(), b.as_int());
    if (ka == ExprKind::UInt) return cmp_int(a.as_uint(), b.as_uint());
    if (ka == ExprKind::Float) {
      const double x = a.as_float(), y = b.as_float();
      if (!exact_number::is_finite(x) || !exact_number::is_finite(y)) fail_non_finite_comparison();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
  }
  const auto ea = exact_form(a);
  const auto eb = exact_form(b);
  if (!ea || !eb) return std::nullopt;
  const int c = compare_decompositions(*ea, *eb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

GraphExprValue eval_unary_operator(GraphRowUnaryOp op, const GraphExprValue& operand) {
  if (op == GraphRowUnaryOp::Not) {
    const auto b = boolean_operand(operand);
    if (!b) return {};
    return GraphExprValue::boolean(!*b);
  }
  // The remaining case is negation. An unsigned operand gives an Int, so its magnitude may be at
  // most 2^63, which becomes the smallest int64_t.
  switch (operand.kind()) {
    case ExprKind::Null: return {};
    case ExprKind::Int: {
      const int64_t x = operand.as_int();
      // The smallest int64_t has no positive counterpart, and negating it would be signed
      // overflow.
      if (x == std::numeric_limits<int64_t>::min()) fail_overflow("negation");
      return GraphExprValue::integer(-x);
    }
    case ExprKind::UInt: {
      const uint64_t x = operand.as_uint();
      if (x > (uint64_t{1} << 63)) fail_overflow("negation");
      return GraphExprValue::integer(static_cast<int64_t>(uint64_t{0} - x));
    }
    case ExprKind::Float: {
      const double x = operand.as_float();
      if (!exact_number::is_finite(x)) fail_finite("graph row numeric expression");
      return GraphExprValue::floating(-x);
    }
    default: fail_numeric();
  }
}

// A match beats an unknown: 2 IN [Null, 2] is true, 3 IN [Null, 2] is Null and 3 IN [1, 2] is
// false. An empty list gives false for a non-null left operand.
GraphExprValue eval_in_operator(const GraphExprValue& left, const GraphExprValue& right) {
  if (left.is_null() || right.is_null()) return {};
  if (right.kind() != ExprKind::List) fail("graph row IN requires a list right-hand operand");
  bool saw_null = false;
  for (const auto& element : right.as_list()) {
    if (element.is_null()) {
      saw_null = true;
      continue;
    }
    // The first match returns at once, so later elements are not compared. Nulls nested inside an
    // element are compared as equal values and do not make the result unknown.
    if (row_values_equal(left, element)) return GraphExprValue::boolean(true);
  }
  return saw_null ? GraphExprValue{} : GraphExprValue::boolean(false);
}

GraphExprValue eval_binary_operator(GraphRowBinaryOp op, const GraphExprValue& left,
                                    const GraphExprValue& right) {
  switch (op) {
    case GraphRowBinaryOp::Or:
    case GraphRowBinaryOp::And: {
      // Both operands are checked before either decides the result, so true OR 5 fails.
      const auto a = boolean_operand(left);
      const auto b = boolean_operand(right);
      const bool is_or = op == GraphRowBinaryOp::Or;
      // One true settles Or and one false settles And, even beside a Null. Otherwise a Null leaves
      // the result unknown: Null OR false is Null, and so is Null AND true.
      if (is_or) {
        if ((a && *a) || (b && *b)) return GraphExprValue::boolean(true);
        if (a && b) return GraphExprValue::boolean(false);
        return {};
      }
      if ((a && !*a) || (b && !*b)) return GraphExprValue::boolean(false);
      if (a && b) return GraphExprValue::boolean(true);
      return {};
    }
    case GraphRowBinaryOp::Eq:
    case GraphRowBinaryOp::Neq: {
      // Only a Null operand itself makes the result Null; row_values_equal treats Nulls inside
      // lists and maps as equal to each other.
      if (left.is_null() || right.is_null()) return {};
      const bool eq = row_values_equal(left, right);
      return GraphExprValue::boolean(op == GraphRowBinaryOp::Eq ? eq : !eq);
    }
    case GraphRowBinaryOp::Lt:
    case GraphRowBinaryOp::Le:
    case GraphRowBinaryOp::Gt:
    case GraphRowBinaryOp::Ge: {
      if (left.is_null() || right.is_null()) return {};
      const int c = compare_ordered(left, right);
      switch (op) {
        case GraphRowBinaryOp::Lt: return GraphExprValue::boolean(c < 0);
        case GraphRowBinaryOp::Le: return GraphExprValue::boolean(c <= 0);
        case GraphRowBinaryOp::Gt: return GraphExprValue::boolean(c > 0);
        default: return GraphExprValue::boolean(c >= 0);
      }
    }
    case GraphRowBinaryOp::In: return eval_in_operator(left, right);
    case GraphRowBinaryOp::Add:
    case GraphRowBinaryOp::Sub:
    case GraphRowBinaryOp::Mul:
    case GraphRowBinaryOp::Div: return arithmetic(op, left, right);
    case GraphRowBinaryOp::StartsWith:
    case GraphRowBinaryOp::EndsWith:
    case GraphRowBinaryOp::Contains: return string_predicate(op, left, right);
  }
  return {};
}

}  // namespace quarvelle
