// An extension method declared once. A declaration names the method, its receiver and its
// parameters in order, each with the converter that turns the bound object into the value the
// body takes; the argument slots the binder fills, the text signature Python publishes and the
// method table entry are all derived from it at compile time, so they cannot disagree. A
// declaration that breaks the binder's rules (positional-only, then positional, then keyword-only
// parameters; required positional ones before optional ones; distinct names) does not compile.
//
// The body of a method sees converted arguments only: `PyObject* body(PyObject* self, T1, T2...)`
// (a constructor gets its `PyTypeObject*` instead of `self`; a method with `**kwargs` gets the dict
// of the other keywords last). The values are handed over as rvalues, so a body takes each by
// value when it keeps it and by const reference when it only reads it. The generated entry runs it inside the guard, after the binding,
// the receiver check and the conversions, which happen in parameter order.
//
// A converter is a type with `using type = ...;` and `static type convert(const char* name,
// PyObject* value)`, where `value` is null for an optional parameter left out. A converter with
// `static constexpr const char* default_text` makes the parameter optional with that published
// default, so the default's text sits beside the code that supplies the default. A converter with
// `static constexpr bool converts_last = true` runs after every other one (in parameter order
// among themselves): a value whose own conversion errors must not hide a wrong argument bound
// beside it, such as the property value of a paged find beside its `limit`.
//
// A doc text belongs on the declaration too (`.with_doc(...)`); it becomes the method's __doc__
// after the signature. Its layout: one summary line, then "Args:" (each argument with its unit,
// default and what None means), "Returns:" and "Raises:". Every method of the module has one,
// and python/quarvelle.pyi declares it with its types (tests/python/test_stub.py holds both to
// the module).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "binding.h"

namespace quarvelle::py {

enum class ParamKind : uint8_t { PositionalOnly, Positional, KeywordOnly };

template <typename Conv>
struct Arg {
  Param param;
  ParamKind kind;
};

template <typename Conv>
constexpr const char* converter_default_text() {
  if constexpr (requires { Conv::default_text; }) {
    return Conv::default_text;
  } else {
    return nullptr;
  }
}

// A positional-or-keyword parameter.
template <typename Conv>
constexpr Arg<Conv> arg(const char* name) {
  return {{name, converter_default_text<Conv>()}, ParamKind::Positional};
}
// A parameter after the "*".
template <typename Conv>
constexpr Arg<Conv> kw(const char* name) {
  return {{name, converter_default_text<Conv>()}, ParamKind::KeywordOnly};
}
// A parameter before the "/".
template <typename Conv>
constexpr Arg<Conv> posonly(const char* name) {
  return {{name, converter_default_text<Conv>()}, ParamKind::PositionalOnly};
}

enum class Receiver : uint8_t {
  Instance,     // a method of instances: "$self", the receiver's class is checked
  Static,       // a static method of the class
  Constructor,  // the class's __new__; the class's text signature
  Function,     // a function of a module
};

namespace detail {

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace detail

template <typename... Convs>
struct MethodDecl {
  static constexpr size_t kCount = sizeof...(Convs);
  using Converters = std::tuple<Convs...>;

  ClassId owner{};
  const char* class_name = nullptr;  // null for a module function
  const char* name = nullptr;
  Receiver receiver = Receiver::Instance;
  std::array<Param, kCount> params{};
  std::array<ParamKind, kCount> kinds{};
  const char* var_keywords = nullptr;  // the name after "**", if the method takes other keywords
  const char* doc = "";

  constexpr MethodDecl with_doc(const char* text) const {
    MethodDecl copy = *this;
    copy.doc = text;
    return copy;
  }
  constexpr MethodDecl with_var_keywords(const char* parameter) const {
    MethodDecl copy = *this;
    copy.var_keywords = parameter;
    return copy;
  }

  constexpr size_t count_of(ParamKind kind) const {
    size_t n = 0;
    for (ParamKind k : kinds) n += k == kind ? 1 : 0;
    return n;
  }
  constexpr size_t positional_count() const { return kCount - count_of(ParamKind::KeywordOnly); }

  // The fewest arguments a call by position alone may give and leave out only parameters with
  // defaults (the required positional ones come first); more than positional_count() when a
  // keyword-only parameter is required, as no call by position alone can then bind.
  constexpr size_t fewest_positional_alone() const {
    size_t required = 0;
    for (size_t i = 0; i < kCount; ++i) {
      if (!params[i].required()) continue;
      if (kinds[i] == ParamKind::KeywordOnly) return kCount + 1;
      ++required;
    }
    return required;
  }

  // The binder's rules, checked where an entry is made.
  constexpr bool valid() const {
    if (name == nullptr) return false;
    for (size_t i = 1; i < kCount; ++i) {
      if (kinds[i] < kinds[i - 1]) return false;  // posonly, positional, keyword-only in order
    }
    bool optional_seen = false;
    for (size_t i = 0; i < kCount; ++i) {
      if (params[i].name == nullptr) return false;
      if (kinds[i] == ParamKind::KeywordOnly) continue;
      if (params[i].required() && optional_seen) return false;
      optional_seen = optional_seen || !params[i].required();
    }
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (detail::same_text(params[i].name, params[j].name)) return false;
      }
    }
    return true;
  }

  // The binder's view; valid for as long as the declaration is (declarations are constants).
  constexpr FunctionSignature signature() const {
    const size_t positional = positional_count();
    return FunctionSignature{class_name,
                             receiver == Receiver::Constructor ? "__new__" : name,
                             std::span<const Param>(params.data(), positional),
                             count_of(ParamKind::PositionalOnly),
                             std::span<const Param>(params.data() + positional, kCount - positional)};
  }

  // Writes the published text signature: "($self, a, /, b=None, *, c, **kwargs)".
  template <typename Sink>
  constexpr void write_text_signature(Sink& out) const {
    bool first = true;
    auto next = [&] {
      if (!first) out.put(", ");
      first = false;
    };
    out.put("(");
    if (receiver == Receiver::Instance) {
      next();
      out.put("$self");
    } else if (receiver == Receiver::Function) {
      next();
      out.put("$module");
    }
    const size_t positional = positional_count();
    const size_t positional_only = count_of(ParamKind::PositionalOnly);
    for (size_t i = 0; i < kCount; ++i) {
      if (i == positional) {
        next();
        out.put("*");
      }
      next();
      out.put(params[i].name);
      if (!params[i].required()) {
        out.put("=");
        out.put(params[i].default_text);
      }
      if (i + 1 == positional_only) {
        next();
        out.put("/");
      }
    }
    if (var_keywords != nullptr) {
      next();
      out.put("**");
      out.put(var_keywords);
    }
    out.put(")");
  }
};

template <typename... Convs>
constexpr MethodDecl<Convs...> make_decl(ClassId owner, const char* class_name, const char* name,
                                         Receiver receiver, Arg<Convs>... args) {
  MethodDecl<Convs...> decl;
  decl.owner = owner;
  decl.class_name = class_name;
  decl.name = name;
  decl.receiver = receiver;
  decl.params = {args.param...};
  decl.kinds = {args.kind...};
  return decl;
}

// A method of instances of `owner`.
template <typename... Convs>
constexpr MethodDecl<Convs...> method(ClassId owner, const char* name, Arg<Convs>... args) {
  return make_decl(owner, kClassNames[static_cast<size_t>(owner)], name, Receiver::Instance, args...);
}
template <typename... Convs>
constexpr MethodDecl<Convs...> static_method(ClassId owner, const char* name, Arg<Convs>... args) {
  return make_decl(owner, kClassNames[static_cast<size_t>(owner)], name, Receiver::Static, args...);
}
template <typename... Convs>
constexpr MethodDecl<Convs...> constructor(ClassId owner, Arg<Convs>... args) {
  const char* class_name = kClassNames[static_cast<size_t>(owner)];
  return make_decl(owner, class_name, class_name, Receiver::Constructor, args...);
}
template <typename... Convs>
constexpr MethodDecl<Convs...> function(const char* name, Arg<Convs>... args) {
  return make_decl(ClassId{}, nullptr, name, Receiver::Function, args...);
}

// Doc texts that share paragraphs: the parts joined at compile time into one constant string,
// whose data() a declaration's with_doc takes.
template <size_t... N>
constexpr std::array<char, (N + ... + 0) - sizeof...(N) + 1> join_doc(const char (&... parts)[N]) {
  std::array<char, (N + ... + 0) - sizeof...(N) + 1> out{};
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

// The text signature of a declaration as a constant string.
template <const auto& Decl>
struct TextSignature {
 private:
  struct Counter {
    size_t size = 0;
    constexpr void put(const char* text) {
      while (*text++ != '\0') ++size;
    }
  };
  static constexpr size_t length() {
    Counter counter;
    Decl.write_text_signature(counter);
    return counter.size;
  }
  struct Writer {
    std::array<char, length() + 1> chars{};
    size_t size = 0;
    constexpr void put(const char* text) {
      while (*text != '\0') chars[size++] = *text++;
    }
  };
  static constexpr std::array<char, length() + 1> build() {
    Writer writer;
    Decl.write_text_signature(writer);
    return writer.chars;
  }

 public:
  static constexpr std::array<char, length() + 1> text = build();
  static constexpr const char* c_str() { return text.data(); }
};

// ---------------------------------------------------------------------------------------------
// Entries derived from a declaration

namespace detail {

template <const auto& Decl>
using DeclType = std::remove_cvref_t<decltype(Decl)>;

template <typename Conv>
constexpr bool converts_last() {
  if constexpr (requires { Conv::converts_last; }) {
    return Conv::converts_last;
  } else {
    return false;
  }
}

// The parameter converted at each step: the others in parameter order, then those that convert
// last.
template <typename... Convs>
constexpr std::array<size_t, sizeof...(Convs)> conversion_order() {
  constexpr std::array<bool, sizeof...(Convs)> last = {converts_last<Convs>()...};
  std::array<size_t, sizeof...(Convs)> order{};
  size_t at = 0;
  for (bool pass : {false, true}) {
    for (size_t i = 0; i < last.size(); ++i) {
      if (last[i] == pass) order[at++] = i;
    }
  }
  return order;
}

// The step at which each parameter is converted (the inverse of the order).
template <typename... Convs>
constexpr std::array<size_t, sizeof...(Convs)> conversion_step() {
  constexpr std::array<size_t, sizeof...(Convs)> order = conversion_order<Convs...>();
  std::array<size_t, sizeof...(Convs)> step{};
  for (size_t k = 0; k < order.size(); ++k) step[order[k]] = k;
  return step;
}

template <typename Tuple>
struct ConversionPlan;
template <typename... Convs>
struct ConversionPlan<std::tuple<Convs...>> {
  static constexpr std::array<size_t, sizeof...(Convs)> order = conversion_order<Convs...>();
  static constexpr std::array<size_t, sizeof...(Convs)> step = conversion_step<Convs...>();
};

// Calls the body with the converted values, which `done` holds in conversion order, put back in
// parameter order.
template <const auto& Decl, auto Body, typename Head, typename Done, size_t... P>
PyObject* call_in_parameter_order(Head head, PyObject* other_keywords, Done&& done,
                                  std::index_sequence<P...>) {
  using Plan = ConversionPlan<typename DeclType<Decl>::Converters>;
  if constexpr (Decl.var_keywords != nullptr) {
    return Body(head, std::get<Plan::step[P]>(std::move(done))..., other_keywords);
  } else {
    return Body(head, std::get<Plan::step[P]>(std::move(done))...);
  }
}

// Converts the bound objects one statement each, in parameter order except for the converters
// that convert last, and calls the body with the values. Each value lives in this chain of frames
// until the body returns and reaches the body as an rvalue, so nothing is copied or moved on the
// way.
template <const auto& Decl, auto Body, size_t K = 0, typename Head, typename... Done>
PyObject* convert_and_call(Head head, PyObject* const* bound, PyObject* other_keywords,
                           Done&&... done) {
  using D = DeclType<Decl>;
  if constexpr (K == D::kCount) {
    return call_in_parameter_order<Decl, Body>(
        head, other_keywords, std::forward_as_tuple(std::forward<Done>(done)...),
        std::make_index_sequence<D::kCount>{});
  } else {
    constexpr size_t I = ConversionPlan<typename D::Converters>::order[K];
    using Conv = std::tuple_element_t<I, typename D::Converters>;
    auto&& value = Conv::convert(Decl.params[I].name, bound[I]);
    return convert_and_call<Decl, Body, K + 1>(head, bound, other_keywords,
                                               std::forward<Done>(done)..., std::move(value));
  }
}

template <const auto& Decl>
constexpr bool check_decl() {
  static_assert(Decl.valid(), "a method declaration breaks the binder's parameter rules");
  return true;
}

template <const auto& Decl>
inline constexpr FunctionSignature kSignatureOf = Decl.signature();

template <const auto& Decl, auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&] {
    std::array<PyObject*, DeclType<Decl>::kCount> bound;
    // Positional arguments alone, within what the declaration allows: nothing to match by name
    // and nothing to report, so the slots are the arguments as given, the rest absent. Any other
    // call takes the general binding, which reports its faults.
    constexpr size_t kFewest = Decl.fewest_positional_alone();
    constexpr size_t kMost = Decl.positional_count();
    const auto given = static_cast<size_t>(nargs);  // a method fast call carries no offset flag
    if (kwnames == nullptr && given >= kFewest && given <= kMost) {
      std::copy_n(args, given, bound.begin());
      std::fill(bound.begin() + static_cast<std::ptrdiff_t>(given), bound.end(), nullptr);
    } else {
      bind_fastcall(kSignatureOf<Decl>, args, nargs, kwnames, bound);
    }
    if constexpr (Decl.receiver == Receiver::Instance) check_receiver(self, Decl.owner);
    return convert_and_call<Decl, Body>(self, bound.data(), nullptr);
  });
}

template <const auto& Decl, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, Decl.owner);
    return Body(self);
  });
}

template <const auto& Decl, auto Body, typename Head>
PyObject* bind_and_call_tuple(Head head, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, DeclType<Decl>::kCount> bound;
  if constexpr (Decl.var_keywords != nullptr) {
    PyRef others = check_new(PyDict_New());
    bind_tuple_dict(kSignatureOf<Decl>, args, kwargs, bound, others.get());
    return convert_and_call<Decl, Body>(head, bound.data(), others.get());
  } else {
    bind_tuple_dict(kSignatureOf<Decl>, args, kwargs, bound);
    return convert_and_call<Decl, Body>(head, bound.data(), nullptr);
  }
}

template <const auto& Decl, auto Body>
PyObject* static_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return bind_and_call_tuple<Decl, Body>(self, args, kwargs); });
}

template <const auto& Decl, auto Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return bind_and_call_tuple<Decl, Body>(type, args, kwargs); });
}

template <typename F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// The method table entry of a method of a class (instance or static).
template <const auto& Decl, auto Body>
MethodItem method_item() {
  static_assert(detail::check_decl<Decl>());
  static_assert(Decl.receiver == Receiver::Instance || Decl.receiver == Receiver::Static);
  const char* signature = TextSignature<Decl>::c_str();
  if constexpr (Decl.receiver == Receiver::Static) {
    return MethodItem{Decl.name, detail::as_cfunction(&detail::static_entry<Decl, Body>),
                      METH_VARARGS | METH_KEYWORDS | METH_STATIC, signature, Decl.doc};
  } else if constexpr (detail::DeclType<Decl>::kCount == 0 && Decl.var_keywords == nullptr) {
    return MethodItem{Decl.name, detail::as_cfunction(&detail::noargs_entry<Decl, Body>),
                      METH_NOARGS, signature, Decl.doc};
  } else {
    static_assert(Decl.var_keywords == nullptr, "**kwargs is bound for static methods only");
    return MethodItem{Decl.name, detail::as_cfunction(&detail::fastcall_entry<Decl, Body>),
                      METH_FASTCALL | METH_KEYWORDS, signature, Decl.doc};
  }
}

// Makes the class constructible through the declared __new__, with its text signature.
template <const auto& Decl, auto Body>
void set_constructor(ClassSpec& spec) {
  static_assert(detail::check_decl<Decl>());
  static_assert(Decl.receiver == Receiver::Constructor);
  spec.constructor = &detail::constructor_entry<Decl, Body>;
  spec.text_signature = TextSignature<Decl>::c_str();
}

// The module table entry of a module function; module functions publish no text signature.
template <const auto& Decl, auto Body>
PyMethodDef function_def() {
  static_assert(detail::check_decl<Decl>());
  static_assert(Decl.receiver == Receiver::Function && Decl.var_keywords == nullptr);
  return PyMethodDef{Decl.name, detail::as_cfunction(&detail::fastcall_entry<Decl, Body>),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace quarvelle::py
