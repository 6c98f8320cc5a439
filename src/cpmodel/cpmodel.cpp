// zarn.cpmodel: the constraint-programming model facade `CpModel`.
//
// A CpModel picks its backend by solver id when it is built ("CP": CP-SAT, "CPLEX_CP": CP
// Optimizer), imports that backend's module at that moment, and hands every operation to the
// backend under the same name. Its own share: continuous variables become integer ones, real
// bounds of scaled variables become exact integer bounds, addVars expands its keys and names its
// variables itself, the objective bookkeeping every model shares, and a length check of allowed
// assignments. Every forward is one attribute lookup on the backend plus a vectorcall, from C++.
#include "common/kit.hpp"
#include "containers/tupledict.hpp"
#include "core/core.hpp"
#include "cpmodel/snap.hpp"
#include "cpsat/engine.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

namespace {

// Passed to the method builders and to make_class, so the class and its methods report the same
// module name.
constexpr const char *kModule = "zarn.cpmodel";

using h = nb::handle;


// `_model` is read again on each call instead of being cached, so the facade follows whatever
// backend the attribute holds at that moment.
nb::object backend_of(h self) { return ZARN_FIELD("_model")(self); }

// `args` holds positional and keyword values together, and `kwnames` labels the last ones. With
// five values and five names, as in backend_add_var, the whole call goes by keyword; with no names
// it is all positional.
nb::object forward(h self, PyObject *name, std::initializer_list<h> args, PyObject *kwnames = nullptr) {
    return call_on_n(backend_of(self), name, args.begin(), args.size(), kwnames);
}

bool is(h value, h member) { return is_member(value, member); }

// ---------------------------------------------------------------------------------------------
// Construction and backend selection.

struct Branch {
    // Compared for equality with the caller's `solver_id`; cp_init accepts no other spelling.
    const char *id;
    const char *module;
    const char *cls;
    const char *library;  // the package users install for this backend
    // Handed to missing_library along with `library` when the import fails, to work out which
    // package to name in the message.
    std::vector<std::string> engine_modules;
};

// The function-local static is built on first use and keeps one address afterwards. cp_init
// depends on that: it tells the two branches apart by comparing pointers.
const Branch &branch_cpsat() {
    static const Branch b{"CP", "zarn.cpsolver", "CpModelSolver", "ortools", {"ortools"}};
    return b;
}
const Branch &branch_cpo() {
    static const Branch b{"CPLEX_CP", "zarn.cplexcpsolver", "CplexCpSolver", "docplex", {"docplex"}};
    return b;
}

// The backend class of a branch; an ImportError becomes one that names the library actually
// missing, with the original error as its cause. Other errors pass unchanged.
nb::object load_backend_class(const Branch &br) {
    try {
        return import_class(br.module, br.cls);
    } catch (nb::python_error &e) {
        // Only import failures are reworded. An error of another kind raised while the backend
        // module loads keeps its type and traceback.
        if (!e.matches(PyExc_ImportError)) throw;
        // A reference of our own keeps the original exception alive so that it can serve as the
        // cause of the new one.
        nb::object caught = nb::borrow(e.value());
        std::string lib = missing_library(caught, br.library, br.engine_modules);
        std::string text;
        // `rfind` with position 0 is a prefix test. A missing module of zarn itself cannot be
        // cured by installing a solver package, so the advice differs.
        if (lib.rfind("zarn.", 0) == 0) {
            text = lib + " not detected, please reinstall zarn and rerun the program.";
        } else {
            std::string shown = lib;
            // Only the word that opens the sentence is capitalised; the install advice keeps the
            // real package name. For `ortools` the text reads "Ortools not detected, please
            // install ortools and rerun the program."
            if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = (char)(shown[0] - 'a' + 'A');
            text = shown + " not detected, please install " + lib + " and rerun the program.";
        }
        // No return follows this call, so the function relies on raise_chained leaving by an
        // exception.
        raise_chained(PyExc_ImportError, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, true);
    }
}

// The facade's own share of the model is not changed while its backend solves it.
void guard_facade(h self, const char *what) {
    // The raw lookup gives null with a Python error set when the attribute is absent, where
    // backend_of would throw. That lets a facade still under construction pass the guard.
    PyObject *backend = ZARN_FIELD("_model").get(self.ptr());
    if (!backend) {
        PyErr_Clear();  // a facade without a backend: its operations report that themselves
        return;
    }
    // Takes over the reference that the raw lookup returned, so it is released on every way out,
    // including a throw from the next line.
    nb::object b = nb::steal(backend);
    require_not_solving(cpsat::backend_solving(b), what);
}

// The order matters: the guard and the id check come before any attribute is written, and `_model`
// is written last. If the import or the backend's constructor fails on first construction, the
// object has no backend, which is the case guard_facade lets through.
void cp_init(h self, h solver_id, h name, h enable_scale) {
    // On a first construction there is no `_model` yet and this passes. It matters when `__init__`
    // is called again on a live model, since that would swap the backend during a solve.
    guard_facade(self, "__init__");
    const Branch *br = nullptr;
    // The type test in the loop comes before the comparison, so a solver id that is not a string
    // matches no branch and ends in the ValueError below instead of running its own equality
    // method.
    for (const Branch *b : {&branch_cpsat(), &branch_cpo()})
        if (PyUnicode_Check(solver_id.ptr()) && eq(solver_id, nb::str(b->id))) {
            br = b;
            break;
        }
    if (!br)
        raise(PyExc_ValueError, "未知的 solver_id " + zarn::repr(solver_id) +
                                    "：CpModel 只接受 \"CP\"（CP-SAT）或 \"CPLEX_CP\"（CP Optimizer）");

    // The base initialiser is fetched from the class, so it is an unbound function and `self` has
    // to be passed explicitly.
    call_fn(getattr_fast(py_attr("zarn.interface_", "ICpModel"), ZARN_STR("__init__")), self, {solver_id});
    setattr_fast(self, ZARN_STR("solver_id"), solver_id);
    setattr_fast(self, ZARN_STR("_enable_scale"), enable_scale);
    // None means no model-wide factor. scale_bounds reads this attribute whenever a variable comes
    // without a factor of its own.
    setattr_fast(self, ZARN_STR("_global_scale_factor"), nb::none());

    nb::object cls = load_backend_class(*br);
    // The two constructors take different arguments: only the CP-SAT class is given the scaling
    // settings. For CP Optimizer `enable_scale` stays on the facade, where scale_bounds still
    // applies it.
    nb::object backend = br == &branch_cpsat()
                             ? call(cls, {name, enable_scale, nb::none()},
                                    ZARN_KW("name", "enable_scale", "global_scale_factor"))
                             : call(cls, {name}, ZARN_KW("name"));
    setattr_fast(self, ZARN_STR("_model"), backend);
}

// ---------------------------------------------------------------------------------------------
// Variables and bound scaling.

// ceil (up) or floor of the snapped value of the product `v`.
nb::object round_snapped(h v, bool up) {
    // Snapping removes the noise of binary multiplication before rounding. In doubles 0.07 * 100
    // is 7.000000000000001, whose plain ceil is 8, and 0.29 * 100 is 28.999999999999996, whose
    // plain floor is 28. Snapped to a nearby simple fraction they become 7 and 29, the bounds the
    // caller meant.
    PyObject *p = v.ptr();
    // An int product is exact already and needs no rounding, whatever its size. Bools and int
    // subclasses take this branch too.
    if (PyLong_Check(p)) return checked(PyNumber_Index(p));
    if (PyFloat_Check(p)) {
        double x = PyFloat_AS_DOUBLE(p);
        // A whole float converts exactly even beyond 64 bits. The finiteness test has to come
        // first, because infinity equals its own truncation and PyLong_FromDouble raises on it.
        if (std::isfinite(x) && x == std::trunc(x)) return checked(PyLong_FromDouble(x));
        std::int64_t lo = 0, hi = 0;
        // One call yields both roundings and `up` picks one. A false result means the value is
        // outside what this road handles, and control falls through to Fraction.
        if (snap::floor_ceil(x, lo, hi)) return checked(PyLong_FromLongLong(up ? hi : lo));
    }
    // Any other number, and floats out of the range of the fast road: exactly as Fraction does it.
    nb::object frac = call(py_attr("fractions", "Fraction"), {v});
    // Called without an argument, so Python's default limit of 1000000 on the denominator decides
    // how coarse the snapping is.
    nb::object snapped = call_on(frac, ZARN_STR("limit_denominator"), {});
    return call(py_attr("math", up ? "ceil" : "floor"), {snapped});
}

// Python's own multiplication keeps int times int an exact int of any size, which round_snapped
// then returns unrounded. Only a float or another number type gets as far as snapping.
nb::object multiply(h a, h b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Bounds and factor after scaling.
struct Scaled {
    // `ub` stays None when the caller gave none, and `factor` can be None or zero when no scaling
    // applied, so int_bounds must still normalise the result.
    nb::object lb, ub, factor;
};

// The variable's own factor wins over the model-wide one, and None or 0 counts as not given. The
// lower bound is rounded up and the upper one down, so that no integer outside the real range is
// admitted: bounds 0.25 and 1.75 with factor 10 give 2.5 and 17.5, hence 3 and 17.
Scaled scale_bounds(h self, h lb, h ub, h scale_factor, h vtype) {
    bool has_factor = !scale_factor.is_none() && truthy(scale_factor);
    if (has_factor) {
        // These three refusals concern a factor given for this variable. They run before any
        // arithmetic, so a refused call has computed and changed nothing.
        if (!truthy(getattr_fast(self, ZARN_STR("_enable_scale")))) raise(PyExc_Exception, "请先设置允许缩放");
        if (lt(scale_factor, nb::int_(1))) raise(PyExc_Exception, "缩放比例应大于等于1");
        if (is(vtype, vtype::BINARY())) raise(PyExc_Exception, "禁止设置0-1变量的缩放比例");
    }
    Scaled out{nb::borrow(lb), nb::borrow(ub), nb::borrow(scale_factor)};
    if (!has_factor) {
        nb::object global = getattr_fast(self, ZARN_STR("_global_scale_factor"));
        // A 0-1 variable is passed over here, not refused as above, so that a model with a global
        // factor can still contain binaries. Its bounds and its factor stay as given.
        if (!global.is_none() && truthy(global) && !is(vtype, vtype::BINARY())) {
            out.factor = global;
            has_factor = true;
        }
    }
    if (has_factor) {
        // A missing lower bound reads as 0, as bound normalisation reads it.
        out.lb = lb.is_none() ? nb::object(nb::int_(0)) : round_snapped(multiply(lb, out.factor), true);
        // A missing upper bound must stay None so that it is later read as unbounded. An upper
        // bound of 0 is skipped by the same test, with no effect on the result since 0 times the
        // factor is 0.
        if (truthy(ub)) out.ub = round_snapped(multiply(ub, out.factor), false);
    }
    return out;
}

// Returns the scaled values before int_bounds has seen them: `ub` may be None and the order of the
// two bounds is unchecked. The type is used as given, without effective_vtype.
nb::tuple calc_lb_ub_scale(h self, h lb, h ub, h scale_factor, h vtype) {
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vtype);
    return nb::make_tuple(s.lb, s.ub, s.factor);
}

// Gives back a borrowed handle, either the argument or the shared INTEGER member. Callers apply it
// before scaling, so the factor is what keeps fractions of a continuous variable: with factor 10,
// one integer step stands for 0.1.
h effective_vtype(h vtype) { return is(vtype, vtype::CONTINUOUS()) ? vtype::INTEGER() : vtype; }

// Normalised bounds as ints. Integer variables with int bounds (the common case) take a short road
// with the same outcome.
std::pair<nb::object, nb::object> int_bounds(h lb, h ub, h vtype) {
    // The test is by exact type, so bools and int subclasses go down the general road below, as
    // does any variable type other than INTEGER.
    if (vtype.ptr() == vtype::INTEGER().ptr() && PyLong_CheckExact(lb.ptr()) &&
        (ub.is_none() || PyLong_CheckExact(ub.ptr()))) {
        h u = ub.is_none() ? infinity() : ub;
        int lo_over = 0, up_over = 0;
        long long lo = PyLong_AsLongLongAndOverflow(lb.ptr(), &lo_over);
        long long up = PyLong_AsLongLongAndOverflow(u.ptr(), &up_over);
        // A bound that does not fit 64 bits sets its overflow flag and reads as -1, so the C++
        // comparison would mislead: with lb 0 and ub 2**70 it would find 0 > -1 and refuse a valid
        // range. Python's comparison decides in that case.
        int above = lo_over || up_over ? PyObject_RichCompareBool(lb.ptr(), u.ptr(), Py_GT) : lo > up;
        // A negative result means that the Python comparison itself failed, with its error already
        // set.
        if (above < 0) throw nb::python_error();
        // Equal bounds pass, which is how a variable is fixed to one value.
        if (above) raise(PyExc_Exception, "变量lb > ub");
        return {nb::borrow(lb), nb::borrow(u)};
    }
    auto [l, u] = get_update_lub(lb, ub, vtype);
    // PyNumber_Long drops a remaining fraction towards zero, unlike the ceil and floor used for
    // scaled bounds.
    return {checked(PyNumber_Long(l.ptr())), checked(PyNumber_Long(u.ptr()))};
}

// All five values go by keyword, so each backend's `addVar` must keep exactly these parameter
// names. The bounds arrive already multiplied by `factor`; the factor is passed along with them
// and must not be applied to them again.
nb::object backend_add_var(h self, h lb, h ub, h vtype, h name, h factor) {
    return forward(self, ZARN_STR("addVar"), {lb, ub, vtype, name, factor},
                   ZARN_KW("lb", "ub", "vtype", "name", "scale_factor"));
}

nb::object add_var(h self, h lb, h ub, h vtype_in, h name, h scale_factor) {
    h vt = effective_vtype(vtype_in);
    // A list or tuple marks bounds that add_vars has already scaled. Without this branch they
    // would be scaled twice: 3 with factor 10 became 30 and would become 300. The pair (None,
    // None) is a non-empty tuple and therefore true, so it also lands here and the global factor
    // is not looked up again.
    if (!scale_factor.is_none() && truthy(scale_factor) && is_list_or_tuple(scale_factor)) {
        // Already scaled (addVars): element 0 is the factor.
        nb::object factor = checked(PySequence_GetItem(scale_factor.ptr(), 0));
        auto [il, iu] = int_bounds(lb, ub, vt);
        return backend_add_var(self, il, iu, vt, name, factor);
    }
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vt);
    auto [il, iu] = int_bounds(s.lb, s.ub, vt);
    return backend_add_var(self, il, iu, vt, name, s.factor);
}

// The function object of CpModel.addVar, to tell whether a model still uses it.
nb::handle &own_add_var() {
    // A bare handle that owns nothing. It is null until class_body stores the function and takes a
    // reference for it.
    static nb::handle fn;
    return fn;
}

// An override in a subclass has another function behind its bound method, and a plain callable set
// on the instance is no bound method at all. In both cases the answer is false and add_vars calls
// the replacement.
bool uses_own_add_var(h bound) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own_add_var().ptr();
}

// Bounds are scaled and checked once for the whole family, keys and names are settled next, and
// the backend is first touched in the last loop. A bad factor, bound, key or name therefore raises
// while the model is still unchanged.
nb::object add_vars(h self, h indices, h lb, h ub, h vtype_in, h name, h scale_factor) {
    guard_facade(self, "addVars");
    // `indices` is the tuple collected by the star parameter, so this refuses a call that names no
    // index set at all.
    pre_condition(nb::bool_(PyTuple_GET_SIZE(indices.ptr()) > 0), nb::str("addVars中多维参数缺失"));
    h vt = effective_vtype(vtype_in);
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vt);
    auto [il, iu] = int_bounds(s.lb, s.ub, vt);
    nb::object keys = get_combinations(index_lists(nb::borrow<nb::args>(indices)));
    check_family_keys(keys);

    // The model's own addVar, once per key, given the bounds already scaled and the pair (s, s).
    // While that is CpModel.addVar itself, the call it would make is made here directly: the
    // bounds are final, so addVar would pass them on unchanged.
    nb::object add = getattr_fast(self, ZARN_STR("addVar"));
    // Decided once for the family. Replacing `addVar` while the loop runs does not affect the
    // variables still to come.
    bool direct = uses_own_add_var(add);
    // Built even without a factor, as (None, None), so that an overriding `addVar` which calls the
    // base method still reaches its already-scaled branch.
    nb::object prescaled = nb::make_tuple(s.factor, s.factor);
    PyObject *kw = ZARN_KW("scale_factor");
    // Every name is formed and checked before the first variable is made: a family is made whole
    // or not at all.
    std::vector<nb::str> names;
    for (h key : keys) {
        PyObject *k = key.ptr();
        // The key is passed as one argument, even when it is itself a tuple of several indices.
        names.push_back(name_str(name, &k, 1));
        check_name(names.back(), "name");
    }
    nb::object family = new_tupledict();
    // Names are matched to keys by position. `keys` is walked twice, so it has to be a container
    // that yields the same order both times, not a one-shot iterator.
    size_t i = 0;
    for (h key : keys) {
        const nb::str &var_name = names[i++];
        nb::object var = direct ? backend_add_var(self, il, iu, vt, var_name, s.factor)
                                : call(add, {il, iu, vt, var_name, prescaled}, kw);
        tupledict_store(family, key, var);
    }
    return family;
}

// Unlike add_vars, this leaves the expansion of the index sets and the naming to the backend and
// passes the arguments through as they came.
nb::object add_vars_from_domain(h self, h indices, h domain, h name) {
    guard_facade(self, "addVarsFromDomain");
    // The buffer below holds bare pointers, so this local reference is what keeps the backend
    // alive during the call.
    nb::object backend = backend_of(self);
    Py_ssize_t n = PyTuple_GET_SIZE(indices.ptr());
    // Slot 0 is left free, slot 1 holds the backend, then come the n index arguments and the two
    // keyword values. With two index arguments the buffer has 6 slots, and the count passed below
    // is 4: the indices plus `domain` and `name`, without the first two slots.
    std::vector<PyObject *> buf((size_t)n + 4);
    buf[1] = backend.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) buf[(size_t)i + 2] = PyTuple_GET_ITEM(indices.ptr(), i);
    buf[(size_t)n + 2] = domain.ptr();
    buf[(size_t)n + 3] = name.ptr();
    return call_on_vec(ZARN_STR("addVarsFromDomain"), buf.data(), (size_t)n + 2, ZARN_KW("domain", "name"));
}

// ---------------------------------------------------------------------------------------------
// Objectives, sums, evaluation.

bool is_generator_object(h obj) {
    PyObject *o = obj.ptr();
    if (PyGen_Check(o)) return true;
    // Exact lists and tuples are by far the usual input and are ruled out here without the slower
    // isinstance call.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return false;
    // This also recognises objects that implement the generator protocol without being native
    // generators. Other iterators, such as a `map` object, do not count and reach the backend
    // unchanged.
    int r = PyObject_IsInstance(o, py_attr("typing", "Generator").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object sum(h self, h expr_array) {
    if (is_generator_object(expr_array)) {
        // A generator can be walked once and has no length, so the backend is given a list. An
        // exception raised inside the generator surfaces here, before the backend is called.
        nb::object items = checked(PySequence_List(expr_array.ptr()));
        return forward(self, ZARN_STR("Sum"), {items});
    }
    return forward(self, ZARN_STR("Sum"), {expr_array});
}

// ---------------------------------------------------------------------------------------------
// Allowed assignments: the first tuple must be as long as the list of variables.

// Empty or not, as the truth test says; sized containers by their length, so that arrays whose
// truth value is ambiguous are measured too.
bool nonempty(h obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n >= 0) return n > 0;
    // The failed length call left an error pending, which must be gone before more Python code
    // runs. An iterator without a length is then normally true, so add_allowed_assignments goes on
    // to examine it.
    PyErr_Clear();
    return truthy(obj);
}

// The first tuple (none: no tuple) as long as the list of variables, then the backend's operation.
nb::object check_first_tuple(h self, h variables, h tuples, h first, h name) {
    // An invalid `first` means that iteration produced nothing, so there is no length to compare.
    // Later tuples are not measured here; a wrong length among them is left to the backend.
    if (first.is_valid()) {
        Py_ssize_t nv = PyObject_Length(variables.ptr());
        if (nv < 0) throw nb::python_error();
        // A first item that has no length, such as a plain number, raises Python's own TypeError
        // here.
        Py_ssize_t nt = PyObject_Length(first.ptr());
        if (nt < 0) throw nb::python_error();
        if (nv != nt) raise(PyExc_AssertionError, "变量集合和赋值集合长度不一致");
    }
    // Built once and shared by all models, which works because the backend is supplied with each
    // call. The 3 must match the size of the `given` array.
    static DirectMethod direct(ZARN_STR("addCpAllowedAssignments"), 3, nullptr);
    const h given[3] = {variables, tuples, name};
    return direct.call(backend_of(self), given);
}

nb::object add_allowed_assignments(h self, h variables, h tuples_list, h name) {
    guard_facade(self, "addCpAllowedAssignments");
    // Empty input goes to the backend as it is, so the backend decides what it means. With no
    // variables but some tuples, the length check would otherwise raise before the backend was
    // asked.
    if (!nonempty(variables) || !nonempty(tuples_list))
        return forward(self, ZARN_STR("addCpAllowedAssignments"), {variables, tuples_list, name});
    nb::object tuples = nb::borrow(tuples_list);
    nb::object first;
    // Exact types only: a subclass may define its own iteration, and its stored item 0 need not be
    // what iterating would yield first.
    if (PyList_CheckExact(tuples_list.ptr()) || PyTuple_CheckExact(tuples_list.ptr())) {
        // Not empty (above): the first tuple, as iterating would give it.
        first = nb::borrow(PySequence_Fast_GET_ITEM(tuples_list.ptr(), 0));
        return check_first_tuple(self, variables, tuples, first, name);
    }
    nb::object it = checked(PyObject_GetIter(tuples_list.ptr()));
    first = nb::steal(PyIter_Next(it.ptr()));
    // PyIter_Next returns null both at the end and on failure, and only the pending error tells
    // them apart.
    if (!first.is_valid() && PyErr_Occurred()) throw nb::python_error();
    // An iterator returns itself from `iter()`, so taking the first tuple has consumed it. A
    // container hands out a separate iterator and can be passed on untouched.
    if (it.ptr() == tuples_list.ptr()) {
        // A one-shot iterator: the backend gets every tuple, the first one included, as a list.
        nb::list all;
        if (first.is_valid()) all.append(first);
        // Collects what is left after the first tuple. A generator of (1, 2) and (3, 4) has given
        // up (1, 2), `rest` is [(3, 4)], and the two are joined again in their original order.
        nb::object rest = checked(PySequence_List(it.ptr()));
        for (h item : rest) all.append(item);
        tuples = all;
    }
    return check_first_tuple(self, variables, tuples, first, name);
}

// ---------------------------------------------------------------------------------------------
// The class body. Every operation but the constructor and the two that take any number of index
// arguments is a fast method (src/common/py.hpp): the call reaches the C++ body without an
// overload dispatcher.

template <typename... T>
FastParam P(T... a) {
    // One argument declares a required parameter; a second one is its default value.
    return fast_param(a...);
}

nb::dict class_body() {
    // Carries what the generated methods have in common: the attribute that holds the backend and
    // the guard against changes during a solve.
    const FacadeMethods F{kModule, "CpModel", ZARN_STR("_model"), &guard_facade};
    nb::handle override_ = py_attr("typing_extensions", "override");
    nb::handle prop = builtin("property");
    nb::object none = nb::none();
    constexpr bool R = true, N = false;  // the backend's result comes back, or None
    nb::dict ns;
    // Python's `override` marks the function and returns the same object, so the identity test in
    // uses_own_add_var still holds for `addVar`.
    auto def = [&](const char *n, nb::object fn) { ns[n] = override_(fn); };

    ns["__doc__"] = nb::str("CP模型接口");
    // In the bodies below, `a` holds the arguments in the order of the parameter list, with
    // defaults already filled in. Reordering a list means renumbering its body.
    ns["__init__"] = F.fast("__init__", {P("solver_id", "CP"), P("name", ""), P("enable_scale", false)},
                            [](h self, const h *a) {
                                cp_init(self, a[0], a[1], a[2]);
                                return nb::none();
                            });
    // A property with a getter and no setter. It asks the backend on each access, so the facade
    // keeps no copy that could go stale.
    ns["Params"] = prop(F.fast("Params", {}, [](h self, const h *) { return getattr_fast(backend_of(self), ZARN_STR("Params")); }),
                        none, none, nb::str("获取模型参数"));
    def("Sum", F.fast("Sum", {P("expr_array")}, [](h self, const h *a) { return sum(self, a[0]); }));
    def("setHint", F.forward("setHint", nullptr, N, {P("start")}));
    def("setTimeLimit", F.forward("setTimeLimit", nullptr, N, {P("time_limit_seconds")}));
    def("wall_time", F.forward("wall_time", nullptr, R, {}));
    def("iterations", F.forward("iterations", nullptr, R, {}));
    def("nodes", F.forward("nodes", nullptr, R, {}));
    // Kept in a variable first because the same function object is needed twice: in the class and
    // in own_add_var.
    nb::object add_var_fn =
        F.fast("addVar", {P("lb", 0L), P("ub", none), P("vtype", vtype::INTEGER()), P("name", ""), P("scale_factor", none)},
             [](h self, const h *a) { return add_var(self, a[0], a[1], a[2], a[3], a[4]); });
    // own_add_var holds a bare handle, so this extra reference is what keeps its pointer valid
    // even if the class attribute is later replaced.
    own_add_var() = add_var_fn.inc_ref();  // kept for the life of the interpreter
    def("addVar", add_var_fn);
    ns["_calc_lb_ub_scale"] = F.fast("_calc_lb_ub_scale", {P("lb"), P("ub"), P("scale_factor"), P("vtype")},
                                   [](h self, const h *a) -> nb::object {
                                       return calc_lb_ub_scale(self, a[0], a[1], a[2], a[3]);
                                   });
    // Positional arguments are gathered in `indices`, which arrives as the tuple `a[0]`. The
    // parameters after the star can be given by keyword only.
    def("addVars", F.fast("addVars",
                          {fast_star("indices"), P("lb", 0L), P("ub", none), P("vtype", vtype::INTEGER()), P("name", ""),
                           P("scale_factor", none)},
                          [](h self, const h *a) { return add_vars(self, a[0], a[1], a[2], a[3], a[4], a[5]); }));
    def("getVars", F.forward("getVars", nullptr, R, {}));
    def("getConstrs", F.forward("getConstrs", nullptr, R, {}));
    def("addConstr", F.forward("addConstr", ZARN_KW("name"), R, {P("lin_expr"), P("name", "")}));
    def("addConstrs", F.forward("addConstrs", ZARN_KW("name"), R, {P("lin_exprs"), P("name", "")}));
    // Writes its entries straight into `ns`. annotate_cp_model later looks up names such as
    // `setObjectiveN` and `addRange` that no other line here adds, so they have to come from this
    // call. A later `def` of the same name would replace its entry.
    F.put_shared_operations(ns);
    def("addConstrOr", F.forward("addConstrOr", ZARN_KW("ok_num", "cmp_type", "M", "name"), N,
                           {P("constrs"), P("ok_num", 1L), P("cmp_type", cmptype::EQUAL()), P("M", none), P("name", "")}));
    // Maximum and minimum of the linear contract: a backend with a form of its own (CP-SAT states
    // them with enforced rows) takes them; otherwise the contract's rows run on the model.
    for (bool is_max : {true, false}) {
        const char *op = is_max ? "addGenConstrMax" : "addGenConstrMin";
        // The lambda keeps this bare pointer for as long as the method exists, so the interned
        // string must live that long too.
        PyObject *op_name = intern(op);
        // The docstring is copied from the method of the same name in IModel when the class is
        // built.
        def(op, fast_method(
                    op, {P("target_expr"), P("cmp_type"), P(is_max ? "max_array" : "min_array"), P("name", ""), P("M", none)},
                    [op_name](h self, const h *a) {
                        nb::object backend = backend_of(self);
                        // Looked up on the type, not on the instance: an instance lookup would
                        // create a new bound method, whose address could not equal that of the
                        // contract's function.
                        nb::object own = getattr_fast((PyObject *)Py_TYPE(backend.ptr()), op_name);
                        nb::object shared = getattr_fast(py_attr("zarn.interface_", "IModel"), op_name);
                        // The same function object means that the backend merely inherits the
                        // contract's version. In that case the contract runs on `self`, the
                        // facade, not on the backend.
                        if (own.ptr() != shared.ptr()) call_on(backend, op_name, {a[0], a[1], a[2], a[3], a[4]});
                        else contract_body(op_name, self, {a[0], a[1], a[2], a[3], a[4]});
                        return nb::none();
                    },
                    kModule, (std::string("CpModel.") + op).c_str(),
                    nb::cast<std::string>(nb::str(getattr_fast(py_attr("zarn.interface_", "IModel"), op_name).attr("__doc__"))).c_str()));
    }
    def("numVars", F.forward("numVars", nullptr, R, {P("vtype", none)}));
    def("numConstraints", F.forward("numConstraints", nullptr, R, {}));
    def("write", F.forward("write", ZARN_KW("obfuscated"), N, {P("filename"), P("obfuscated", false)}));
    def("read", F.forward("read", nullptr, N, {P("path")}));
    ns["ObjVal"] = prop(F.fast("ObjVal", {}, [](h self, const h *) { return getattr_fast(backend_of(self), ZARN_STR("ObjVal")); }),
                        none, none, nb::str("目标值"));
    def("optimize", F.optimize());
    def("calc_lbub_and_expr", F.forward("calc_lbub_and_expr", nullptr, R, {P("constr")}));
    def("clear", F.clear());
    def("close", F.forward("close", nullptr, N, {}));
    def("valueExpression", F.value_expression());
    def("newIntervalVar", F.forward("newIntervalVar", ZARN_KW("is_present", "name"), R,
                              {P("start"), P("size"), P("end", none), P("is_present", none), P("name", "")}));
    def("addNoOverlap", F.forward("addNoOverlap", ZARN_KW("name"), N, {P("interval_vars"), P("M", none), P("name", "")}));
    // The keyword is spelled `num_theads`, and annotate_cp_model uses the same key. Changing it
    // affects callers who pass it by name, and both places must change together.
    def("setNumThreads", F.forward("setNumThreads", nullptr, N, {P("num_theads")}));
    def("addSOS", F.forward("addSOS", nullptr, N, {P("type"), P("vars"), P("wts", none), P("name", none)}));
    def("getVarType", F.forward("getVarType", nullptr, R, {P("var")}));

    // CP constraints: every argument positional, the backend's handle returned.
    def("addCpGenConstrMin", F.forward("addCpGenConstrMin", nullptr, R, {P("target"), P("varList"), P("name", "")}));
    def("addCpGenConstrMax", F.forward("addCpGenConstrMax", nullptr, R, {P("target"), P("varList"), P("name", "")}));
    def("addCpGenConstrMultiplication",
        F.forward("addCpGenConstrMultiplication", nullptr, R, {P("target"), P("expressions"), P("name", "")}));
    def("addCpGenConstrDivision",
        F.forward("addCpGenConstrDivision", nullptr, R, {P("target"), P("num"), P("denom"), P("name", "")}));
    def("addCpGenConstrModulo",
        F.forward("addCpGenConstrModulo", nullptr, R, {P("target"), P("num"), P("denom"), P("name", "")}));
    def("addCpElement", F.forward("addCpElement", nullptr, R, {P("index"), P("variables"), P("target"), P("name", "")}));
    def("addCpCircuit", F.forward("addCpCircuit", nullptr, R, {P("arcs"), P("name", "")}));
    def("addCpMultiCircuit", F.forward("addCpMultiCircuit", nullptr, R, {P("arcs"), P("name", "")}));
    // Has a body of its own for the length check, unlike the plain forwards around it.
    def("addCpAllowedAssignments",
        F.fast("addCpAllowedAssignments", {P("variables"), P("tuples_list"), P("name", "")},
             [](h self, const h *a) { return add_allowed_assignments(self, a[0], a[1], a[2]); }));
    def("addCpForbiddenAssignments",
        F.forward("addCpForbiddenAssignments", nullptr, R, {P("variables"), P("tuples_list"), P("name", "")}));
    def("addCpInverse", F.forward("addCpInverse", nullptr, R, {P("variables"), P("inverse_variables"), P("name", "")}));
    // Gives None back to the caller, whereas most CP constraints here return the backend's handle.
    def("addCpMapDomain",
        F.forward("addCpMapDomain", nullptr, N, {P("var"), P("bool_var_array"), P("offset", 0L), P("name", "")}));
    def("addCpImplication", F.forward("addCpImplication", nullptr, R, {P("a"), P("b"), P("name", "")}));
    for (const char *op : {"addCpBoolTrueOr", "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue"})
        def(op, F.forward(op, nullptr, R, {P("literals"), P("name", "")}));
    def("addCpExactlyNumIsTrue",
        F.forward("addCpExactlyNumIsTrue", nullptr, R, {P("literals"), P("num", 1L), P("name", "")}));
    def("addCpGenConstrAllDifferent", F.forward("addCpGenConstrAllDifferent", nullptr, R, {P("expressions"), P("name", "")}));
    def("addCpGenConstrCumulative", F.forward("addCpGenConstrCumulative", nullptr, R,
                                        {P("intervals"), P("demands"), P("capacity"), P("name", "")}));
    def("addCpGenConstrAutomaton",
        F.forward("addCpGenConstrAutomaton", nullptr, R,
            {P("transition_expressions"), P("starting_state"), P("final_states"), P("transition_triples"),
             P("name", "")}));
    def("addCpGenConstrFlowBalance",
        F.forward("addCpGenConstrFlowBalance", nullptr, R,
            {P("times"), P("level_changes"), P("min_level"), P("max_level"), P("activity_vars", none), P("name", "")}));
    def("addCpBoolTrueXor", F.forward("addCpBoolTrueXor", nullptr, R, {P("literals"), P("name", "")}));
    def("addCpConstr", F.forward("addCpConstr", nullptr, R, {P("lin_expr"), P("name", "")}));
    def("addCpExactlyOneIsTrue", F.forward("addCpExactlyOneIsTrue", nullptr, R, {P("literals"), P("name", "")}));
    def("addCpNoOverlap", F.forward("addCpNoOverlap", nullptr, R, {P("interval_vars"), P("name", "")}));
    def("addCpNoOverlap2D",
        F.forward("addCpNoOverlap2D", nullptr, R, {P("x_interval_vars"), P("y_interval_vars"), P("name", "")}));
    def("addVarFromDomain", F.forward("addVarFromDomain", ZARN_KW("name"), R, {P("domain"), P("name", "")}));
    def("addVarsFromDomain", F.fast("addVarsFromDomain", {fast_star("indices"), P("domain"), P("name", "")},
                                    [](h self, const h *a) { return add_vars_from_domain(self, a[0], a[1], a[2]); }));
    def("addCpExprInDomain", F.forward("addCpExprInDomain", nullptr, R, {P("expr"), P("domain"), P("name", "")}));
    def("addCpBoolAssumptions", F.forward("addCpBoolAssumptions", nullptr, N, {P("boolvars")}));
    def("debugHint", F.forward("debugHint", nullptr, N, {P("enable", true)}));
    def("showCpAssumptionResult", F.forward("showCpAssumptionResult", nullptr, N, {}));
    def("setCpSolutionCallback", F.forward("setCpSolutionCallback", nullptr, N, {P("callback")}));
    return ns;
}

// The declared types of the facade's operations, evaluated in the module's namespace `g`.
void annotate_cp_model(nb::handle cls, nb::handle g) {
    // The class dictionary gives the raw functions and property objects. Attribute access on the
    // class could go through a descriptor or find an inherited entry instead.
    nb::object body = cls.attr("__dict__");
    using Notes = std::initializer_list<std::pair<const char *, const char *>>;
    // The type strings are evaluated in `g`, so each name they use must be there before this runs.
    // A list may be partial: `ub` of `addVar`, for example, is given no type.
    auto note = [&](const char *op, Notes params, const char *returns = nullptr) {
        annotate(body[op], g, params, returns);
    };
    const char *cp = "ICpConstraint";
    note("__init__", {{"solver_id", "Literal['CP', 'CPLEX_CP']"}, {"enable_scale", "bool"}});
    note("Params", {}, "Params");
    note("Sum", {}, "Any");
    note("setHint", {{"start", "List[Tuple[IVar, Real]]"}});
    note("setTimeLimit", {{"time_limit_seconds", "int"}});
    note("wall_time", {}, "float");
    note("nodes", {}, "Real");
    // The array behind this list lives as long as `var` does, so it can be used for both calls
    // below.
    Notes var = {{"lb", "Real"}, {"vtype", "Vtype"}, {"name", "str"}, {"scale_factor", "Optional[float]"}};
    note("addVar", var, "IVar");
    note("addVars", var);
    note("_calc_lb_ub_scale", {{"scale_factor", "Optional[float]"}, {"vtype", "Vtype"}});
    note("getVars", {}, "List[IVar]");
    note("getConstrs", {}, "List");
    note("addConstrs", {{"lin_exprs", "Union[List, Generator, Tuple]"}});
    note("setObjectiveN", {{"index", "int"}, {"priority", "int"}, {"weight", "float"}, {"name", "str"}});
    note("addGenConstrAnd", {{"varList", "List[IVar]"}});
    for (const char *op : {"addGenConstrOr", "addGenConstrXOr"}) note(op, {{"resvar", "IVar"}, {"varList", "List[IVar]"}});
    note("addGenConstrPWL", {{"var_x", "IVar"}, {"var_y", "IVar"}, {"x_range", "List[float]"}, {"y_range", "List[float]"},
                             {"cmp_type", "Union[CmpType, List[CmpType]]"}});
    note("addGenConstrIndicator", {{"binvar", "IVar"}, {"binval", "bool"}, {"lhs", "IVar"}, {"sense", "CmpType"}});
    note("addIndicator", {{"binvar", "IVar"}, {"binval", "bool"}});
    note("addGenConstrAbs", {{"var_abs", "IVar"}});
    note("addGenConstrMultiply", {{"z", "IVar"}, {"l", "Tuple[IVar, IVar]"}});
    note("addRange", {{"min_value", "Real"}, {"max_value", "Real"}});
    note("addConstrOr", {{"constrs", "List"}, {"ok_num", "int"}, {"cmp_type", "CmpType"}});
    note("numVars", {{"vtype", "Optional[Vtype]"}}, "int");
    note("numConstraints", {}, "int");
    note("write", {{"filename", "str"}});
    note("read", {{"path", "str"}});
    note("ObjVal", {}, "Real");
    note("optimize", {{"obj_type", "ObjType"}}, "OptimizationStatus");
    note("calc_lbub_and_expr", {}, "Tuple[Real, Real, Any]");
    note("newIntervalVar", {{"is_present", "Optional[IVar]"}});
    note("addNoOverlap", {{"interval_vars", "List"}});
    note("setNumThreads", {{"num_theads", "int"}});
    note("addSOS", {{"type", "SOSType"}, {"vars", "Sequence[IVar]"}});
    note("getVarType", {{"var", "IVar"}}, "Vtype");
    for (const char *op : {"addCpGenConstrMin", "addCpGenConstrMax"})
        note(op, {{"target", "IVar"}, {"varList", "List[Union[IVar, int, float]]"}}, cp);
    for (const char *op : {"addCpGenConstrMultiplication", "addCpGenConstrDivision", "addCpGenConstrModulo",
                           "addCpMultiCircuit", "addCpGenConstrAllDifferent", "addCpBoolTrueXor", "addCpExactlyOneIsTrue",
                           "addCpNoOverlap", "addCpNoOverlap2D"})
        note(op, {}, cp);
    note("addCpElement", {{"index", "Union[IVar, int]"}, {"variables", "Sequence[Union[IVar, int]]"},
                          {"target", "Union[IVar, int]"}}, cp);
    note("addCpCircuit", {{"arcs", "Sequence[ArcT]"}}, cp);
    note("addCpAllowedAssignments", {{"variables", "Sequence[VariableT]"}, {"tuples_list", "Iterable[Sequence[Real]]"}}, cp);
    note("addCpForbiddenAssignments",
         {{"variables", "Sequence[VariableT]"}, {"tuples_list", "Iterable[Sequence[IntegralT]]"}}, cp);
    note("addCpInverse", {{"variables", "Sequence[VariableT]"}, {"inverse_variables", "Sequence[VariableT]"}}, cp);
    note("addCpMapDomain", {{"var", "IVar"}, {"bool_var_array", "Iterable[IVar]"}, {"offset", "IntegralT"}});
    note("addCpImplication", {{"a", "LiteralT"}, {"b", "LiteralT"}}, cp);
    for (const char *op : {"addCpBoolTrueOr", "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue"})
        note(op, {{"literals", "Iterable[LiteralT]"}}, cp);
    note("addCpExactlyNumIsTrue", {{"literals", "Iterable[LiteralT]"}, {"num", "int"}}, cp);
    note("addCpGenConstrCumulative", {{"intervals", "Iterable"}, {"demands", "Iterable"}}, cp);
    note("addCpGenConstrAutomaton", {{"transition_expressions", "Sequence"}, {"final_states", "Sequence"},
                                     {"transition_triples", "Sequence[Tuple]"}}, cp);
    note("addCpGenConstrFlowBalance", {{"times", "Iterable"}, {"level_changes", "Iterable"}, {"min_level", "int"},
                                       {"max_level", "int"}, {"activity_vars", "Optional[Iterable]"}}, cp);
    note("addCpConstr", {{"name", "str"}}, cp);
    note("addVarFromDomain", {{"domain", "CpDomain"}, {"name", "str"}});
    note("addVarsFromDomain", {{"domain", "CpDomain"}, {"name", "str"}});
    note("addCpExprInDomain", {{"domain", "CpDomain"}}, cp);
    note("addCpBoolAssumptions", {{"boolvars", "Iterable[IVar]"}});
    note("debugHint", {{"enable", "bool"}});
    // The contract's general maximum and minimum, forwarded with the contract's declared types.
    nb::object contract = py_attr("zarn.interface_", "IModel").attr("__dict__");
    // Copies the declared types from the contract's own methods, so the two signatures cannot
    // drift apart.
    for (const char *op : {"addGenConstrMax", "addGenConstrMin"}) annotate_like(body[op], contract[op]);
}

}  // namespace

// The order is fixed: the namespace is filled first, the class is built next, and the annotations
// come last because they resolve their type strings in that namespace.
ZARN_MODULE(cpmodel) {
    g["Fraction"] = py_attr("fractions", "Fraction");
    g["ceil"] = py_attr("math", "ceil");
    g["floor"] = py_attr("math", "floor");
    for (const char *n : {"Any", "Generator", "Iterable", "List", "Literal", "Optional", "Sequence", "Tuple", "Union"})
        g[n] = py_attr("typing", n);
    g["override"] = py_attr("typing_extensions", "override");
    g["name_str"] = py_attr("zarn.func", "name_str");
    g["tupledict"] = tupledict_class();
    for (const char *n : {"get_combinations", "is_list_or_tuple", "pre_condition", "get_update_lub"})
        g[n] = py_attr("zarn.utilx", n);
    for (const char *n : {"ICpConstraint", "ICpModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "Vtype", "Params", "SOSType"})
        g[n] = constants_attr(n);

    nb::handle union_ = py_attr("typing", "Union");
    nb::handle int_ = builtin("int"), float_ = builtin("float"), bool_ = builtin("bool");
    g["Real"] = union_[nb::make_tuple(float_, int_)];
    g["IntegralT"] = int_;
    // A tuple of classes, the form that `isinstance` accepts, while the singular `IntegralT` is
    // the one used in type declarations.
    g["IntegralTypes"] = nb::make_tuple(int_);
    g["NumberT"] = union_[nb::make_tuple(int_, float_)];
    g["NumberTypes"] = nb::make_tuple(int_, float_);
    // `IVar` is given as a string, which `typing` stores as a forward reference, to be resolved by
    // name later on.
    nb::object literal_t = union_[nb::make_tuple(nb::str("IVar"), int_, bool_)];
    g["LiteralT"] = literal_t;
    g["BoolVarT"] = py_attr("zarn.interface_", "IVar");
    g["VariableT"] = union_[nb::make_tuple(nb::str("IVar"), int_)];
    g["ArcT"] = py_attr("typing", "Tuple")[nb::make_tuple(int_, int_, literal_t)];

    nb::handle icpmodel = py_attr("zarn.interface_", "ICpModel");
    // Python requires the metaclass of a new class to fit those of its bases. Reusing the
    // metaclass of ICpModel meets that whatever it is.
    nb::object meta = nb::borrow((PyObject *)Py_TYPE(icpmodel.ptr()));
    // class_body runs here, once, and also records the `addVar` function that add_vars compares
    // against.
    g["CpModel"] = make_class("CpModel", nb::make_tuple(icpmodel), class_body(), nb::str(kModule), meta);
    annotate_cp_model(g["CpModel"], g);
}

}  // namespace zarn
