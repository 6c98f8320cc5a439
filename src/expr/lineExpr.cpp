// zarn.lineExpr: LineExpr, a mutable builder of OR-Tools linear-solver expressions, and SumExpr.
#include "core/core.hpp"
#include "expr/expr.hpp"

namespace zarn {

namespace {


// The natural expression API of the linear solver; its module moved between releases.
nb::handle natural_api() {
    // Set only after an import succeeds, so a failed lookup leaves it unset and the next call
    // tries both paths again.
    static nb::handle m;
    if (!m.is_valid()) {
        PyObject *mod = PyImport_ImportModule("ortools.linear_solver.linear_solver_natural_api");
        if (!mod) {
            // The first failure must be cleared before another import runs; if both fail, the
            // caller sees the second error.
            PyErr_Clear();
            mod = PyImport_ImportModule("ortools.linear_solver.python.linear_solver_natural_api");
            if (!mod) raise_error();
        }
        m = mod;  // kept for the life of the interpreter
    }
    return m;
}

// Plain handles that own nothing by themselves: the module filler at the end gives each one a
// reference that is never dropped. They are empty until it has run.
struct Api {
    nb::handle cast, offset_key, product_cst, line_expr;
};

Api &api() {
    static Api a;
    return a;
}

// The term list, which the builder changes in place.
nb::object array_of(nb::handle self) {
    nb::object arr = self.attr("_array");
    // line_clear uses PyList_GET_SIZE, which checks no type, so a replaced `_array` has to be
    // stopped here.
    if (!PyList_Check(arr.ptr())) raise(PyExc_TypeError, "_array必须是列表");
    return arr;
}

nb::object coeffs_of(nb::handle self) { return self.attr("GetCoeffs")(); }

// The operands become elements of a new LineExpr and are not merged into it. The natural API's
// cast passes expressions through unchanged, so a LineExpr used as an operand and extended later
// also changes the sum.
nb::object sum_expr(nb::handle terms) { return api().line_expr(terms); }

// None gives an empty expression, and a lone term is wrapped in a one-element tuple because the
// base constructor iterates over its argument.
void line_init(nb::handle self, nb::handle array) {
    nb::object terms;
    if (array.is_none()) terms = nb::list();
    else if (!is_list_or_tuple(array)) terms = nb::make_tuple(array);
    else terms = nb::borrow(array);
    py_attr("ortools.linear_solver.pywraplp", "SumArray").attr("__init__")(self, terms);
    // Both names now refer to one list. Appending through `_array` is therefore seen by the base
    // class, whose GetCoeffs reads the mangled name; binding `_array` to a new list would break
    // that link.
    self.attr("_array") = self.attr("_SumArray__array");
}

void line_add(nb::handle self, nb::handle arg, nb::handle mult) {
    nb::object term = checked(PyNumber_Multiply(arg.ptr(), mult.ptr()));
    nb::object cast = api().cast(term);
    if (PyList_Append(array_of(self).ptr(), cast.ptr()) != 0) raise_error();
}

void line_add_constant(nb::handle self, nb::handle constant) {
    nb::object cast = api().cast(constant);
    if (PyList_Append(array_of(self).ptr(), cast.ptr()) != 0) raise_error();
}

// Takes either two scalars or two sequences of equal length. Coefficients come first here but
// second in `add`: addTerms([1.0, 2.0], [x, y]) calls add(x, 1.0), then add(y, 2.0). `add` is
// looked up on the object, so a subclass's override is used.
void line_add_terms(nb::handle self, nb::handle coeffs, nb::handle vars) {
    bool lc = is_list_or_tuple(coeffs), lv = is_list_or_tuple(vars);
    if (lc != lv) raise(PyExc_TypeError, "传参异常");
    nb::object add = self.attr("add");
    if (!lc) {
        add(vars, coeffs);
        return;
    }
    Py_ssize_t n = get_length(coeffs);
    // Checked before the first `add`, so a length mismatch leaves the expression untouched.
    if (n != get_length(vars)) raise(PyExc_TypeError, "传参异常");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = checked(PySequence_GetItem(vars.ptr(), i));
        nb::object c = checked(PySequence_GetItem(coeffs.ptr(), i));
        add(v, c);
    }
}

void line_clear(nb::handle self) {
    nb::object arr = array_of(self);
    // Assigning null to the full slice empties the list in place, which keeps it the same object
    // the base class holds.
    if (PyList_SetSlice(arr.ptr(), 0, PyList_GET_SIZE(arr.ptr()), nullptr) != 0) raise_error();
}

// A variable that is not in the expression gives None, not 0.
nb::object line_get_coeff(nb::handle self, nb::handle x) { return coeffs_of(self).attr("get")(x); }

nb::object line_get_constant(nb::handle self) {
    nb::object coeffs = coeffs_of(self);
    zarn::print(coeffs);
    int has = PySequence_Contains(coeffs.ptr(), api().offset_key.ptr());
    if (has < 0) raise_error();
    return has ? nb::object(coeffs[api().offset_key]) : nb::object(nb::int_(0));
}

// Sums coefficient times `X` over the merged coefficients, starting from integer 0, which is also
// the result for an empty expression. With coefficients {x: 2, offset: 5} and x.X equal to 3, the
// result is 6 + 5 = 11.
nb::object line_get_value(nb::handle self) {
    nb::object coeffs = coeffs_of(self);
    nb::object value = nb::int_(0);
    nb::object items = coeffs.attr("items")();
    for (nb::handle kv : items) {
        nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), coef = PyTuple_GET_ITEM(kv.ptr(), 1);
        // The offset key stands for the constant and is no variable, so it is recognised by
        // identity and its `X` is not read.
        nb::object term = key.ptr() == api().offset_key.ptr()
                              ? nb::object(coeffs[key])
                              : checked(PyNumber_Multiply(coef.ptr(), key.attr("X").ptr()));
        value = checked(PyNumber_Add(value.ptr(), term.ptr()));
    }
    return value;
}

// Counts merged entries, not appended terms: x added twice counts once, and a constant takes an
// entry of its own.
Py_ssize_t line_size(nb::handle self) {
    Py_ssize_t n = PyObject_Size(coeffs_of(self).ptr());
    if (n < 0) raise_error();
    return n;
}

// A product with a number is the base's scaled term, which GetCoeffs walks; anything else is
// left to the other operand (and so refused unless it knows better).
nb::object line_mul(nb::handle self, nb::handle other) {
    int isnum = PyObject_IsInstance(other.ptr(), py_attr("numbers", "Number").ptr());
    if (isnum < 0) raise_error();
    if (!isnum) return nb::borrow(Py_NotImplemented);
    return api().product_cst(self, other);
}

}  // namespace

ZARN_MODULE(lineExpr) {
    nb::handle nat = natural_api();
    nb::handle sum_array = py_attr("ortools.linear_solver.pywraplp", "SumArray");
    Api &a = api();
    a.cast = nb::object(nat.attr("CastToLinExp")).release();
    a.offset_key = nb::object(nat.attr("OFFSET_KEY")).release();
    a.product_cst = nb::object(nat.attr("ProductCst")).release();
    g["CastToLinExp"] = a.cast;
    g["OFFSET_KEY"] = a.offset_key;
    g["SumArray"] = sum_array;
    g["is_list_or_tuple"] = py_attr("zarn.utilx", "is_list_or_tuple");

    g["SumExpr"] = function("SumExpr", [](nb::args args) { return sum_expr(args); });

    // The public operations are fast methods (src/common/py.hpp): they show their parameters and
    // annotations to inspect.signature.
    auto op = [&](const char *name, auto f, const auto &...extra) {
        return fast_operation("zarn.lineExpr", "LineExpr", name, f, extra...);
    };
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = op("__init__", &line_init, "array"_a.none() = nb::none());
    ns["add"] = op("add", &line_add, "arg"_a.none(), "mult"_a.none() = 1.0);
    ns["addConstant"] = op("addConstant", &line_add_constant, "constant"_a.none(), "添加常量\n:param constant:\n:return:");
    ns["addTerms"] = op("addTerms", &line_add_terms, "newcoeffs"_a.none(), "newvars"_a.none(),
                        "通过系数和变量来添加线性表达式\naddTerms(1.0, x)\naddTerms([1.0, 2.0], [x, y])\n"
                        ":param newcoeffs: 系数集合或者系数\n:param newvars: 变量集合或者变量\n:return:");
    ns["clear"] = op("clear", &line_clear);
    // The base constructor builds a new list, so adding to the copy leaves the original alone; the
    // term objects themselves are shared.
    ns["copy"] = op("copy", [](nb::handle self) { return api().line_expr(self.attr("_array")); });
    ns["getCoeff"] = op("getCoeff", &line_get_coeff, "x"_a.none(), "获取第i个系数\n:param x:\n:return:");
    ns["getConstant"] = op("getConstant", &line_get_constant);
    ns["getValue"] = op("getValue", &line_get_value, "表达式的值\n:return:");
    ns["size"] = op("size", [](nb::handle self) { return nb::int_(line_size(self)); });
    nb::dict names;
    names["IVar"] = py_attr("zarn.interface_", "IVar");
    names["Union"] = py_attr("typing", "Union");
    annotate(ns["getCoeff"], names, {{"x", "IVar"}});
    annotate(ns["getValue"], names, {}, "Union[float, int]");
    ns["__add__"] = method(
        "__add__", [](nb::handle self, nb::handle e) { return sum_expr(nb::make_tuple(self, e)); }, "expr"_a.none());
    ns["__radd__"] = method(
        "__radd__", [](nb::handle self, nb::handle c) { return sum_expr(nb::make_tuple(self, c)); }, "cst"_a.none());
    // Subtraction is a sum with the negated operand: e - 3 becomes LineExpr((e, -3)), and 10 - e
    // below becomes LineExpr((-e, 10)).
    ns["__sub__"] = method(
        "__sub__",
        [](nb::handle self, nb::handle e) { return sum_expr(nb::make_tuple(self, checked(PyNumber_Negative(e.ptr())))); },
        "expr"_a.none());
    ns["__rsub__"] = method(
        "__rsub__",
        [](nb::handle self, nb::handle c) { return sum_expr(nb::make_tuple(checked(PyNumber_Negative(self.ptr())), c)); },
        "cst"_a.none());
    ns["__mul__"] = method("__mul__", &line_mul, "other"_a.none());
    nb::object cls = make_class("LineExpr", nb::make_tuple(sum_array), ns, g["__name__"]);
    // Can only be filled once the class exists; the methods above read it through api() when
    // called, not when they are defined.
    a.line_expr = cls;
    cls.inc_ref();  // SumExpr and copy refer to the class for the life of the interpreter
    g["LineExpr"] = cls;
}

}  // namespace zarn
