// Shared helpers for the binding code: module registry, cached lookups of Python objects,
// classes built at import, exceptions, console output and warnings.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <type_traits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;

namespace zarn {

// ---------------------------------------------------------------------------------------------
// Python modules of the package are thin files that call `_bind("<name>", globals())`; the
// extension then fills that namespace. Each C++ module registers its filler once.
using ModuleInitFn = void (*)(nb::dict globals);

struct ModuleRegistrar {
    ModuleRegistrar(const char *name, ModuleInitFn fn);
};

// Usage at namespace scope in one .cpp:   ZARN_MODULE(constants) { ... use `g` ... }
#define ZARN_MODULE(NAME)                                                                          \
    static void zarn_module_init_##NAME(nb::dict g);                                               \
    static ::zarn::ModuleRegistrar zarn_module_registrar_##NAME(#NAME, &zarn_module_init_##NAME);  \
    static void zarn_module_init_##NAME(nb::dict g)

// Fills `globals` for the named module; raises ImportError for an unknown name.
void bind_module(const std::string &name, nb::dict globals);

// ---------------------------------------------------------------------------------------------
// Lookups. Results are cached for the life of the interpreter (the references are kept on
// purpose: they must outlive every static destructor).
nb::handle import_module(const char *module);
nb::handle py_attr(const char *module, const char *attr);

// Common builtins and standard-library objects.
nb::handle builtin(const char *name);

// generic[args]: a typing annotation such as List[int] (`args` a tuple for several).
nb::object subscript(nb::handle generic, nb::handle args);

// ---------------------------------------------------------------------------------------------
// Classes created at import. `ns` holds the class body; methods are C++ functions made with
// `method(...)`, so they bind to instances like Python functions do.
nb::object make_class(const char *name, nb::handle bases, nb::dict ns, nb::handle module_name,
                      nb::handle metaclass = nb::handle());

template <typename Func, typename... Extra>
nb::object method(const char *name, Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::is_method(), nb::name(name), extra...);
}

template <typename Func, typename... Extra>
nb::object function(const char *name, Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
}

// Class bodies: `ns[name]` = a method, or a method marked with typing_extensions' `override` (an
// operation of the model contract); arg_none(name) is an argument that accepts None.
template <typename Func, typename... Extra>
void put_method(nb::dict &ns, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = method(name, std::forward<Func>(f), extra...);
}
template <typename Func, typename... Extra>
void put_override(nb::dict &ns, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = py_attr("typing_extensions", "override")(method(name, std::forward<Func>(f), extra...));
}
inline auto arg_none(const char *name) { return nb::arg(name).none(); }

// A method for hot paths: it binds to instances like a Python function (and like nanobind's
// methods, without a bound-method object on `obj.op(...)`), and takes its arguments through one
// vectorcall with no overload dispatcher in between. Positional arguments fill the parameters in
// order, keywords are matched by name, omitted parameters take their defaults; `body` receives
// self and one handle per parameter, in parameter order. Wrong calls raise TypeError as a Python
// function's would. `module` and `qualname` only label the method (and let inspect.signature
// resolve enumeration defaults); `qualname` defaults to the name. `doc` is its `__doc__` exactly
// (None when null). Annotations, of parameters and of the result (`returns`), show in
// `__annotations__` and inspect.signature as a Python function's do; a null object leaves one
// unannotated (an annotation of None is Py_None). One parameter may be `star` (`*name`): it gets
// the positional arguments past the parameters before it, as a tuple, and the parameters after it
// are keyword-only. The last parameter may be `kwstar` (`**name`): it gets the keywords that name
// no other parameter, as a dict.
struct FastParam {
    const char *name;
    nb::object def;         // a null object: the parameter is required
    nb::object annotation;  // a null object: not annotated
    bool star = false;
    bool kwstar = false;
};
using FastThunk = nb::object (*)(const void *ctx, nb::handle self, const nb::handle *args);
nb::object fast_method_raw(const char *name, const std::vector<FastParam> &params, FastThunk thunk, void *ctx,
                           void (*free_ctx)(void *), const char *module, const char *qualname,
                           const char *doc = nullptr, nb::handle returns = nb::handle());

template <typename Body>
nb::object fast_method(const char *name, const std::vector<FastParam> &params, Body &&body,
                       const char *module = nullptr, const char *qualname = nullptr, const char *doc = nullptr,
                       nb::handle returns = nb::handle()) {
    using Fn = std::decay_t<Body>;
    return fast_method_raw(
        name, params,
        [](const void *ctx, nb::handle self, const nb::handle *args) -> nb::object {
            return (*static_cast<const Fn *>(ctx))(self, args);
        },
        new Fn(std::forward<Body>(body)), [](void *ctx) { delete static_cast<Fn *>(ctx); }, module, qualname, doc,
        returns);
}

// A fast method's body run directly, for a caller that hands on arguments it received (a facade's
// forward to its backend): `fast_method_takes` tells whether `descr` is a fast method that a call with
// `n` arguments, the last len(kwnames) of them by those keywords, fills exactly in that order (each
// keyword at its own place, the parameters after them at their defaults); `fast_method_run` then runs
// its body with `self` and those arguments as that call would.
bool fast_method_takes(PyObject *descr, size_t n, PyObject *kwnames);
nb::object fast_method_run(PyObject *descr, nb::handle self, const nb::handle *args, size_t n);

// A module-level function made the same way: no self; `body` receives one handle per parameter.
nb::object fast_function_raw(const char *name, const std::vector<FastParam> &params, FastThunk thunk, void *ctx,
                             void (*free_ctx)(void *), const char *module, const char *doc = nullptr,
                             nb::handle returns = nb::handle());

template <typename Body>
nb::object fast_function(const char *name, const std::vector<FastParam> &params, Body &&body,
                         const char *module = nullptr, const char *doc = nullptr, nb::handle returns = nb::handle()) {
    using Fn = std::decay_t<Body>;
    return fast_function_raw(
        name, params,
        [](const void *ctx, nb::handle, const nb::handle *args) -> nb::object {
            return (*static_cast<const Fn *>(ctx))(args);
        },
        new Fn(std::forward<Body>(body)), [](void *ctx) { delete static_cast<Fn *>(ctx); }, module, doc, returns);
}

[[noreturn]] void raise(PyObject *type, const std::string &msg);

// Annotations of a fast method given after it is made (a class body annotates the operations it
// takes from shared builders): each (parameter, annotation text) pair and the result's annotation
// text (null: unchanged) are evaluated in the namespace `ns` (a module's globals holding the typing
// names and classes they mention). `fn` may be a fast method, an abstract-method wrapper or a
// property around one. SystemError for a parameter the method does not have.
void annotate(nb::handle fn, nb::handle ns, std::initializer_list<std::pair<const char *, const char *>> params,
              const char *returns = nullptr);
// The annotations of `source` (an operation of the same shape, such as the contract's) given to
// `fn` too: each annotated parameter of `source` to the parameter of `fn` with its name, and the
// result's. Annotations of `fn` that `source` does not set stay.
void annotate_like(nb::handle fn, nb::handle source);

// Parameters of a fast method: required, or with a default.
inline FastParam fast_param(const char *name) { return {name, nb::object()}; }
inline FastParam fast_param(const char *name, nb::handle def) { return {name, nb::borrow(def)}; }
inline FastParam fast_param(const char *name, const char *def) { return {name, nb::str(def)}; }
inline FastParam fast_param(const char *name, int def) { return {name, nb::int_(def)}; }
inline FastParam fast_param(const char *name, long def) { return {name, nb::int_(def)}; }
inline FastParam fast_param(const char *name, double def) { return {name, nb::float_(def)}; }
inline FastParam fast_param(const char *name, bool def) { return {name, nb::bool_(def)}; }
inline FastParam fast_star(const char *name) { return {name, nb::object(), nb::object(), true}; }
inline FastParam fast_kwstar(const char *name) { return {name, nb::object(), nb::object(), false, true}; }

namespace fast_detail {
template <typename F, std::size_t... I>
constexpr bool takes_handles(std::index_sequence<I...>) {
    return std::is_invocable_v<const F &, nb::handle, decltype((void)I, nb::handle())...>;
}

template <typename F, std::size_t N = 0>
constexpr std::size_t parameter_count() {
    static_assert(N <= 16, "an operation's body takes self and up to 16 handles");
    if constexpr (takes_handles<F>(std::make_index_sequence<N>{})) return N;
    else return parameter_count<F, N + 1>();
}

template <typename F, std::size_t... I>
nb::object call_body(const F &f, nb::handle self, const nb::handle *a, std::index_sequence<I...>) {
    using R = std::invoke_result_t<const F &, nb::handle, decltype((void)I, nb::handle())...>;
    if constexpr (std::is_void_v<R>) {
        f(self, a[I]...);
        return nb::none();
    } else if constexpr (std::is_same_v<R, nb::handle>) {
        return nb::borrow(f(self, a[I]...));
    } else {
        return nb::object(f(self, a[I]...));
    }
}

template <typename T>
void describe(std::vector<FastParam> &params, const char *&doc, const T &x) {
    if constexpr (std::is_convertible_v<const T &, const char *>) doc = x;
    else if constexpr (requires { x.value; }) params.push_back({x.name_, nb::borrow(x.value)});
    else params.push_back({x.name_, nb::object()});
}
}  // namespace fast_detail

// An operation of a class body: `f` takes self and one handle per parameter of `params` (names,
// defaults and annotations); `doc` is its docstring exactly and `returns` its return annotation
// (null: none). It becomes a fast method labelled `cls.name` in `module`.
template <typename F>
nb::object fast_annotated_operation(const char *module, const char *cls, const char *name,
                                    const std::vector<FastParam> &params, F f, const char *doc = nullptr,
                                    nb::handle returns = nb::handle()) {
    constexpr std::size_t n = fast_detail::parameter_count<F>();
    std::string qualname = std::string(cls) + "." + name;
    if (params.size() != n) raise(PyExc_SystemError, qualname + ": parameters do not match");
    return fast_method(
        name, params,
        [f](nb::handle self, const nb::handle *a) {
            return fast_detail::call_body(f, self, a, std::make_index_sequence<n>{});
        },
        module, qualname.c_str(), doc, returns);
}

// An operation of a class body written in nanobind's notation: `f` takes self and one handle per
// parameter, `extra` names its parameters (nb::arg, with `= default` where they have one) and may
// hold its docstring. It becomes a fast method labelled `cls.name` in `module`; an operation with
// keyword-only parameters (an index family) stays a nanobind method.
template <typename F, typename... Extra>
nb::object fast_operation(const char *module, const char *cls, const char *name, F f, const Extra &...extra) {
    if constexpr ((std::is_same_v<Extra, nb::kw_only> || ...)) {
        return method(name, f, extra...);
    } else {
        std::vector<FastParam> params;
        const char *doc = nullptr;
        (fast_detail::describe(params, doc, extra), ...);
        return fast_annotated_operation(module, cls, name, params, f, doc);
    }
}

// A method that ABCMeta counts as abstract while its body stays callable (through super(), the
// class, or an instance). `qualname` and `doc` may be null: the function's own are used then.
nb::object abstract_method(nb::handle fn, const char *qualname = nullptr, const char *doc = nullptr);

// A plain enum.Enum made with the functional API, printing and pickling under `module`.
// `members` is a list of (name, value) pairs in definition order.
nb::object make_enum(const char *name, nb::handle members, const char *module);
// The same for integer values.
nb::object make_enum(const char *name, std::initializer_list<std::pair<const char *, long>> members,
                     const char *module);

// staticmethod(function), property(fget, fset)
nb::object static_method(nb::handle fn);
nb::object property(nb::handle fget, nb::handle fset = nb::none());

// ---------------------------------------------------------------------------------------------
// Exceptions: sets the Python error and throws nb::python_error, which nanobind passes on.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
[[noreturn]] void raise_obj(PyObject *type, nb::handle arg);
[[noreturn]] void raise_error();  // re-throws the pending Python error

// A new reference from the C API, or the pending Python error thrown when it is null.
inline nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Long loops in C++ call this so that Ctrl-C (or any pending signal handler's exception) stops
// them: every `every`-th step runs the interpreter's signal handlers and throws their error.
inline void check_signals(size_t step = 0, size_t every = 1) {
    if (step % every == 0 && PyErr_CheckSignals() < 0) throw nb::python_error();
}

// Bytes of physical memory of the machine (a very large number when the system does not say):
// the bound above which a structure that must be built whole is refused up front.
double physical_memory();

// True when `e` is a Python exception deriving from `type`.
bool error_matches(nb::python_error &e, PyObject *type);

// ---------------------------------------------------------------------------------------------
// Console and warnings: through Python's print and warnings, so that users can capture them.
void print(nb::handle obj);
void print_text(const std::string &text);
void warn(const std::string &msg, PyObject *category = PyExc_UserWarning, int stacklevel = 1);

// ---------------------------------------------------------------------------------------------
// Small conversions.
std::string str(nb::handle obj);   // str(obj) as UTF-8
std::string repr(nb::handle obj);  // repr(obj) as UTF-8
bool truthy(nb::handle obj);       // bool(obj), raising on failure
bool eq(nb::handle a, nb::handle b);
// `value == member` for a member of one of the package's enumerations: members are singletons, so
// another member of the same enumeration differs without asking its __eq__, and an operand whose
// __eq__ refuses the comparison (an engine expression raises TypeError with its binding's listing)
// is simply another value.
bool is_member(nb::handle value, nb::handle member);
// The value of an exact float, or of an exact int that a double holds exactly (|v| < 2^53): Python
// orders such numbers as their doubles. False for anything else.
bool exact_number(PyObject *o, double &d);
// Orderings; two exact numbers are compared as doubles, anything else by Python's comparison.
bool lt(nb::handle a, nb::handle b);
bool le(nb::handle a, nb::handle b);
bool gt(nb::handle a, nb::handle b);
bool ge(nb::handle a, nb::handle b);

}  // namespace zarn
