// Names shared by the two routing modules.
#pragma once

#include "common/py.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::vrp {

// The field through which a VrpVar / VrpRoutingDimension made by a Vrp keeps that Vrp's manager
// and routing model alive.
PyObject *owner_field_var();
PyObject *owner_field_dim();

// Parameters of the routing classes' methods: required, or with a default; `annotation` a null
// object for none.
inline FastParam param(const char *name, nb::object annotation = nb::object()) {
    return {name, nb::object(), std::move(annotation)};
}
inline FastParam param(const char *name, nb::object annotation, nb::object def) {
    return {name, std::move(def), std::move(annotation)};
}

// How many parameters a method body takes after self (a function or a lambda of handles).
template <typename T>
struct body_arity : body_arity<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct body_arity<R (C::*)(A...) const> {
    static constexpr size_t value = sizeof...(A) - 1;
};
template <typename R, typename... A>
struct body_arity<R (*)(A...)> {
    static constexpr size_t value = sizeof...(A) - 1;
};

template <typename F, size_t... I>
nb::object call_body(const F &f, nb::handle self, const nb::handle *a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<decltype(f(self, a[I]...))>) {
        f(self, a[I]...);
        return nb::none();
    } else {
        return nb::object(f(self, a[I]...));
    }
}

// A method of a routing class: a fast method (common/py.hpp) whose body takes self and one handle
// per parameter; a body that returns nothing gives None. `doc` is the docstring exactly (none when
// null), `returns` the return annotation (none when null).
template <typename F>
nb::object op(const char *module, const char *cls, const char *name, const std::vector<FastParam> &params, F body,
              const char *doc = nullptr, nb::handle returns = nb::handle()) {
    using Fn = std::decay_t<F>;
    constexpr size_t n = body_arity<Fn>::value;
    if (params.size() != n)
        raise(PyExc_SystemError, std::string(cls) + "." + name + ": the body does not take its parameters");
    std::string qualname = std::string(cls) + "." + name;
    return fast_method(
        name, params,
        [f = Fn(body)](nb::handle self, const nb::handle *a) { return call_body(f, self, a, std::make_index_sequence<n>()); },
        module, qualname.c_str(), doc, returns);
}

}  // namespace zarn::vrp
