// zarn.commonsolver: CommonModelSolver, the linear backend over OR-Tools' pywraplp, with the row
// classes that give engine rows their dual value and restate bounded expressions.
//
// The backend is a Python class derived from the model contract IModel; its methods are C++.
// Variables, rows and expressions handed out are pywraplp's own objects. General constraints are
// big-M rows whose constant comes from the bounds of the variables involved.
#include "common/kit.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "common/lp_names.hpp"
#include "ortools_lp/model_file.hpp"
#include "ortools_lp/name_book.hpp"
#include "ortools_lp/solution.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.commonsolver";
constexpr const char *kSolverField = "_CommonModelSolver__solver";
constexpr double kInf = (double)INFINITY_BOUND;

// ---------------------------------------------------------------------------------------------
// Engine handles, looked up once.

nb::handle pywraplp() { return import_module("ortools.linear_solver.pywraplp"); }
nb::handle engine_solver_class() { return py_attr("ortools.linear_solver.pywraplp", "Solver"); }
nb::handle sum_array() { return py_attr("ortools.linear_solver.pywraplp", "SumArray"); }
nb::handle natural_row_class() { return py_attr("ortools.linear_solver.pywraplp", "LinearConstraint"); }

// The key under which GetCoeffs reports the constant term; set when the module is filled.
PyObject *g_offset_key = nullptr;
// The module's own LinearConstraint class; set when the module is filled.
PyObject *g_row_class = nullptr;

nb::handle imodel() { return py_attr("zarn.interface_", "IModel"); }

// Interned attribute names of the hot paths.
struct Names {
    nb::object lb, ub, name, NumVar, IntVar, Add, v_type, _solver, solver, GetCoeffs, n_cont, n_int,
        n_bin, addVar, addVars, addConstr, engine;
};
const Names &names() {
    static const Names *n = [] {
        auto s = [](const char *t) { return nb::borrow(intern(t)); };
        return new Names{s("lb"),          s("ub"),          s("name"),
                         s("NumVar"),      s("IntVar"),      s("Add"),
                         s("v_type"),      s("_solver"),     s(kSolverField),
                         s("GetCoeffs"),   s("_num_coutinuous_vars"),
                         s("_num_inter_vars"), s("_num_binary_vars"),
                         s("addVar"),      s("addVars"),     s("addConstr"),
                         s("_engine")};
    }();
    return *n;
}

// ---------------------------------------------------------------------------------------------
// Small Python helpers.

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object row(nb::handle a, int op, nb::handle b) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
nb::object num(double v) { return nb::float_(v); }
// Whether `o` has the attribute GetCoeffs, as hasattr tells (an engine variable finds it on its
// VariableExpr: told without building one where bounds::ortools_variable_has can tell).
bool has_coeffs(nb::handle o) {
    int has = bounds::ortools_variable_has(o.ptr(), names().GetCoeffs.ptr());
    if (has >= 0) return has == 1;
    return PyObject_HasAttr(o.ptr(), names().GetCoeffs.ptr());
}
// expr.GetCoeffs() (an engine variable's is called on its VariableExpr directly where
// bounds::ortools_variable_call can).
nb::object get_coeffs(nb::handle expr) {
    PyObject *r;
    if (!bounds::ortools_variable_call(expr.ptr(), names().GetCoeffs.ptr(), &r))
        r = PyObject_CallMethodNoArgs(expr.ptr(), names().GetCoeffs.ptr());
    return checked(r);
}
bool is_number(nb::handle o) {
    return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()) ||
           (!PyBool_Check(o.ptr()) && PyNumber_Check(o.ptr()) && !has_coeffs(o));
}

// The engine solver of a backend; a released one is an error of its own.
nb::object solver_of(nb::handle self) {
    nb::object s = getattr_fast(self, names().solver);
    if (s.is_none() || s.ptr() == solving_mark()) [[unlikely]] {
        if (!s.is_none()) raise_solving("an operation on the model");
        raise(PyExc_RuntimeError, "the OR-Tools solver of this model was released by close()");
    }
    return s;
}

void bump(nb::handle self, const nb::object &field) {
    nb::object v = getattr_fast(self, field);
    setattr_fast(self, field, add(v, nb::int_(1)));
}

// ---------------------------------------------------------------------------------------------
// Engine objects and who owns them.
//
// An engine variable or row is a view into the engine solver that made it: once that solver is
// emptied or destroyed, reading the object reads freed memory. So every variable and row handed
// out carries its engine solver in the attribute `_engine`, which keeps that solver alive for as
// long as the object lives, and `clear` gives the backend a fresh engine solver instead of
// emptying the old one in place. Objects made before `clear` or `close` keep reading their own
// (old) model.
//
// The engine aborts the process, crashes or silently drops the term when a row, the objective or
// a hint names a column of another solver, so every column is checked against the backend's
// current engine solver before it reaches the engine.

// The engine's own extension functions, called without the Python wrappers around them.
nb::handle raw(const char *name) { return py_attr("ortools.linear_solver._pywraplp", name); }
nb::handle variable_class() { return py_attr("ortools.linear_solver.pywraplp", "Variable"); }

void tag(nb::handle obj, nb::handle engine) { setattr_fast(obj, names().engine, engine); }

// What to hand the engine's functions for a proxy: its `this`, which they read from it first
// themselves (given the handle, they skip the longer test that a proxy takes them through); the
// proxy itself when it has none, so that the engine reports it as before.
PyObject *engine_arg(PyObject *proxy, nb::object &held) {
    PyObject *handle = PyObject_GetAttr(proxy, ZARN_STR("this"));
    if (!handle) {
        PyErr_Clear();
        return proxy;
    }
    held = nb::steal(handle);
    return handle;
}

// The address of the engine object behind a proxy.
nb::object engine_pointer(nb::handle obj) {
    nb::object ptr = checked(PyObject_GetAttrString(obj.ptr(), "this"));
    return checked(PyNumber_Long(ptr.ptr()));
}

// Raises unless `var` is a column of `engine`; `what` names the operation or argument.
void require_column(nb::handle var, nb::handle engine, const char *what) {
    if (!PyObject_TypeCheck(var.ptr(), (PyTypeObject *)variable_class().ptr()))
        raise(PyExc_TypeError, std::string(what) + ": expected an OR-Tools variable of this model, got " + zarn::repr(var));
    PyObject *owner = PyObject_GetAttr(var.ptr(), names().engine.ptr());
    if (owner) {
        nb::object held = nb::steal(owner);
        require_owner(owner, engine.ptr(), var, what);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // Made outside this backend (through the engine directly): it must be the engine's own
    // column at its index.
    long long index = nb::cast<long long>(raw("Variable_index")(var));
    long long count = nb::cast<long long>(raw("Solver_NumVariables")(engine));
    if (index < 0 || index >= count ||
        !eq(engine_pointer(raw("Solver_variable")(engine, index)), engine_pointer(var)))
        raise_foreign(var, what);
    tag(var, engine);
}

// The terms of a linear expression as the engine takes them, every column checked and every
// number finite. `columns` and `values` point into `held`, which owns a reference to every key
// and coefficient read, so user code run by a conversion cannot free them under us.
struct Terms {
    std::vector<nb::object> held;
    std::vector<PyObject *> columns, values;
    double offset = 0.0;
};

// The terms of a coefficient mapping that GetCoeffs returned (a dict).
void read_terms(Terms &t, nb::handle coeffs, nb::handle engine, const char *what) {
    // First every entry, with a reference of our own (no Python code runs in this loop).
    Py_ssize_t n = PyDict_GET_SIZE(coeffs.ptr());
    std::vector<PyObject *> keys, vals;
    keys.reserve((size_t)n);
    vals.reserve((size_t)n);
    t.held.reserve(2 * (size_t)n);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(coeffs.ptr(), &pos, &key, &value)) {
        t.held.push_back(nb::borrow(key));
        t.held.push_back(nb::borrow(value));
        keys.push_back(key);
        vals.push_back(value);
    }
    // Then the conversions, which may run user code (a coefficient's __float__).
    bool foreign = false;
    t.columns.reserve(keys.size());
    t.values.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        key = keys[i];
        value = vals[i];
        bool plain = PyFloat_CheckExact(value) || PyLong_CheckExact(value);
        foreign |= !plain;
        double c = as_double(value);
        if (key == g_offset_key) {
            t.offset = c;
            continue;
        }
        require_column(key, engine, what);
        if (!std::isfinite(c))
            raise(PyExc_ValueError, std::string("the coefficient of ") + zarn::repr(raw("Variable_name")(nb::handle(key))) +
                                        " in " + what + " is " + zarn::repr(nb::handle(value)) + ", not a finite number");
        if (!PyFloat_CheckExact(value)) {
            // The engine takes a float.
            t.held.push_back(num(c));
            value = t.held.back().ptr();
        }
        t.columns.push_back(key);
        t.values.push_back(value);
    }
    // A conversion that changed the expression leaves us with terms of another expression.
    if (foreign) {
        bool same = PyDict_GET_SIZE(coeffs.ptr()) == (Py_ssize_t)keys.size();
        for (size_t i = 0; same && i < keys.size(); ++i) {
            PyObject *now = PyDict_GetItemWithError(coeffs.ptr(), keys[i]);
            if (!now && PyErr_Occurred()) throw nb::python_error();
            same = now == vals[i];
        }
        if (!same)
            raise(PyExc_RuntimeError, std::string(what) + " changed during the query: converting a coefficient "
                                                          "to float changed the expression being read");
    }
}

Terms checked_terms(nb::handle expr, nb::handle engine, const char *what) {
    Terms t;
    if (is_number(expr)) {
        t.offset = as_double(expr);
    } else {
        if (!has_coeffs(expr))
            raise(PyExc_TypeError, std::string(what) + " must be a linear expression of this model's variables, got " +
                                       zarn::repr(expr));
        nb::object coeffs = get_coeffs(expr);
        if (!PyDict_Check(coeffs.ptr())) raise(PyExc_TypeError, "GetCoeffs must return a mapping");
        read_terms(t, coeffs, engine, what);
    }
    if (!std::isfinite(t.offset))
        raise(PyExc_ValueError, std::string("the constant term of ") + what + " is " +
                                    zarn::repr(num(t.offset)) + ", not a finite number");
    return t;
}

// fn(target, column, value) for every term, straight into the engine.
void set_coefficients(nb::handle fn, nb::handle target, const Terms &t) {
    nb::object target_held;
    PyObject *target_arg = engine_arg(target.ptr(), target_held);
    for (size_t i = 0; i < t.columns.size(); ++i) {
        nb::object column_held;
        PyObject *args[3] = {target_arg, engine_arg(t.columns[i], column_held), t.values[i]};
        PyObject *r = PyObject_Vectorcall(fn.ptr(), args, 3, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
}

// ---------------------------------------------------------------------------------------------
// Bounds of the variables in an expression.

double var_bound(nb::handle var, const nb::object &which) {
    return as_double(ortools_lp::read_bound(var, which.ptr() == names().ub.ptr()));
}

// Walks the coefficient mapping of an OR-Tools expression: fn(is_offset, key, coefficient).
template <typename F>
void for_each_coeff(nb::handle expr, F &&fn) {
    nb::object coeffs = get_coeffs(expr);
    if (!PyDict_Check(coeffs.ptr())) raise(PyExc_TypeError, "GetCoeffs must return a mapping");
    // The entries first, each held, since a conversion may run user code that changes the mapping.
    std::vector<std::pair<nb::object, nb::object>> entries;
    entries.reserve((size_t)PyDict_GET_SIZE(coeffs.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(coeffs.ptr(), &pos, &key, &value)) entries.emplace_back(nb::borrow(key), nb::borrow(value));
    for (auto &[k, v] : entries) fn(k.ptr() == g_offset_key, nb::handle(k), as_double(v));
}

void require_expression(nb::handle expr, const char *what) {
    if (!has_coeffs(expr))
        raise(PyExc_TypeError, std::string(what) + " needs a variable or a linear expression, got " +
                                   zarn::repr(expr));
}

// 1 + the largest magnitude the expression can take over its variables' boxes, capped at the
// model's INFINITY property. A zero coefficient adds nothing, whatever the variable's bounds.
nb::object calc_ava_m(nb::handle self, nb::handle expr) {
    bounds::Cap cap = bounds::model_cap(self);
    if (is_number(expr)) {
        double m = std::fabs(as_double(expr)) + 1.0;
        if (!(m <= cap.limit)) return cap.value;
        return num(m);
    }
    require_expression(expr, "the automatic big-M");
    bool any = false;
    double m = 0.0;
    for_each_coeff(expr, [&](bool offset, nb::handle key, double c) {
        any = true;
        if (offset) {
            m += std::fabs(c);
            return;
        }
        if (c == 0.0) return;
        double lb = var_bound(key, names().lb), ub = var_bound(key, names().ub);
        m += std::max(std::fabs(lb), std::fabs(ub)) * std::fabs(c);
    });
    if (!any) return nb::int_(1);
    m += 1.0;
    if (!(m <= cap.limit)) return cap.value;
    return num(m);
}

// ---------------------------------------------------------------------------------------------
// Bounded expressions (what comparing OR-Tools expressions gives).

nb::object private_field(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void require_row(nb::handle constr) {
    if (!nb::isinstance(constr, natural_row_class()))
        raise(PyExc_TypeError, "expected a linear row built with the comparison operators (such as "
                               "x + y <= 3), got " + zarn::repr(constr));
}

// The expression and bounds of a row, read in that order (expression, upper, lower) once it is
// checked to be one.
struct RowFields {
    nb::object expr, lb, ub;
};
RowFields row_fields(nb::handle constraint) {
    require_row(constraint);
    nb::object expr = private_field(constraint, "_LinearConstraint__expr");
    nb::object ub = private_field(constraint, "_LinearConstraint__ub");
    nb::object lb = private_field(constraint, "_LinearConstraint__lb");
    return {expr, lb, ub};
}

nb::object change_to_linear_constraint(nb::handle constraint) {
    RowFields f = row_fields(constraint);
    return nb::handle(g_row_class)(f.expr, f.lb, f.ub);
}

// Bounds net of the expression's constant; `c` receives that constant.
// `coeffs_out`, when given, receives the expression's coefficient mapping (if it has one).
std::pair<nb::object, nb::object> net_bounds(nb::handle expr, nb::handle lb_raw, nb::handle ub_raw,
                                              double &c, nb::object *coeffs_out = nullptr) {
    c = 0.0;
    if (!is_number(expr)) {
        nb::object coeffs = get_coeffs(expr);
        if (coeffs_out) *coeffs_out = coeffs;
        PyObject *v = PyDict_GetItemWithError(coeffs.ptr(), g_offset_key);
        if (v) c = as_double(nb::borrow(v));
        else if (PyErr_Occurred()) throw nb::python_error();
    } else {
        c = as_double(expr);
    }
    nb::object lb = nb::int_(-INFINITY_BOUND), ub = nb::borrow(infinity());
    double l = as_double(lb_raw), u = as_double(ub_raw);
    // A NaN side would read as a missing one and the row would silently vanish.
    require_not_nan(l, "the lower bound of the row");
    require_not_nan(u, "the upper bound of the row");
    require_not_nan(c, "the constant term of the row");
    if (l > -kInf) lb = num(l - c);
    if (u < kInf) ub = num(u - c);
    return {lb, ub};
}

struct RowParts {
    nb::object lb, ub, expr;
    // The coefficients of the row's own expression, when its checks give what those of `expr` (that
    // expression less its constant) give: the row's expression is one of the engine's own kinds
    // (a sum, a variable, a product by a number) and `expr` the engine's sum of it and a number, so
    // that their coefficient mappings hold the same numbers (a sum's mapping is built item by item,
    // in order); every number is a plain int or float, and the constant is finite (less itself it
    // is 0). Invalid otherwise.
    nb::object coeffs;
    // `expr` is the row's own expression itself (see row_parts).
    bool own = false;
};

// The row's bounds net of its expression's constant, and that expression less the constant. (The
// row in the package's own class, which the conversion makes, holds the same three objects: its
// constructor only stores them.) With `share`, a row whose expression is of the engine's own kinds
// and has the constant 0 gives that expression itself: less 0 (the engine's sum with a constant of
// -0.0, which adds nothing to any number) it gives the same coefficients in every row built of it.
RowParts row_parts(nb::handle constr, bool share = false) {
    RowFields f = row_fields(constr);
    double c = 0.0;
    nb::object coeffs;
    auto [lb, ub] = net_bounds(f.expr, f.lb, f.ub, c, &coeffs);
    static const char *const natural = "ortools.linear_solver.python.linear_solver_natural_api";
    PyTypeObject *sum = (PyTypeObject *)sum_array().ptr(), *type = Py_TYPE(f.expr.ptr());
    bool engine_sum = type == sum || type == (PyTypeObject *)py_attr(natural, "VariableExpr").ptr() ||
                      type == (PyTypeObject *)py_attr(natural, "ProductCst").ptr();
    bool readable = engine_sum && coeffs.is_valid() && PyDict_Check(coeffs.ptr()) && std::isfinite(c);
    if (readable) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (readable && PyDict_Next(coeffs.ptr(), &pos, &key, &value))
            readable = PyFloat_CheckExact(value) || PyLong_CheckExact(value);
    }
    RowParts parts{lb, ub, nb::object(), nb::object()};
    parts.own = share && readable && c == 0.0;
    parts.expr = parts.own ? f.expr : sub(f.expr, num(c));
    if (readable && (parts.own || Py_TYPE(parts.expr.ptr()) == sum)) parts.coeffs = std::move(coeffs);
    return parts;
}

// ---------------------------------------------------------------------------------------------
// Unique names for engines that need them (CBC; see name_book.hpp), kept per backend in a capsule.

struct NameBooks {
    lp_names::NameBook vars{"auto_v_"}, rows{"auto_c_"};
    // The engine solver last asked for its counts, and the SWIG handle behind it (the engine's
    // functions take the handle without looking it up on the proxy again).
    nb::object solver, handle;
    // The engine's functions that count its columns and rows.
    nb::object count_vars = nb::borrow(raw("Solver_NumVariables")),
               count_rows = nb::borrow(raw("Solver_NumConstraints"));
};

NameBooks *name_book(nb::handle self) {
    static PyObject *field = PyUnicode_InternFromString("_name_book");
    nb::object cap = checked(PyObject_GetAttr(self.ptr(), field));
    if (cap.is_none()) return nullptr;
    return static_cast<NameBooks *>(PyCapsule_GetPointer(cap.ptr(), "zarn.NameBook"));
}

nb::object new_name_book() {
    PyObject *cap = PyCapsule_New(new NameBooks(), "zarn.NameBook", [](PyObject *c) {
        delete static_cast<NameBooks *>(PyCapsule_GetPointer(c, "zarn.NameBook"));
    });
    return checked(cap);
}

// The name to hand the engine for a new column or row; `count_fn` is the engine's own count
// (called without the Python wrapper around it).
nb::object claim_name(NameBooks &books, lp_names::NameBook &book, nb::handle name, nb::handle solver,
                      bool column) {
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);  // the engine reports the type
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw nb::python_error();
    if (!books.solver.is_valid() || !books.solver.is(solver)) {
        books.solver = nb::borrow(solver);
        books.handle = checked(PyObject_GetAttrString(solver.ptr(), "this"));
    }
    PyObject *engine = books.handle.ptr();
    nb::object count = checked(
        PyObject_Vectorcall((column ? books.count_vars : books.count_rows).ptr(), &engine, 1, nullptr));
    long long index = PyLong_AsLongLong(count.ptr());
    if (index == -1 && PyErr_Occurred()) throw nb::python_error();
    // Items made through the engine directly: the book learns the names they hold.
    for (long long k = book.size(); k < index; ++k) {
        nb::object item = raw(column ? "Solver_variable" : "Solver_constraint")(solver, k);
        book.record(str(raw(column ? "Variable_name" : "Constraint_name")(item)));
    }
    auto eff = book.claim(std::string_view(text, (size_t)size), index);
    if (!eff) return nb::borrow(name);
    return nb::str(eff->c_str(), eff->size());
}

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle.

void init_fields(nb::handle self) {
    setattr_fast(self, nb::str("_objective_n_list"), nb::list());
    setattr_fast(self, names().n_int, nb::int_(0));
    setattr_fast(self, names().n_bin, nb::int_(0));
    setattr_fast(self, names().n_cont, nb::int_(0));
    self.attr("_solve_ms") = nb::int_(0);
    self.attr("_solved") = nb::bool_(false);  // whether the current engine solver has solved
    if (NameBooks *book = name_book(self)) {
        book->vars.clear();
        book->rows.clear();
        book->solver = nb::object();
        book->handle = nb::object();
    }
}

nb::object create_engine(nb::handle solver_id) {
    nb::object solver = engine_solver_class().attr("CreateSolver")(solver_id);
    if (solver.is_none())
        raise(PyExc_ValueError, "OR-Tools cannot create a linear solver for solver_id " + zarn::repr(solver_id) +
                                    ": the id is unknown or the installed OR-Tools lacks that solver");
    return solver;
}

// Settings made on the engine solver itself outlive `clear`: a fresh engine solver gets them again.
void apply_engine_settings(nb::handle self, nb::handle solver) {
    nb::object threads = self.attr("_num_threads");
    if (!threads.is_none()) solver.attr("SetNumThreads")(threads);
    solver.attr("set_time_limit")(self.attr("_time_limit_ms"));
}

void cms_init(nb::handle self, nb::handle solver_id, nb::handle name) {
    check_name(name, "the model name");
    imodel().attr("__init__")(self, solver_id, name);
    self.attr("_name") = name;
    if (!PyUnicode_Check(solver_id.ptr()))
        raise(PyExc_TypeError, "solver_id must be a str naming an OR-Tools linear solver, got " +
                                   zarn::repr(solver_id));
    nb::object solver = create_engine(solver_id);
    setattr_fast(self, names().solver, solver);
    std::string version = str(solver.attr("SolverVersion")());
    bool is_cbc = version.rfind("Cbc", 0) == 0;
    self.attr("_name_book") = is_cbc ? new_name_book() : nb::none();
    // Which engine the id gave: parameters reach some engines only through their own text.
    // (OR-Tools' HiGHS calls itself "PDLP Solver", so HiGHS is known by its id.)
    const char *kind = is_cbc                                         ? "CBC"
                       : version.rfind("CP-SAT", 0) == 0               ? "SAT"
                       : version.rfind("Bop", 0) == 0                  ? "BOP"
                       : str(solver_id.attr("upper")()).rfind("HIGHS", 0) == 0 ? "HIGHS"
                                                                       : "";
    self.attr("_engine_kind") = nb::str(kind);
    self.attr("_num_threads") = nb::none();    // set by setNumThreads
    self.attr("_time_limit_ms") = nb::int_(0);  // set by setTimeLimit; 0 is no limit
    init_fields(self);
}

// The backend continues on a fresh, empty engine solver. The old one is not emptied: variables
// and rows handed out before hold it (see `tag`) and stay readable; it goes when they go.
void cms_clear(nb::handle self) {
    solver_of(self);  // a closed backend stays closed
    nb::object fresh = create_engine(self.attr("solver_id"));
    apply_engine_settings(self, fresh);
    setattr_fast(self, names().solver, fresh);
    init_fields(self);
}

void cms_close(nb::handle self) {
    if (getattr_fast(self, names().solver).is_none()) return;
    self.attr("clear")();
    setattr_fast(self, names().solver, nb::none());
}

// ---------------------------------------------------------------------------------------------
// Variables and rows.

constexpr double kEngineInf = std::numeric_limits<double>::infinity();

std::string engine_kind(nb::handle self) { return str(getattr_fast(self, ZARN_STR("_engine_kind"))); }
// engine_kind(self) == kind, without a copy of the text when the field is a str itself.
bool engine_kind_is(nb::handle self, const char *kind) {
    nb::object k = getattr_fast(self, ZARN_STR("_engine_kind"));
    if (PyUnicode_CheckExact(k.ptr()) && PyUnicode_IS_ASCII(k.ptr()))
        return PyUnicode_CompareWithASCIIString(k.ptr(), kind) == 0;
    return str(k) == kind;
}

// A bound as the engine takes it: a number at or beyond the package's INFINITY is the engine's
// infinity; other values pass unchanged (the engine reports a type it refuses). BOP takes no
// infinite bound at all: there the package's INFINITY stays its bound.
nb::object engine_number(nb::handle self, nb::handle bound) {
    if (!PyFloat_Check(bound.ptr()) && !PyLong_Check(bound.ptr())) return nb::borrow(bound);
    double d = as_double(bound);
    if (std::fabs(d) < kInf) return nb::borrow(bound);
    double e = engine_bound(d, engine_kind_is(self, "BOP") ? kInf : kEngineInf);
    return e == d ? nb::borrow(bound) : num(e);
}

nb::object cms_add_var(nb::handle self, nb::handle lb, nb::handle ub, nb::handle vt, nb::handle name) {
    const Names &n = names();
    nb::handle C = vtype::CONTINUOUS(), I = vtype::INTEGER(), B = vtype::BINARY();
    // The first match by equality decides, CONTINUOUS first.
    int kind;
    if (vt.ptr() == C.ptr()) kind = 0;
    else if (vt.ptr() == I.ptr()) kind = 1;
    else if (vt.ptr() == B.ptr()) kind = 2;
    else if (eq(vt, C)) kind = 0;
    else if (eq(vt, I)) kind = 1;
    else if (eq(vt, B)) kind = 2;
    else
        raise(PyExc_ValueError, "vtype must be Vtype.CONTINUOUS, Vtype.INTEGER or Vtype.BINARY, got " +
                                    zarn::repr(vt));
    nb::object solver = solver_of(self);
    check_name(name, "the variable name", true);
    for (nb::handle bound : {lb, ub})
        if (PyFloat_Check(bound.ptr()) && std::isnan(PyFloat_AS_DOUBLE(bound.ptr())))
            raise(PyExc_ValueError, "the bounds of a variable must be numbers, got nan");
    nb::object lo = nb::borrow(lb), hi = nb::borrow(ub);
    if (kind == 2) std::tie(lo, hi) = get_update_lub(lb, ub, B);  // a 0-1 variable stays within [0, 1]
    // The package's INFINITY is no finite bound for the engine: some engines (CBC) then return
    // points that violate rows.
    nb::object lo_e = engine_number(self, lo), hi_e = engine_number(self, hi);
    nb::object engine_name = nb::borrow(name);
    if (NameBooks *book = name_book(self))
        engine_name = claim_name(*book, book->vars, name, solver, true);
    bump(self, kind == 0 ? n.n_cont : kind == 1 ? n.n_int : n.n_bin);
    static const nb::handle num_var = raw("Solver_NumVar"), int_var = raw("Solver_IntVar");
    nb::object solver_held;
    PyObject *args[4] = {engine_arg(solver.ptr(), solver_held), lo_e.ptr(), hi_e.ptr(), engine_name.ptr()};
    nb::object var = checked(PyObject_Vectorcall((kind == 0 ? num_var : int_var).ptr(), args, 4, nullptr));
    setattr_fast(var, n.v_type, vt);
    setattr_fast(var, n._solver, self);
    tag(var, solver);
    return var;
}

// The backend's own addVar, set when the class is made.
PyObject *g_own_add_var = nullptr;

// The shared body, which makes each variable through the model's addVar: while that is this
// backend's own, called here directly (the same call without a Python call per key).
nb::object cms_add_vars(nb::handle self, nb::handle indices, nb::handle lb, nb::handle ub, nb::handle vt,
                        nb::handle name) {
    contracts::VarMaker make = [&](nb::handle var_name) { return cms_add_var(self, lb, ub, vt, var_name); };
    return contracts::body_add_vars_own(self, nb::borrow<nb::args>(indices), lb, ub, vt, name, g_own_add_var, make);
}

nb::object row_name(nb::handle self, nb::handle solver, nb::handle name) {
    check_name(name, "the row name", true);
    if (NameBooks *book = name_book(self))
        return claim_name(*book, book->rows, name, solver, false);
    return nb::borrow(name);
}

// A bounded expression becomes an engine row as the engine's own Add makes it (bounds net of the
// expression's constant, a side beyond the engine's infinity left open), after its columns and
// numbers are checked, so that nothing is added when they are refused. Anything else goes to the
// engine's Add as it is.
struct PreparedRow {
    nb::object item;  // a row that is not a bounded expression: for the engine's Add
    Terms terms;
    double lb = 0, ub = 0;
};

PreparedRow prepare_row(nb::handle solver, nb::handle lin_expr) {
    PreparedRow r;
    if (!PyObject_TypeCheck(lin_expr.ptr(), (PyTypeObject *)natural_row_class().ptr())) {
        // The engine's Add takes a truth value too (a comparison of two numbers): no row, or one
        // that cannot hold.
        if (!PyBool_Check(lin_expr.ptr()))
            raise(PyExc_TypeError, "expected a linear row built with the comparison operators (such as x + y <= 3), "
                                   "got " + zarn::repr(lin_expr));
        r.item = nb::borrow(lin_expr);
        return r;
    }
    nb::object expr = private_field(lin_expr, "_LinearConstraint__expr");
    double l = as_double(private_field(lin_expr, "_LinearConstraint__lb"));
    double u = as_double(private_field(lin_expr, "_LinearConstraint__ub"));
    if (std::isnan(l) || std::isnan(u)) raise(PyExc_ValueError, "a bound of the row is nan, not a number");
    r.terms = checked_terms(expr, solver, "the row");
    // A side at or beyond the package's INFINITY is open, whatever the constant.
    constexpr double inf = kEngineInf;
    l = engine_bound(l, inf);
    u = engine_bound(u, inf);
    r.lb = l > -inf ? l - r.terms.offset : -inf;
    r.ub = u < inf ? u - r.terms.offset : inf;
    return r;
}

nb::object add_prepared(nb::handle self, nb::handle solver, const PreparedRow &r, nb::handle name) {
    nb::object row;
    if (r.item.is_valid()) {
        row = solver.attr(names().Add)(r.item, row_name(self, solver, name));
    } else {
        static const nb::handle make_row = raw("Solver_Constraint");
        nb::object lb = num(r.lb), ub = num(r.ub), engine_name = row_name(self, solver, name), solver_held;
        PyObject *args[4] = {engine_arg(solver.ptr(), solver_held), lb.ptr(), ub.ptr(), engine_name.ptr()};
        row = checked(PyObject_Vectorcall(make_row.ptr(), args, 4, nullptr));
        set_coefficients(raw("Constraint_SetCoefficient"), row, r.terms);
    }
    tag(row, solver);
    return row;
}

nb::object cms_add_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    nb::object solver = solver_of(self);
    return add_prepared(self, solver, prepare_row(solver, lin_expr), name);
}

// The backend's own addConstr, set when the class is made: a subclass that overrides it gets every
// row of addConstrs through its own (after all of them are checked).
PyObject *g_own_add_constr = nullptr;

// The rows' names, c_0, c_1, ... (all checked before the first row goes in).
std::vector<nb::object> constrs_names(nb::handle name, size_t count) {
    std::vector<nb::object> row_names;
    row_names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        nb::object key = nb::int_((long long)i);
        PyObject *k = key.ptr();
        nb::object n = name_str_filter_empty(name, &k, 1);
        check_name(n, "the row name", true);
        row_names.push_back(n);
    }
    return row_names;
}

// Every row is read and checked before the first one goes into the engine, so a refused row leaves
// the model as it was. With the backend's own addConstr the rows are checked as they are read and
// each condition is dropped at once (its terms are all a row needs): a generator of many rows then
// leaves no garbage behind for the cyclic collector to walk. The whole argument is still read
// before any error of a check is raised, as when it is read first and checked after.
void cms_add_constrs(nb::handle self, nb::handle lin_exprs, nb::handle name) {
    if (!is_list_or_tuple(lin_exprs) && !is_generator(lin_exprs))
        raise(PyExc_RuntimeError, "constraint conditions are not a set or list");
    nb::object solver = solver_of(self);
    nb::object own = checked(PyObject_GetAttr((PyObject *)Py_TYPE(self.ptr()), names().addConstr.ptr()));
    if (own.ptr() != g_own_add_constr) {
        // A subclass's addConstr takes the conditions themselves.
        nb::list items = contracts::to_list(lin_exprs);
        for (nb::handle item : items) prepare_row(solver, item);
        std::vector<nb::object> row_names = constrs_names(name, (size_t)PyList_GET_SIZE(items.ptr()));
        nb::object add_constr = self.attr(names().addConstr);
        for (size_t i = 0; i < row_names.size(); ++i)
            add_constr(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i), row_names[i]);
        return;
    }
    std::vector<PreparedRow> rows;
    // A list or tuple is read from a copy (a check that runs user code cannot change what is read);
    // the caller holds its conditions anyway.
    nb::object source = nb::borrow(lin_exprs);
    if (is_list_or_tuple(lin_exprs)) {
        source = contracts::to_list(lin_exprs);
        rows.reserve((size_t)PyList_GET_SIZE(source.ptr()));
    }
    nb::object it = checked(PyObject_GetIter(source.ptr()));
    std::exception_ptr refused;  // the first check that failed; the rest is still read
    size_t count = 0;
    while (PyObject *raw_item = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw_item);
        ++count;
        if (refused) continue;
        try {
            rows.push_back(prepare_row(solver, item));
        } catch (...) {
            refused = std::current_exception();
            rows.clear();
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (refused) std::rethrow_exception(refused);
    std::vector<nb::object> row_names = constrs_names(name, count);
    for (size_t i = 0; i < rows.size(); ++i) add_prepared(self, solver, rows[i], row_names[i]);
}

// The engine's variables or rows, each carrying its engine solver.
nb::object tagged_list(nb::handle self, const char *which) {
    nb::object solver = solver_of(self);
    nb::object items = solver.attr(which)();
    for (nb::handle item : items) tag(item, solver);
    return items;
}

nb::object cms_num_vars(nb::handle self, nb::handle vt) {
    const Names &n = names();
    if (vt.ptr() == vtype::CONTINUOUS().ptr()) return getattr_fast(self, n.n_cont);
    if (vt.ptr() == vtype::INTEGER().ptr()) return getattr_fast(self, n.n_int);
    if (vt.ptr() == vtype::BINARY().ptr()) return getattr_fast(self, n.n_bin);
    return solver_of(self).attr("NumVariables")();
}

nb::object cms_get_var_type(nb::handle, nb::handle var) {
    if (!truthy(var.attr("integer")())) return nb::borrow(vtype::CONTINUOUS());
    if (var_bound(var, names().lb) == 0.0 && var_bound(var, names().ub) == 1.0)
        return nb::borrow(vtype::BINARY());
    return nb::borrow(vtype::INTEGER());
}

bool is_highs(nb::handle self) { return engine_kind(self) == "HIGHS"; }

// Engines abort (BOP) or call the model invalid (SAT) on a hint value outside the variable's
// bounds, on a non-finite one and on a variable hinted twice. So a value must be finite, is
// clamped into the variable's bounds, and a variable given twice keeps its last value.
void cms_set_hint(nb::handle self, nb::handle start) {
    nb::object solver = solver_of(self);
    nb::list vars, values;
    nb::dict slot;  // column index -> its position in the lists
    for (nb::handle item : start) {
        auto [v, x] = unpack_pair(item);
        require_column(v, solver, "setHint");
        double value = require_finite(x, "the hint value of " + zarn::repr(v.attr("name")()));
        double lb = var_bound(v, names().lb), ub = var_bound(v, names().ub);
        if (value > ub) value = ub;
        if (value < lb) value = lb;
        // Keyed by column index: two proxies of one column are different Python objects.
        nb::object column = raw("Variable_index")(v);
        nb::object where = nb::borrow(PyDict_GetItemWithError(slot.ptr(), column.ptr()));
        if (!where.is_valid() && PyErr_Occurred()) throw nb::python_error();
        if (where.is_valid()) {
            values[nb::cast<size_t>(where)] = num(value);
            continue;
        }
        slot[column] = nb::int_(PyList_GET_SIZE(vars.ptr()));
        vars.append(v);
        values.append(num(value));
    }
    if (is_highs(self) && PyList_GET_SIZE(vars.ptr()) > 0) {
        // OR-Tools' HiGHS interface crashes the process when it solves with a hint.
        warn("the HiGHS engine of OR-Tools cannot take a start solution; the hint is ignored");
        return;
    }
    solver.attr("SetHint")(vars, values);
}

// ---------------------------------------------------------------------------------------------
// Objective, parameters and solving.

// Seconds as the engine's whole milliseconds, where 0 means no limit: a positive limit stays
// positive, and one beyond the engine's range is no limit.
nb::object time_limit_ms(nb::handle seconds) {
    if (!PyNumber_Check(seconds.ptr()))
        raise(PyExc_TypeError, "the time limit must be a number of seconds, got " + zarn::repr(seconds));
    nb::object ms_obj = mul(python_number(seconds), nb::int_(1000));  // NumPy's int8 would overflow
    double ms = as_double(ms_obj);
    if (std::isnan(ms) || ms < 0)
        raise(PyExc_ValueError, "the time limit must be a non-negative number of seconds, got " + zarn::repr(seconds));
    return nb::int_(ms >= 9.0e15 ? 0 : (long long)std::ceil(ms));
}

// Applies at once and holds for every later solve in which Params.TimeLimit is unset.
void cms_set_time_limit(nb::handle self, nb::handle seconds) {
    nb::object ms = time_limit_ms(seconds);
    solver_of(self).attr("set_time_limit")(ms);
    self.attr("_time_limit_ms") = ms;
}

void cms_set_params(nb::handle self) {
    nb::object solver = solver_of(self);
    nb::object params = self.attr("_params");
    nb::object tl = params.attr("TimeLimit");
    // Params.TimeLimit for this solve when set; otherwise the limit of setTimeLimit, if any.
    solver.attr("set_time_limit")(truthy(tl) ? time_limit_ms(tl) : self.attr("_time_limit_ms"));
    bool output = truthy(params.attr("EnableOutput"));
    solver.attr(output ? "EnableOutput" : "SuppressOutput")();
    // HiGHS prints its banner whatever the engine's quiet flag says; its own option silences it.
    if (is_highs(self))
        solver.attr("SetSolverSpecificParametersAsString")(output ? "" : "output_flag=false");
}

// Replaces the engine's objective, as the engine's Minimize and Maximize do, once the terms are
// checked.
void install_objective(nb::handle solver, const Terms &t, bool minimize) {
    nb::object objective = raw("Solver_Objective")(solver);
    raw("Objective_Clear")(objective);
    raw(minimize ? "Objective_SetMinimization" : "Objective_SetMaximization")(objective);
    raw("Objective_SetOffset")(objective, t.offset);
    set_coefficients(raw("Objective_SetCoefficient"), objective, t);
}

// A number as the engines' parameter texts take it (the text str() gives).
std::string param_text(nb::handle value) { return str(builtin("format")(value, "")); }

// The gap and the tolerance, each where the engine honours it: the solve's parameter object for
// most engines; their own parameter text for CP-SAT and BOP (the gap) and HiGHS (both, and its
// output switch), which ignore the parameter object. The text replaces the previous one, so an
// unset value is unset again.
void pass_gap_and_tolerance(nb::handle self, nb::handle solver, nb::handle p, nb::handle params_cls) {
    nb::object params = self.attr("_params");
    nb::object gap = params.attr("MIPGap"), prec = params.attr("Precision");
    if (truthy(gap)) gap = nb::float_(require_non_negative(gap, "Params.MIPGap"));
    if (truthy(prec)) prec = nb::float_(require_non_negative(prec, "Params.Precision"));
    std::string kind = engine_kind(self);
    std::string text;
    if (kind == "SAT" || kind == "BOP") {
        if (truthy(gap)) text = "relative_gap_limit:" + param_text(gap);
    } else if (kind == "HIGHS") {
        if (!truthy(params.attr("EnableOutput"))) text = "output_flag=false\n";
        if (truthy(gap)) text += "mip_rel_gap=" + param_text(gap) + "\n";
        if (truthy(prec)) text += "primal_feasibility_tolerance=" + param_text(prec) + "\n";
    } else if (truthy(gap)) {
        p.attr("SetDoubleParam")(params_cls.attr("RELATIVE_MIP_GAP"), gap);
    }
    if (kind == "SAT" || kind == "BOP" || kind == "HIGHS")
        solver.attr("SetSolverSpecificParametersAsString")(nb::str(text.c_str(), text.size()));
    if (truthy(prec) && kind != "HIGHS") {
        if (kind == "CBC")
            warn("the CBC engine of OR-Tools takes no primal tolerance; Params.Precision is ignored");
        else
            p.attr("SetDoubleParam")(params_cls.attr("PRIMAL_TOLERANCE"), prec);
    }
}

nb::object engine_status(nb::handle result) {
    nb::handle S = engine_solver_class();
    const std::pair<const char *, const char *> table[] = {{"OPTIMAL", "OPTIMAL"},
                                                           {"INFEASIBLE", "INFEASIBLE"},
                                                           {"UNBOUNDED", "UNBOUNDED"},
                                                           {"FEASIBLE", "FEASIBLE"},
                                                           {"NOT_SOLVED", "NO_SOLUTION_FOUND"}};
    for (auto &[engine, ours] : table)
        if (eq(result, S.attr(engine))) return nb::borrow(status(ours));
    return nb::borrow(status("ERROR"));
}

// Each engine solves the variables of its own kind only. SAT and BOP solve over integers: a
// continuous variable would be taken for an integer one (SAT then reports OPTIMAL for an optimum it
// missed) or refused without a reason (BOP). The linear-programming engines (GLOP, CLP, PDLP, the LP
// id of HiGHS) drop integrality: an integer variable would be solved as a continuous one, or the
// solve fails without a reason (CLP).
void require_engine_kinds(nb::handle self, nb::handle solver) {
    std::string kind = engine_kind(self);
    bool integers_only = kind == "SAT" || kind == "BOP";
    bool continuous_only = !integers_only && !truthy(solver.attr("IsMip")());
    if (!integers_only && !continuous_only) return;
    nb::handle integer = raw("Variable_integer");
    for (nb::handle v : solver.attr("variables")()) {
        if (truthy(integer(v)) != continuous_only) continue;
        std::string id = zarn::repr(self.attr("solver_id")), name = zarn::repr(raw("Variable_name")(v));
        if (integers_only)
            raise(PyExc_ValueError, "the " + kind + " engine of OR-Tools (solver_id " + id +
                                        ") solves integer variables only, and variable " + name +
                                        " is continuous (general constraints add continuous variables too): use the "
                                        "CBC, SCIP or HiGHS id for a model with continuous variables");
        raise(PyExc_ValueError, "the engine of OR-Tools for solver_id " + id +
                                    " solves linear programs only, and variable " + name +
                                    " is integer (general constraints add 0-1 variables too): use the CBC, SCIP or "
                                    "HiGHS id for a model with integer variables");
    }
}

nb::object cms_optimize(nb::handle self, nb::handle obj_type) {
    self.attr("_set_params")();
    nb::object solver = solver_of(self);
    require_engine_kinds(self, solver);
    nb::object params_cls = nb::borrow(py_attr("ortools.linear_solver.pywraplp", "MPSolverParameters"));
    nb::object p = params_cls();
    pass_gap_and_tolerance(self, solver, p, params_cls);

    nb::object objective = self.attr("Sum")(getattr_fast(self, nb::str("_objective_n_list")));
    bool minimize = obj_type.ptr() == objtype::MINIMIZE().ptr() || eq(obj_type, objtype::MINIMIZE());
    Terms terms = checked_terms(objective, solver, "the objective");
    install_objective(solver, terms, minimize);

    auto t0 = std::chrono::steady_clock::now();
    SolvingField solving(self, names().solver.ptr(), solver);
    nb::object st = engine_status(solver.attr("Solve")(p));
    // Engines often answer INFEASIBLE for a model that is feasible but unbounded (and the other way
    // round): a solve without objective tells which. The model's objective is put back after it.
    // CP-SAT answers an unknown status (ERROR here) for an unbounded objective.
    bool infeasible = st.ptr() == status("INFEASIBLE").ptr(), unbounded = st.ptr() == status("UNBOUNDED").ptr();
    if (st.ptr() == status("ERROR").ptr() && engine_kind(self) == "SAT") unbounded = true;
    if ((infeasible || unbounded) && !terms.columns.empty()) {
        install_objective(solver, Terms{}, minimize);
        nb::object probe = engine_status(solver.attr("Solve")(p));
        bool feasible = probe.ptr() == status("OPTIMAL").ptr() || probe.ptr() == status("FEASIBLE").ptr();
        if (feasible) st = nb::borrow(status("UNBOUNDED"));
        else if (probe.ptr() == status("INFEASIBLE").ptr()) st = nb::borrow(status("INFEASIBLE"));
        install_objective(solver, terms, minimize);
    }
    auto t1 = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    self.attr("_solve_ms") = nb::int_((long long)std::llround(ms));
    self.attr("_solved") = nb::bool_(true);
    // The engine's values hold for the model as it was solved: its counts of columns and rows then.
    ortools_lp::mark_solution(solver, st.ptr() == status("OPTIMAL").ptr() || st.ptr() == status("FEASIBLE").ptr(), st);
    return st;
}

void require_solution(nb::handle self, const char *what) { ortools_lp::require_solution(solver_of(self), what); }

// ---------------------------------------------------------------------------------------------
// Model files.

// The engine's model as the file writers take it, with the objective the model records (the
// engine holds it only from the next optimize on) in the sense of the last solve (minimise before
// any).
model_file::LinearModel engine_model(nb::handle self, nb::handle solver) {
    nb::object proto = py_attr("ortools.linear_solver.linear_solver_pb2", "MPModelProto")();
    solver.attr("ExportModelToProto")(proto);
    model_file::LinearModel m;
    m.name = str(proto.attr("name"));
    m.maximize = truthy(proto.attr("maximize"));
    m.offset = as_double(proto.attr("objective_offset"));
    for (nb::handle v : proto.attr("variable")) {
        model_file::Column c;
        c.name = str(v.attr("name"));
        c.lb = as_double(v.attr("lower_bound"));
        c.ub = as_double(v.attr("upper_bound"));
        c.obj = as_double(v.attr("objective_coefficient"));
        c.integer = truthy(v.attr("is_integer"));
        c.binary = c.integer && c.lb == 0 && c.ub == 1;  // as getVarType reports it
        m.columns.push_back(std::move(c));
    }
    for (nb::handle r : proto.attr("constraint")) {
        model_file::Row row;
        row.name = str(r.attr("name"));
        row.lb = as_double(r.attr("lower_bound"));
        row.ub = as_double(r.attr("upper_bound"));
        for (nb::handle i : r.attr("var_index")) row.index.push_back(nb::cast<int>(i));
        for (nb::handle c : r.attr("coefficient")) row.coef.push_back(as_double(c));
        if (row.index.size() != row.coef.size()) raise(PyExc_RuntimeError, "the engine exported a malformed row");
        m.rows.push_back(std::move(row));
    }
    nb::object recorded = getattr_fast(self, nb::str("_objective_n_list"));
    if (PyObject_IsTrue(recorded.ptr()) == 1) {
        Terms t = checked_terms(self.attr("Sum")(recorded), solver, "the objective");
        for (auto &c : m.columns) c.obj = 0;
        for (size_t k = 0; k < t.columns.size(); ++k) {
            long long i = nb::cast<long long>(raw("Variable_index")(nb::handle(t.columns[k])));
            if (i >= 0 && i < (long long)m.columns.size()) m.columns[(size_t)i].obj += PyFloat_AsDouble(t.values[k]);
        }
        m.offset = t.offset;
    }
    return m;
}

void cms_write(nb::handle self, nb::handle filename, nb::handle obfuscated) {
    nb::object path = py_attr("os", "fspath")(filename);
    if (!PyUnicode_Check(path.ptr())) raise(PyExc_TypeError, "the model file path must be a str");
    std::string lower = str(path.attr("lower")());
    auto ends_with = [&](std::string_view s) {
        return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    nb::object solver = solver_of(self);
    std::string text;
    if (ends_with(".lp")) {
        text = model_file::write_lp(engine_model(self, solver));
    } else if (ends_with(".mps")) {
        text = model_file::write_mps(engine_model(self, solver), truthy(obfuscated));
    } else if (ends_with(".proto")) {
        raise(PyExc_TypeError, ".proto 导出异常，待修复");
    } else {
        raise(PyExc_ValueError, "unknown model file suffix in " + zarn::repr(path) + ": use .lp or .mps");
    }
    write_text_file(path, nb::str(text.c_str(), text.size()));
}

// ---------------------------------------------------------------------------------------------
// General constraints.

// Every column of a user's expression belongs to this model's engine and every number is finite:
// checked for all arguments of a general constraint before it adds its first variable or row (the
// engine cannot take a variable or row back).
void require_own(nb::handle self, nb::handle expr, const char *what) {
    // One of the engine's own variables, whose coefficient mapping the engine makes {expr: 1.0}
    // (while its lookup of GetCoeffs is its own): its column is all there is to check.
    if (bounds::is_ortools_variable(expr.ptr()) && bounds::ortools_variable_has(expr.ptr(), names().GetCoeffs.ptr()) == 1) {
        nb::object solver = solver_of(self);
        return require_column(expr, solver, what);
    }
    checked_terms(expr, solver_of(self), what);
}
// What parts.expr.GetCoeffs() returns, from the mapping row_parts read (invalid when it has none):
// that mapping when parts.expr is the row's own expression; else the same entries in the same
// order, the constant 0 (the constant less itself), added last when the row's expression has none.
nb::object expr_coeffs(const RowParts &parts) {
    if (!parts.coeffs.is_valid()) return nb::object();
    if (parts.own) return parts.coeffs;
    nb::object d = checked(PyDict_Copy(parts.coeffs.ptr()));
    if (PyDict_SetItem(d.ptr(), g_offset_key, nb::float_(0.0).ptr()) != 0) raise_error();
    return d;
}

// require_own of the row's expression less its constant (parts.expr), from the mapping row_parts
// read where it can.
void require_own_row(nb::handle self, const RowParts &parts, const char *what) {
    if (!parts.coeffs.is_valid()) return require_own(self, parts.expr, what);
    nb::object solver = solver_of(self);
    Terms t;
    read_terms(t, parts.coeffs, solver, what);
}
nb::list require_own_all(nb::handle self, nb::handle items, const char *what) {
    nb::list all = contracts::to_list(items);
    for (nb::handle e : all) require_own(self, e, what);
    return all;
}

// An omitted big-M: None for the shared bodies, which derive it from the bounds.
nb::object auto_or_given(nb::handle self, nb::handle M) {
    contracts::refuse_nan(M, "M");
    return bounds::wants_auto_m(self, M) ? nb::none() : nb::borrow(M);
}

void cms_and_or(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name, const char *op,
                void (*body)(nb::handle, nb::handle, nb::handle, nb::handle)) {
    require_own(self, resvar, op);
    nb::list ops = require_own_all(self, var_list, op);
    body(self, resvar, ops, name);
}

void cms_extreme(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
                 nb::handle M, bool is_max) {
    const char *op = is_max ? "addGenConstrMax" : "addGenConstrMin";
    require_own(self, target, op);
    nb::list elems = require_own_all(self, array, op);
    // An M equal to INFINITY asks for the big-M from the bounds here, as an omitted one does: written
    // as it stands it would be a coefficient of 10^12 beside a 0-1 switch, which the engine's
    // integrality tolerance turns into rows that do not hold.
    nb::handle m = bounds::wants_auto_m(self, M) ? nb::handle(Py_None) : M;
    (is_max ? contracts::body_gen_max : contracts::body_gen_min)(self, target, cmp_type, elems, name, m);
}

void cms_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
             nb::handle cmp_type, nb::handle M, nb::handle name) {
    require_own(self, var_x, "addGenConstrPWL");
    require_own(self, var_y, "addGenConstrPWL");
    contracts::body_pwl(self, var_x, var_y, x_range, y_range, cmp_type, auto_or_given(self, M), name);
}

void cms_gen_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs,
                       nb::handle sense, nb::handle rhs, nb::handle M, nb::handle name) {
    const char *op = "addGenConstrIndicator";
    // The switch must be a 0-1 variable, as addIndicator asks.
    check_bool_var(nb::make_tuple(binvar));
    for (nb::handle e : {binvar, lhs, rhs}) require_own(self, e, op);
    contracts::body_indicator(self, binvar, binval, lhs, sense, rhs, auto_or_given(self, M), name);
}

// binvar == binval enforces the row.
void cms_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle constr,
                   nb::handle name) {
    CheckedBinaries checked;  // the shared body checks the switch again
    check_bool_var(nb::make_tuple(binvar), &checked);
    require_own(self, binvar, "addIndicator");
    // The row's own expression may go into the rows that the backend's own addConstr reads (a
    // replaced one gets the expression less its constant, as ever).
    static DirectMethod add_constr(ZARN_STR("addConstr"), 2, nullptr);
    RowParts parts = row_parts(constr, add_constr.of(self.ptr()) == g_own_add_constr);
    require_own_row(self, parts, "addIndicator");
    contracts::enc_indicator(self, binvar, binval, parts.lb, parts.ub, parts.expr, name, expr_coeffs(parts));
}

void cms_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M, nb::handle name) {
    require_own(self, resvar, "addGenConstrAbs");
    require_own(self, var_abs, "addGenConstrAbs");
    contracts::enc_abs(self, resvar, var_abs, M, name);
}

void cms_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    require_own(self, z, "addGenConstrMultiply");
    nb::list factors = require_own_all(self, l, "addGenConstrMultiply");
    contracts::enc_multiply(self, z, factors, name);
}

void cms_range(nb::handle self, nb::handle expr, nb::handle min_value, nb::handle max_value, nb::handle name) {
    require_own(self, expr, "addRange");
    contracts::body_range(self, expr, min_value, max_value, name);
}

void cms_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type,
                   nb::handle M, nb::handle name) {
    contracts::refuse_nan(M, "M");
    nb::list rows = contracts::to_list(constrs);
    for (nb::handle c : rows) require_own_row(self, row_parts(c, true), "addConstrOr");
    contracts::enc_constr_or(self, rows, ok_num, cmp_type, M, name);
}

nb::object cms_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name) {
    nb::list members = require_own_all(self, vars, "addSOS");
    contracts::body_sos(self, type, members, wts, name);
    return nb::none();
}

nb::object cms_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name) {
    for (nb::handle e : {start, size, end}) require_own(self, e, "newIntervalVar");
    return contracts::enc_interval(self, start, size, end, name);
}

void cms_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M, nb::handle name) {
    nb::list items = contracts::to_list(interval_vars);
    for (nb::handle iv : items)
        for (const char *f : {"start", "end"}) require_own(self, iv.attr(f), "addNoOverlap");
    // An M equal to INFINITY asks for the big-M from the bounds, as for the other big-M operations.
    contracts::enc_no_overlap(self, items, auto_or_given(self, M), name);
}

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::handle g_override;

nb::object marked(nb::object fn) { return g_override(fn); }

// The backend's operations are fast methods (src/common/py.hpp): no overload dispatcher on the hot
// paths, and their parameters, defaults and annotations shown to inspect.signature.
template <typename Func, typename... Extra>
nb::object op(const char *name, Func &&f, const Extra &...extra) {
    return fast_operation(kModule, "CommonModelSolver", name, std::forward<Func>(f), extra...);
}

template <typename Func, typename... Extra>
void def(nb::dict &ns, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = marked(op(name, std::forward<Func>(f), extra...));
}

nb::object make_linear_constraint_class(nb::handle g) {
    nb::dict ns;
    ns["__doc__"] = nb::str("linear constraint");
    auto row_op = [](const char *name, const std::vector<FastParam> &params, auto f) {
        return fast_annotated_operation(kModule, "LinearConstraint", name, params, f);
    };
    ns["__init__"] = row_op("__init__", {fast_param("expr"), fast_param("lb"), fast_param("ub")},
                            [](nb::handle self, nb::handle expr, nb::handle lb, nb::handle ub) {
        self.attr("_LinearConstraint__expr") = expr;
        self.attr("_LinearConstraint__lb") = lb;
        self.attr("_LinearConstraint__ub") = ub;
        natural_row_class().attr("__init__")(self, expr, lb, ub);
    });
    nb::object bounds = row_op("lbAndUb", {}, [](nb::handle self) {
        double c = 0.0;
        auto [lb, ub] = net_bounds(private_field(self, "_LinearConstraint__expr"),
                                   private_field(self, "_LinearConstraint__lb"),
                                   private_field(self, "_LinearConstraint__ub"), c);
        return nb::make_tuple(lb, ub);
    });
    annotate(bounds, g, {}, "Tuple[float, float]");
    ns["lbAndUb"] = bounds;
    nb::object expr = row_op("linear_expr", {}, [](nb::handle self) {
        return private_field(self, "_LinearConstraint__expr");
    });
    annotate(expr, g, {}, "pywraplp.LinearExpr");
    ns["linear_expr"] = expr;
    return make_class("LinearConstraint", nb::make_tuple(natural_row_class()), ns, nb::str(kModule));
}

nb::object make_solver_class(nb::handle base) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object inf = nb::borrow(infinity());
    nb::object C = nb::borrow(vtype::CONTINUOUS());

    ns["__init__"] = op("__init__", &cms_init, "solver_id"_a.none() = "SCIP", "name"_a.none() = "");
    def(ns, "Sum", [](nb::handle, nb::handle arr) { return sum_array()(arr); }, "expr_array"_a.none());
    def(ns, "setHint", &cms_set_hint, "start"_a.none());
    def(ns, "setTimeLimit", &cms_set_time_limit, "time_limit_seconds"_a.none());
    def(ns, "wall_time", [](nb::handle self) { return self.attr("_solve_ms"); });
    // Before the engine solver's first solve the engines have no count yet (some abort on the
    // question, others answer what their memory holds): -1 for both.
    def(ns, "iterations", [](nb::handle self) -> nb::object {
        nb::object solver = solver_of(self);
        if (!truthy(self.attr("_solved"))) return nb::int_(-1);
        return solver.attr("iterations")();
    });
    def(ns, "nodes", [](nb::handle self) -> nb::object {
        nb::object solver = solver_of(self);
        if (!truthy(self.attr("_solved"))) return nb::int_(-1);
        return solver.attr("nodes")();
    });
    def(ns, "addVar", &cms_add_var, "lb"_a.none() = 0.0, "ub"_a.none() = inf, "vtype"_a.none() = C,
        "name"_a.none() = "");
    g_own_add_var = nb::object(ns["addVar"]).inc_ref().ptr();  // kept for the life of the interpreter
    ns["addVars"] = marked(fast_method(
        "addVars", {fast_star("indices"), fast_param("lb", 0.0), fast_param("ub", inf), fast_param("vtype", C),
                    fast_param("name", "")},
        [](nb::handle self, const nb::handle *a) { return cms_add_vars(self, a[0], a[1], a[2], a[3], a[4]); },
        kModule, "CommonModelSolver.addVars"));
    def(ns, "getVars", [](nb::handle self) { return tagged_list(self, "variables"); });
    def(ns, "getConstrs", [](nb::handle self) { return tagged_list(self, "constraints"); });
    def(ns, "addConstr", &cms_add_constr, "lin_expr"_a.none(), "name"_a.none());
    g_own_add_constr = nb::object(ns["addConstr"]).inc_ref().ptr();  // kept for the life of the interpreter
    def(ns, "addConstrs", &cms_add_constrs, "lin_exprs"_a.none(), "name"_a.none());
    def(ns, "setObjective",
        [](nb::handle self, nb::handle expr) {
            require_own(self, expr, "the objective");
            nb::list(self.attr("_objective_n_list")).append(expr);
        },
        "expr"_a.none());
    def(ns, "setObjectiveN",
        [](nb::handle self, nb::handle expr, nb::handle, nb::handle, nb::handle weight, nb::handle) {
            require_own(self, expr, "the objective");
            if (!is_number(weight))  // the engine's product says nothing (a TypeError without text)
                raise(PyExc_TypeError, "the weight of an objective must be a number, got " + zarn::repr(weight));
            nb::object weighted = mul(expr, weight);
            require_own(self, weighted, "the objective");
            nb::list(self.attr("_objective_n_list")).append(weighted);
        },
        "expr"_a.none(), "index"_a.none(), "priority"_a.none() = 0, "weight"_a.none() = 1, "name"_a.none() = "");
    def(ns, "addGenConstrAnd",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle name) {
            cms_and_or(self, r, l, name, "addGenConstrAnd", contracts::body_add_and);
        },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrOr",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle name) {
            cms_and_or(self, r, l, name, "addGenConstrOr", contracts::body_add_or);
        },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrXOr",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle name) {
            cms_and_or(self, r, l, name, "addGenConstrXOr", contracts::body_add_xor);
        },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrMax",
        [](nb::handle self, nb::handle t, nb::handle c, nb::handle a, nb::handle name, nb::handle M) {
            cms_extreme(self, t, c, a, name, M, true);
        },
        "target_expr"_a.none(), "cmp_type"_a.none(), "max_array"_a.none(), "name"_a.none() = "", "M"_a.none() = nb::none());
    def(ns, "addGenConstrMin",
        [](nb::handle self, nb::handle t, nb::handle c, nb::handle a, nb::handle name, nb::handle M) {
            cms_extreme(self, t, c, a, name, M, false);
        },
        "target_expr"_a.none(), "cmp_type"_a.none(), "min_array"_a.none(), "name"_a.none() = "", "M"_a.none() = nb::none());
    def(ns, "addGenConstrPWL", &cms_pwl, "var_x"_a.none(), "var_y"_a.none(), "x_range"_a.none(), "y_range"_a.none(),
        "cmp_type"_a.none(), "M"_a.none(), "name"_a.none());
    ns["calc_ava_m"] = op("calc_ava_m", [](nb::handle self, nb::handle expr) { return calc_ava_m(self, expr); },
                              "expr"_a.none());
    def(ns, "addGenConstrIndicator", &cms_gen_indicator, "binvar"_a.none(), "binval"_a.none(), "lhs"_a.none(),
        "sense"_a.none(), "rhs"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "addIndicator", &cms_indicator, "binvar"_a.none(), "binval"_a.none(), "constr"_a.none(),
        "name"_a.none());
    def(ns, "addGenConstrAbs", &cms_abs, "resvar"_a.none(), "var_abs"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "addGenConstrMultiply", &cms_multiply, "z"_a.none(), "l"_a.none(), "name"_a.none());
    def(ns, "addRange", &cms_range, "expr"_a.none(), "min_value"_a.none(), "max_value"_a.none(), "name"_a.none());
    def(ns, "calc_lbub_and_expr",
        [](nb::handle, nb::handle constr) {
            RowParts p = row_parts(constr);
            return nb::make_tuple(p.lb, p.ub, p.expr);
        },
        "constr"_a.none());
    def(ns, "addConstrOr", &cms_constr_or, "constrs"_a.none(), "ok_num"_a.none() = 1,
        "cmp_type"_a.none() = nb::borrow(cmptype::EQUAL()), "M"_a.none() = nb::none(), "name"_a.none() = "");
    def(ns, "numVars", &cms_num_vars, "vtype"_a.none() = nb::none());
    def(ns, "numConstraints", [](nb::handle self) { return solver_of(self).attr("NumConstraints")(); });
    def(ns, "write", &cms_write, "filename"_a.none(), "obfuscated"_a.none() = false);
    def(ns, "read", [](nb::handle, nb::handle) { raise(PyExc_RuntimeError, "not implemented"); }, "path"_a.none());
    ns["ObjVal"] = property(marked(op(
        "ObjVal", [](nb::handle self) {
            require_solution(self, "ObjVal");
            return solver_of(self).attr("Objective")().attr("Value")();
        })));
    ns["_set_params"] = op("_set_params", &cms_set_params);
    def(ns, "optimize", &cms_optimize, "obj_type"_a.none() = nb::borrow(objtype::MINIMIZE()));
    def(ns, "clear", &cms_clear);
    def(ns, "close", &cms_close);
    def(ns, "valueExpression",
        [](nb::handle self, nb::handle e) -> nb::object {
            if (is_number(e)) return nb::borrow(e);
            require_own(self, e, "valueExpression");  // another model's variable has no value here
            require_solution(self, "valueExpression");
            return e.attr("solution_value")();
        },
        "expression"_a.none());
    def(ns, "newIntervalVar", &cms_interval, "start"_a.none(), "size"_a.none(), "end"_a.none(), "name"_a.none());
    def(ns, "addNoOverlap", &cms_no_overlap, "interval_vars"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "setNumThreads",
        [](nb::handle self, nb::handle n) {
            if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
                raise(PyExc_TypeError, "the number of threads must be an int, got " + zarn::repr(n));
            if (PyObject_RichCompareBool(n.ptr(), nb::int_(1).ptr(), Py_LT) == 1 ||
                PyObject_RichCompareBool(n.ptr(), nb::int_(INT32_MAX).ptr(), Py_GT) == 1)
                raise(PyExc_ValueError, "the number of threads must be between 1 and 2147483647, got " + zarn::repr(n));
            solver_of(self).attr("SetNumThreads")(n);
            self.attr("_num_threads") = n;
        },
        "num_theads"_a.none());
    def(ns, "addSOS", &cms_sos, "type"_a.none(), "vars"_a.none(), "wts"_a.none() = nb::none(), "name"_a.none() = nb::none());
    def(ns, "getVarType", &cms_get_var_type, "var"_a.none());

    nb::object meta = builtin("type")(base);
    return make_class("CommonModelSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
}

// The annotations of the backend's operations: the contract's where they are the same, evaluated in
// the module's namespace `g` where the backend declares its own.
void annotate_solver(nb::handle cls, nb::handle g) {
    nb::object body = cls.attr("__dict__");
    nb::object contract = imodel().attr("__dict__");
    for (const char *op : {"setHint", "addVar", "getVars", "getConstrs", "addConstr", "setObjectiveN", "addGenConstrAnd",
                           "addGenConstrOr", "addGenConstrXOr", "addGenConstrMax", "addGenConstrMin",
                           "addGenConstrIndicator", "addIndicator", "addGenConstrMultiply", "addRange",
                           "calc_lbub_and_expr", "numVars", "numConstraints", "write", "read", "optimize",
                           "setNumThreads", "addSOS"})
        annotate_like(body[op], contract[op]);
    auto note = [&](const char *op, std::initializer_list<std::pair<const char *, const char *>> params,
                    const char *returns = nullptr) { annotate(body[op], g, params, returns); };
    note("Sum", {}, "float");
    for (const char *op : {"wall_time", "iterations", "nodes"}) note(op, {}, "int");
    note("addVar", {{"lb", "Real"}, {"ub", "Real"}});
    note("addVars", {{"lb", "Real"}, {"ub", "Real"}, {"vtype", "Vtype"}, {"name", "str"}});
    note("addGenConstrPWL", {{"name", "str"}});
    note("addGenConstrIndicator", {{"rhs", "float"}, {"M", "float"}});
    note("addGenConstrAbs", {{"var_abs", "IVar"}, {"name", "str"}});
    note("addConstrOr", {{"constrs", "List"}, {"ok_num", "int"}, {"cmp_type", "CmpType"}});
    note("newIntervalVar", {{"name", "str"}}, "IntervalVar");
    note("addNoOverlap", {{"interval_vars", "List[IntervalVar]"}, {"M", "int"}, {"name", "str"}});
    note("getVarType", {}, "Vtype");
}

}  // namespace

ZARN_MODULE(commonsolver) {
    for (const char *n : {"Any", "List", "Optional", "Sequence", "Union", "Tuple"}) g[n] = py_attr("typing", n);
    g_override = py_attr("typing_extensions", "override");
    g["override"] = g_override;
    g["pywraplp"] = pywraplp();
    g["SOSType"] = constants_attr("SOSType");
    g["name_str_filter_empty"] = py_attr("zarn.func", "name_str_filter_empty");

    nb::object offset_key;
    try {
        offset_key = nb::borrow(py_attr("ortools.linear_solver.linear_solver_natural_api", "OFFSET_KEY"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        offset_key = nb::borrow(py_attr("ortools.linear_solver.python.linear_solver_natural_api", "OFFSET_KEY"));
    }
    g_offset_key = offset_key.inc_ref().ptr();  // kept for the life of the interpreter
    g["OFFSET_KEY"] = offset_key;

    for (const char *n : {"Vtype", "ObjType", "OptimizationStatus", "CmpType"}) g[n] = constants_attr(n);
    for (const char *n : {"IConstraint", "IModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"is_list_or_tuple", "is_generator", "is_bool_var", "INFINITY"})
        g[n] = py_attr("zarn.utilx", n);
    g["IntervalVar"] = py_attr("zarn.variable", "IntervalVar");

    nb::dict cns;
    cns["__doc__"] = nb::none();
    // A row handed out by the backend carries its engine solver: its dual is read, as a variable's
    // value is, only while that solver's last solution stands.
    nb::object pi = property(method("Pi", [](nb::handle self) {
        ortools_lp::require_solution_of(self, "Pi");
        return self.attr("DualValue")();
    }));
    cns["Pi"] = pi;
    nb::object constraint_base = pywraplp().attr("Constraint");
    g["_Constraint"] = make_class("_Constraint", nb::make_tuple(constraint_base), cns, nb::str(kModule));
    nb::setattr(constraint_base, "Pi", pi);

    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                               nb::make_tuple(builtin("float"), builtin("int")).ptr()));
    nb::object row_cls = make_linear_constraint_class(g);
    g_row_class = row_cls.inc_ref().ptr();  // kept for the life of the interpreter
    g["LinearConstraint"] = row_cls;
    g["CommonModelSolver"] = make_solver_class(imodel());
    annotate_solver(g["CommonModelSolver"], g);
    nb::object change = fast_function(
        "_change_to_linear_constraint", {fast_param("constraint")},
        [](const nb::handle *a) { return change_to_linear_constraint(a[0]); }, kModule);
    annotate(change, g, {{"constraint", "pywraplp.LinearConstraint"}}, "LinearConstraint");
    g["_change_to_linear_constraint"] = change;
}

}  // namespace zarn
