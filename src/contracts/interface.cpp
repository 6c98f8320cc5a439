// zarn.interface_: the contracts IVar, IConstraint, ICpConstraint, ITuplelist, IModel and
// ICpModel. IModel keeps the state every model shares and the bodies that every facade and
// backend inherits or reaches through the base class; those bodies call the model's own
// operations by attribute lookup on the model object, so overrides are always honoured.
#include "contracts/contracts.hpp"
#include "common/kit.hpp"

#include <utility>

namespace zarn::contracts {

namespace {

// Lets None through to the body, which decides itself what None means, as for `M`. The result can
// still take a default by assignment, as in A("name") = "".
auto A(const char *name) { return nb::arg(name).none(); }

// A method with `N` parameters after self and an empty body: returns None.
template <size_t... I>
auto empty_body(std::index_sequence<I...>) {
    return [](nb::handle, decltype((void)I, nb::handle())...) {};
}

// The operations of the model contracts are fast methods (src/common/py.hpp): they show their
// parameters, defaults and annotations to inspect.signature. `cls` labels them.
template <size_t N, typename... Extra>
nb::object empty_method(const char *cls, const char *name, const Extra &...extra) {
    // N counts the parameters after self, and callers keep it equal to the number of A(...)
    // entries they pass: addVar uses 4 for lb, ub, vtype and name. The docstring among the extras
    // is not counted.
    return fast_operation(kModule, cls, name, empty_body(std::make_index_sequence<N>()), extra...);
}

// For operations that have no shared behaviour to offer. The abstract mark stops Python from
// instantiating an ABCMeta class until a subclass defines the name, and a super() call to the stub
// just yields None.
template <size_t N, typename... Extra>
void put_abstract_empty(nb::dict ns, const char *cls, const char *name, const Extra &...extra) {
    ns[name] = abstract(empty_method<N>(cls, name, extra...));
}

// Registers a working operation that subclasses inherit without having to define it. The first
// handle `f` receives is the model or variable object itself.
template <typename Func, typename... Extra>
void put(nb::dict ns, const char *cls, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = fast_operation(kModule, cls, name, std::forward<Func>(f), extra...);
}

// Abstract and yet with a real body: a backend has to define the name, but its version can hand
// over to this body through super(). Use it where the shared work is needed and the backend must
// still add its own step.
template <typename Func, typename... Extra>
void put_abstract(nb::dict ns, const char *cls, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = abstract(fast_operation(kModule, cls, name, std::forward<Func>(f), extra...));
}

// An operation whose first parameter takes any number of positional arguments (*indices), the
// others being keyword-only: `body` gets self, the tuple, then one handle per other parameter.
template <typename Body>
nb::object star_operation(const char *cls, const char *name, const std::vector<FastParam> &params, Body body,
                          const char *doc) {
    // The class and the operation are joined with a dot, so "IModel" and "addVars" give the label
    // "IModel.addVars".
    std::string qualname = std::string(cls) + "." + name;
    return fast_method(name, params, std::move(body), kModule, qualname.c_str(), doc);
}

// The property has a getter and no setter, so assigning to it on an instance raises
// AttributeError. That is why the constructors store under other names, such as _name behind name,
// and why a subclass changes such a value by overriding the property.
template <typename Func>
void put_property(nb::dict ns, const char *cls, const char *name, Func &&f, const char *doc = nullptr) {
    nb::object getter = fast_operation(kModule, cls, name, std::forward<Func>(f));
    // With None as its doc argument, Python's property falls back to the docstring of the getter.
    ns[name] = builtin("property")(getter, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
}

nb::object object_base() { return nb::make_tuple(builtin("object")); }

// ---------------------------------------------------------------------------------------------
// Small contracts.

nb::object make_icpconstraint() {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // Three typed declarations of OnlyEnforceIf; what stays is typing's overload placeholder,
    // which refuses to be called: implementations define OnlyEnforceIf themselves.
    nb::handle overload = py_attr("typing", "overload");
    nb::object last;
    // Each pass overwrites `last`, so the namespace receives just the placeholder made in the
    // third one.
    for (int i = 0; i < 3; ++i)
        last = overload(method("OnlyEnforceIf", [](nb::handle, nb::args) {}));
    ns["OnlyEnforceIf"] = last;
    return make_class("ICpConstraint", object_base(), ns, nb::str(kModule));
}

nb::object make_iconstraint() {
    const char *C = "IConstraint";
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // An empty getter, so Pi reads as None until an implementation overrides the property.
    put_property(ns, C, "Pi", [](nb::handle) {}, "约束的对偶变量");
    return make_class("IConstraint", object_base(), ns, nb::str(kModule));
}

nb::object make_ivar() {
    const char *C = "IVar";
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // Both attributes start as None. A subclass that sets them before calling this constructor
    // finds them reset, so the super() call belongs ahead of its own assignments.
    put(ns, C, "__init__", [](nb::handle self) {
        nb::setattr(self, "v_type", nb::none());
        nb::setattr(self, "_solver", nb::none());
    });
    // These four getters answer None and have no setter. An implementation therefore overrides
    // them as properties; a plain self.X = value in its constructor would raise AttributeError.
    put_property(ns, C, "X", [](nb::handle) {}, "变量值");
    put_property(ns, C, "VarName", [](nb::handle) {});
    put_property(ns, C, "LB", [](nb::handle) {});
    put_property(ns, C, "UB", [](nb::handle) {});
    // The contract's operators build nothing by themselves: binary ones answer NotImplemented so
    // that Python tries the other operand and then raises TypeError; inversion raises directly.
    auto not_implemented = [](nb::handle, nb::handle) { return nb::borrow(Py_NotImplemented); };
    // The reflected forms are listed as well, so 3 + v reaches __radd__ once int has declined.
    // There is no __eq__ here, which leaves == on a bare IVar with object's identity comparison.
    const std::pair<const char *, const char *> binary[] = {
        {"__add__", "expr"}, {"__radd__", "cst"},   {"__sub__", "expr"}, {"__rsub__", "cst"},
        {"__mul__", "other"}, {"__rmul__", "other"}, {"__ge__", "other"}, {"__le__", "other"},
        {"__truediv__", "other"}};
    for (auto &[op, arg] : binary) ns[op] = method(op, not_implemented, nb::arg(arg).none());
    // A unary operator has no second operand to fall back on: NotImplemented returned from here
    // would simply become the value of ~x. Raising gives the usual Python message, for a bare
    // instance "bad operand type for unary ~: 'IVar'".
    put(ns, C, "__invert__", [](nb::handle self) -> nb::object {
        raise(PyExc_TypeError,
              "bad operand type for unary ~: '" + str(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__")) + "'");
    });
    return make_class("IVar", object_base(), ns, nb::str(kModule));
}

nb::object make_ituplelist() {
    const char *C = "ITuplelist";
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // The positional arguments arrive packed as one tuple, in the first handle of the array. The
    // body ignores it and returns None, since the selection itself belongs to the subclass.
    ns["select"] = abstract(star_operation(C, "select", {fast_star("args")}, [](nb::handle, const nb::handle *) {
        return nb::none();
    }, nullptr));
    // ABCMeta is what gives the abstract mark on select its effect: a subclass of UserList that
    // leaves select undefined cannot be instantiated.
    return make_class("ITuplelist", nb::make_tuple(py_attr("collections", "UserList")), ns, nb::str(kModule),
                      py_attr("abc", "ABCMeta"));
}

// ---------------------------------------------------------------------------------------------
// IModel: state, properties, objective record, KPI registry and reports.

void model_init(nb::handle self, nb::handle solver_id, nb::handle name) {
    // A backend constructor has to run this before any objective or KPI operation, as those read
    // the attributes set here. The dict and the list are created per instance, so two models do
    // not share entries. _flag_objective_n has three states: None for no objective yet, False for
    // a single one, True for weighted ones.
    nb::setattr(self, "_params", new_params());
    nb::setattr(self, "solver_id", solver_id);
    nb::setattr(self, "_name", name);
    nb::setattr(self, "_allkpis", nb::dict());
    nb::setattr(self, "_multi_object_expr", nb::list());
    nb::setattr(self, "_flag_objective_n", nb::none());
}

const char *kMixedObjectives = "单一目标和多目标不能同时设置";

// Records the single objective and does not talk to a solver. It is accepted only while the flag
// is None, so a second call raises until clear_model has reset the flag.
void set_objective(nb::handle self, nb::handle expr) {
    nb::object flag = getattr_fast(self, ZARN_STR("_flag_objective_n"));
    if (!flag.is_none()) {
        // A flag that is not None means an objective exists already, and its truth value picks the
        // message: True comes from set_objective_n (mixing the two kinds), False from an earlier
        // call of this function (set twice).
        if (truthy(flag)) raise(PyExc_Exception, kMixedObjectives);
        raise(PyExc_Exception, "单一目标设置多次,请检查");
    }
    nb::object entries = getattr_fast(self, ZARN_STR("_multi_object_expr"));
    // The same (expr, weight, name) shape that set_objective_n appends, with weight 1, so
    // report_multi_obj_value can read both kinds without telling them apart.
    nb::object entry = nb::make_tuple(expr, 1, nb::handle(ZARN_STR("单一目标")));
    // A plain list is emptied and extended in place; anything else by its own clear and append.
    if (PyList_CheckExact(entries.ptr())) {
        // A null replacement deletes the slice from 0 to the size, which empties the list but
        // keeps the same object, so whoever holds it sees the new entry. The exact type check
        // above leaves list subclasses to the other branch, where their own clear and append are
        // honoured.
        if (PyList_SetSlice(entries.ptr(), 0, PyList_GET_SIZE(entries.ptr()), nullptr) < 0 ||
            PyList_Append(entries.ptr(), entry.ptr()) < 0)
            throw nb::python_error();
    } else {
        call_on(entries, ZARN_STR("clear"), {});
        call_on(entries, ZARN_STR("append"), {entry});
    }
    // Written last: if updating the list raises, the flag is still None and setObjective can be
    // called again.
    setattr_fast(self, ZARN_STR("_flag_objective_n"), Py_False);
}

void set_objective_n(nb::handle self, nb::handle expr, nb::handle, nb::handle, nb::handle weight,
                     nb::handle name) {
    nb::object flag = self.attr("_flag_objective_n");
    // The test is for the False object itself, because None is falsy too and a truth test would
    // refuse the very first weighted objective. True passes, so further calls are welcome.
    if (flag.ptr() == Py_False) raise(PyExc_Exception, kMixedObjectives);
    nb::setattr(self, "_flag_objective_n", nb::bool_(true));
    // Entries pile up in call order: two calls with weights 2 and 3 leave two tuples, and neither
    // replaces the other.
    self.attr("_multi_object_expr").attr("append")(nb::make_tuple(expr, weight, name));
}

// Resets the objective and KPI state, while _params, solver_id and _name survive. The objective
// list is emptied in place, but the KPI registry is replaced, so a reference to the old dict keeps
// its entries. Putting the flag back to None is what permits either kind of objective again.
void clear_model(nb::handle self) {
    self.attr("_multi_object_expr").attr("clear")();
    nb::setattr(self, "_allkpis", nb::dict());
    nb::setattr(self, "_flag_objective_n", nb::none());
}

// For the name cost and the word 重复 this gives "KPI名称 cost 重复". The name goes through str, so a
// key that is not a string can be reported too.
std::string kpi_message(nb::handle name, const char *what) { return "KPI名称 " + str(name) + " " + what; }

void set_item(nb::handle container, nb::handle key, nb::handle value) {
    // The C API signals failure by -1 with a Python exception pending; throwing python_error
    // passes that exception on to the caller. The generic item protocol works for any mapping, not
    // just a dict.
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

bool contains(nb::handle container, nb::handle key) {
    int has = PySequence_Contains(container.ptr(), key.ptr());
    // -1 means the lookup itself failed, for instance on an unhashable key. Without this check it
    // would count as "not there" and leave an exception pending.
    if (has < 0) throw nb::python_error();
    return has == 1;
}

// A name can be registered once: a repeat raises and keeps the first expression, so replacing a
// KPI takes removeKpi first. The expression is stored as given and evaluated when a value or a
// report is asked for.
void add_kpi(nb::handle self, nb::handle kpi, nb::handle name) {
    nb::object kpis = self.attr("_allkpis");
    if (contains(kpis, name)) raise(PyExc_Exception, kpi_message(name, "重复"));
    set_item(kpis, name, kpi);
}

nb::object kpi_by_name(nb::handle self, nb::handle name) {
    // `get` answers None for an unknown name, and None is taken as missing, so an entry whose
    // stored expression is None raises as well.
    nb::object found = self.attr("_allkpis").attr("get")(name);
    if (found.is_none()) raise(PyExc_Exception, kpi_message(name, "不存在"));
    return found;
}

void remove_kpi(nb::handle self, nb::handle name) {
    nb::object kpis = self.attr("_allkpis");
    // Checking first gives the caller the KPI message instead of the bare KeyError that deleting
    // an unknown key would raise.
    if (!contains(kpis, name)) raise(PyExc_Exception, kpi_message(name, "不存在"));
    if (PyObject_DelItem(kpis.ptr(), name.ptr()) < 0) throw nb::python_error();
}

const char *kClosingLine = "================================";

void report_kpis(nb::handle self) {
    print_text("===========all kpis=============");
    nb::object kpis = self.attr("_allkpis");
    // A snapshot of the entries, so that a report never trips over a registry changed meanwhile.
    nb::list items = to_list(kpis.attr("items")());
    for (nb::handle item : items) {
        nb::object name = item[0], expr = item[1];
        // Evaluated through the model's own valueExpression, one KPI at a time and after the
        // heading is printed. An exception here ends the report midway, without the closing line.
        nb::object value = self.attr("valueExpression")(expr);
        print_text(str(name) + " = " + str(value));
    }
    print_text(kClosingLine);
}

void report_multi_obj_value(nb::handle self) {
    print_text("========MultiObjValue===========");
    nb::list entries = to_list(self.attr("_multi_object_expr"));
    for (nb::handle entry : entries) {
        // Index order follows the tuples built by set_objective and set_objective_n: expression,
        // weight, name.
        nb::object expr = entry[0], weight = entry[1], name = entry[2];
        nb::object value = self.attr("valueExpression")(expr);
        // The weight is applied before rounding: a value of 3.14159 with weight 2 is 6.28318 and
        // prints as 6.28. The terms are shown one by one and no total is formed.
        nb::object rounded = builtin("round")(op_mul(value, weight), 2);
        print_text(str(name) + " : " + str(rounded));
    }
    print_text(kClosingLine);
}

void statistics(nb::handle self) {
    print_text("statistics：\n========");
    print_text("numConstraints：" + str(self.attr("numConstraints")()));
    print_text("numVars：" + str(self.attr("numVars")()));
    // The two types are asked for separately and then added, so the line for int covers the 0-1
    // variables too: 5 integer and 3 binary ones print as 8.
    nb::object ints = self.attr("numVars")(vtype::INTEGER());
    nb::object bins = self.attr("numVars")(vtype::BINARY());
    print_text("numVars of int：" + str(op_add(ints, bins)));
    print_text("========");
}

// The operations of IModel, in the order of the contract.
void fill_model(nb::dict ns) {
    const char *C = "IModel";
    ns["__doc__"] = nb::none();
    put(ns, C, "__init__", &model_init, A("solver_id"), A("name"));
    // Hands out the stored object itself, so a caller changes a setting on it in place but cannot
    // put another object in its stead.
    put_property(ns, C, "Params", [](nb::handle self) { return self.attr("_params"); });
    put_property(ns, C, "INFINITY", [](nb::handle) { return nb::borrow(infinity()); });
    put_property(ns, C, "name", [](nb::handle self) { return self.attr("_name"); });
    // Calls wall_time() anew on each read, so a backend that implements this one method gets the
    // property as well.
    put_property(ns, C, "WallTime", [](nb::handle self) { return self.attr("wall_time")(); });
    put(ns, C, "addKpi", &add_kpi, A("kpi_arg"), A("name"), "添加KPI:以名称登记一个表达式");
    put(ns, C, "reportKpis", &report_kpis);
    put(ns, C, "kpiByName", &kpi_by_name, A("name"), "按名称取得KPI表达式");
    // The name is resolved by the model's kpiByName, so an unknown one raises there before
    // valueExpression is reached, and an override of either method takes effect.
    put(ns, C, "kpiValueByName",
        [](nb::handle self, nb::handle name) {
            nb::object expr = self.attr("kpiByName")(name);
            return self.attr("valueExpression")(expr);
        },
        A("name"), "按名称取得KPI在最近一次求解中的值");
    put(ns, C, "removeKpi", &remove_kpi, A("name"));
    // Empties the existing registry in place, unlike clear_model, which puts a new dict there.
    // Objectives are left alone.
    put(ns, C, "clearKpis", [](nb::handle self) { self.attr("_allkpis").attr("clear")(); });
    put_property(ns, C, "numOfKpis", [](nb::handle self) {
        Py_ssize_t n = PyObject_Size(self.attr("_allkpis").ptr());
        if (n < 0) throw nb::python_error();
        return nb::int_(n);
    });
    put(ns, C, "statistics", &statistics);
    put(ns, C, "reportMultiObjValue", &report_multi_obj_value);
    // Implementations owe a tuple or list of exactly three items in the order lb, ub, expr:
    // enc_constr_or reads them by position and raises on another type or length.
    put_abstract_empty<1>(ns, C, "calc_lbub_and_expr", A("constr"));
    put_abstract_empty<1>(ns, C, "Sum", A("expr_array"), "sum(expr_array)");
    // The lower-case spelling looks Sum up on the instance, so a backend has just the one method
    // to write.
    put(ns, C, "sum", [](nb::handle self, nb::handle arr) { return self.attr("Sum")(arr); }, A("expr_array"));
    put_abstract_empty<1>(ns, C, "setHint", A("start"), "设置初始解: [(变量, 值), ...]");
    put_abstract_empty<1>(ns, C, "setTimeLimit", A("time_limit_seconds"), "设置求解时间上限(秒)");
    put_abstract_empty<0>(ns, C, "wall_time");
    // Not abstract, as is addGenConstrMin below: a backend inherits a working version and
    // overrides it only if it has something better. An omitted M arrives in the body as None.
    put(ns, C, "addGenConstrMax", &body_gen_max, A("target_expr"), A("cmp_type"), A("max_array"),
        A("name") = "", A("M") = nb::none(),
        "生成最大值约束\n如：y = max{1,x,z}\naddGenConstrMax(y, CmpType.EQUAL, [1, x, z])\n"
        ":param target_expr: 目标表达式\n:param cmp_type: 比较类型\n:param max_array: 元素列表\n"
        ":param name: 约束名\n:param M: big-M, 不指定时由变量的界计算");
    put(ns, C, "addGenConstrMin", &body_gen_min, A("target_expr"), A("cmp_type"), A("min_array"),
        A("name") = "", A("M") = nb::none(),
        "生成最小值约束\n如：y = min{1,x,z}\naddGenConstrMin(y, CmpType.EQUAL, [1, x, z])\n"
        ":param target_expr: 目标表达式\n:param cmp_type: 比较类型\n:param min_array: 元素列表\n"
        ":param name: 约束名\n:param M: big-M, 不指定时由变量的界计算");
    put_abstract_empty<0>(ns, C, "iterations");
    put_abstract_empty<0>(ns, C, "nodes");
    // The encodings call addVar by keyword, and enc_constr_or passes nothing but vtype. An
    // implementation that serves them has to keep these parameter names and give lb, ub and name
    // defaults, which this contract signature does not do for the bounds.
    put_abstract_empty<4>(ns, C, "addVar", A("lb"), A("ub"), A("vtype"), A("name") = "",
                          "创建变量\n:param lb: 下界\n:param ub: 上界\n:param vtype: 变量类型\n:param name: 变量名");
    // What follows the star is keyword-only, so addVars(2, 3, lb=0, ...) collects (2, 3) as
    // indices. enc_abs calls addVars(2, name="") and reads keys 0 and 1 of the result, so an
    // implementation behind it needs defaults for the bounds and the type.
    ns["addVars"] = abstract(star_operation(
        C, "addVars", {fast_star("indices"), fast_param("lb"), fast_param("ub"), fast_param("vtype"), fast_param("name", "")},
        [](nb::handle self, const nb::handle *a) {
            // The positions follow the parameter list above: a[0] is the tuple of indices, then
            // lb, ub, vtype and name. Reordering that list means reordering these as well.
            return body_add_vars(self, nb::borrow<nb::args>(a[0]), a[1], a[2], a[3], a[4]);
        },
        "按索引组合批量创建变量, 返回 tupledict\n:param indices: 索引\n:param lb: 下界\n"
        ":param ub: 上界\n:param vtype: 变量类型\n:param name: 变量名前缀"));
    put_abstract_empty<0>(ns, C, "getVars", "获取所有变量");
    put_abstract_empty<0>(ns, C, "getConstrs", "获取所有约束");
    put_abstract_empty<2>(ns, C, "addConstr", A("lin_expr"), A("name"), "添加约束\n:param lin_expr: 线性约束\n:param name: 约束名");
    put_abstract_empty<2>(ns, C, "addConstrs", A("lin_exprs"), A("name"),
                          "批量添加约束\n:param lin_exprs: 约束的列表、元组或生成器\n:param name: 约束名");
    // The body does the bookkeeping of set_objective, including its refusal of a second or mixed
    // objective. An override that skips it leaves the flag and the list that the reports read
    // untouched.
    put_abstract(ns, C, "setObjective", &set_objective, A("expr"), "设置单一目标, 方向由 optimize 给出");
    put_abstract(ns, C, "setObjectiveN", &set_objective_n, A("expr"), A("index"), A("priority") = 0,
                 A("weight") = 1, A("name") = "", "添加多目标中的一个加权目标");
    put_abstract(ns, C, "addGenConstrAnd", &body_add_and, A("resvar"), A("varList"), A("name"),
                 "and 运算。\naddGenConstrAnd(y, [x1, x2]) 所有变量均为0-1变量\n:param resvar:\n:param varList:\n"
                 ":param name:\n:return:");
    put_abstract(ns, C, "addGenConstrOr", &body_add_or, A("resvar"), A("varList"), A("name"),
                 "或运算\naddGenConstrOr(y, [x1, x2]) 所有变量均为0-1变量\n:param resvar:\n:param varList:\n"
                 ":param name:\n:return:");
    put_abstract(ns, C, "addGenConstrXOr", &body_add_xor, A("resvar"), A("varList"), A("name"),
                 "异或运算\naddGenConstrXOr(y, [x1, x2]) 所有变量均为0-1变量\n:param resvar:\n:param varList:\n"
                 ":param name:\n:return:");
    put_abstract(ns, C, "addGenConstrPWL", &body_pwl, A("var_x"), A("var_y"), A("x_range"), A("y_range"),
                 A("cmp_type"), A("M"), A("name"),
                 "设置分段约束\n:param var_y: f(x)\n:param var_x: 指定变量的目标函数是分段线性\n"
                 ":param x_range: 定义分段线性目标函数的点的横坐标值(非减序列)\n"
                 ":param y_range: 定义分段线性目标函数的点的纵坐标值\n:return:");
    put_abstract(ns, C, "addGenConstrIndicator", &body_indicator, A("binvar"), A("binval"), A("lhs"), A("sense"),
                 A("rhs"), A("M"), A("name"),
                 "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系\n"
                 "若M不指定,则程序会给与默认。但仍推荐给出M。程序自动给出的可能会存在问题。\n"
                 ":param binvar: 0-1变量\n:param binval: 取值\n:param lhs: 左端\n:param sense: 比较类型\n"
                 ":param rhs: 右端\n:param M: big-M\n:param name: 约束名");
    put_abstract_empty<4>(ns, C, "addIndicator", A("binvar"), A("binval"), A("constr"), A("name"),
                          "若 binvar 为 binval, 则约束 constr 成立");
    put_abstract_empty<4>(ns, C, "addGenConstrAbs", A("resvar"), A("var_abs"), A("M"), A("name"),
                          "resvar = |var_abs|");
    // enc_multiply runs this same body first, then takes l[0] and l[1] as the factors and swaps
    // them if the second is the 0-1 variable, so the pair may come in either order there.
    put_abstract(ns, C, "addGenConstrMultiply", &body_multiply, A("z"), A("l"), A("name"),
                 "满足 z = x * y\n其中 x 为0,1变量\n:param z:\n:param l: (x, y)\n:param name:");
    put_abstract(ns, C, "addRange", &body_range, A("expr"), A("min_value"), A("max_value"), A("name"),
                 "添加范围约束\n:param expr: 表达式\n:param min_value: 下界\n:param max_value: 上界\n:param name: 约束名");
    // Called with its defaults this asks for exactly one constraint to hold. Under enc_constr_or
    // an exact or "at most" count raises ValueError for a constraint with a continuous variable or
    // a fractional coefficient; such constraints need GREATER_EQUAL.
    put_abstract_empty<5>(ns, C, "addConstrOr", A("constrs"), A("ok_num") = 1, A("cmp_type") = cmptype::EQUAL(),
                          A("M") = nb::none(), A("name") = "",
                          "constrs 中成立的约束个数与 ok_num 之间满足 cmp_type 的关系");
    put_abstract_empty<1>(ns, C, "numVars", A("vtype") = nb::none(), "变量个数, 给出 vtype 时为该类型的变量个数");
    put_abstract_empty<0>(ns, C, "numConstraints", "约束个数");
    put_abstract_empty<2>(ns, C, "write", A("filename"), A("obfuscated") = false,
                          "写出模型文件, 格式由后缀(.lp, .mps, .proto)决定");
    put_abstract_empty<1>(ns, C, "read", A("path"), "读入 LP 或 MPS 模型文件");
    // The mark sits on the getter inside the property. Python's property reports its getter's
    // abstract mark as its own, so ObjVal too must be overridden before a model can be created,
    // unlike the properties made by put_property.
    ns["ObjVal"] = property(abstract(empty_method<0>(C, "ObjVal", "最近一次求解的目标值")));
    put_abstract_empty<1>(ns, C, "optimize", A("obj_type") = objtype::MINIMIZE(), "按 obj_type 方向求解, 返回求解状态");
    // An override still needs this body, or an equivalent: as long as the flag keeps its old
    // value, the next setObjective raises.
    put_abstract(ns, C, "clear", &clear_model, "清空模型的目标与约束以便重用");
    put_abstract_empty<0>(ns, C, "close", "释放求解器对象");
    put_abstract_empty<1>(ns, C, "valueExpression", A("expression"), "变量或表达式在最近一次求解中的值");
    put(ns, C, "X", [](nb::handle self, nb::handle expr) { return self.attr("valueExpression")(expr); },
        A("expression"));
    // Whatever an implementation returns has to carry start and end attributes, because
    // enc_no_overlap reads both from every interval it is given.
    put_abstract_empty<4>(ns, C, "newIntervalVar", A("start"), A("size"), A("end"), A("name"),
                          "区间变量: start + size = end");
    put_abstract_empty<3>(ns, C, "addNoOverlap", A("interval_vars"), A("M"), A("name"), "区间互不重叠");
    put_abstract_empty<1>(ns, C, "setNumThreads", A("num_theads"), "设置求解线程数");
    put_abstract(ns, C, "addSOS", &body_sos, A("type"), A("vars"), A("wts") = nb::none(), A("name") = nb::none(),
                 "添加SOS约束\n要求:变量>=0\n:param SOSType type: SOS类型\n:param List[IVar] vars: 变量列表\n"
                 ":param _type_ wts: 权重, defaults to None");
    // enc_constr_or treats any answer other than CONTINUOUS as integer-valued when it decides
    // whether a constraint can be counted exactly.
    put_abstract_empty<1>(ns, C, "getVarType", A("var"), "变量类型");
}

// ---------------------------------------------------------------------------------------------
// ICpModel.

nb::handle icpmodel_class;

// Apart from the constructor, all operations here are abstract stubs, so a CP backend has to
// define them in addition to the abstract ones it inherits from IModel.
void fill_cp_model(nb::dict ns) {
    const char *C = "ICpModel";
    ns["__doc__"] = nb::none();
    put(ns, C, "__init__",
        [](nb::handle self, nb::handle solver_id, nb::handle name) {
            // The class is named explicitly because a C++ function has no class cell for the short
            // form super(). Using the type of self instead would make a further subclass call this
            // constructor again without end. The handle is read at call time, after the module
            // body has filled it.
            nb::object parent = builtin("super")(icpmodel_class, self);
            parent.attr("__init__")(solver_id, name);
        },
        A("solver_id"), A("name") = "");
    // Shared by addConstr and addCpConstr, which take the same parameters.
    const char *constr_doc = "添加约束\n:param lin_expr: 线性约束\n:param name: 约束名";
    put_abstract_empty<2>(ns, C, "addConstr", A("lin_expr"), A("name"), constr_doc);
    put_abstract_empty<2>(ns, C, "addConstrs", A("lin_exprs"), A("name"),
                          "批量添加约束\n:param lin_exprs: 约束的列表、元组或生成器\n:param name: 约束名");
    put_abstract_empty<4>(ns, C, "addCpElement", A("index"), A("variables"), A("target"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpCircuit", A("arcs"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpMultiCircuit", A("arcs"), A("name"));
    put_abstract_empty<3>(ns, C, "addCpAllowedAssignments", A("variables"), A("tuples_list"), A("name"),
                          "变量取值必须等于 tuples_list 中的某一行");
    put_abstract_empty<3>(ns, C, "addCpForbiddenAssignments", A("variables"), A("tuples_list"), A("name"),
                          "变量取值不能等于 tuples_list 中的任何一行");
    put_abstract_empty<3>(ns, C, "addCpInverse", A("variables"), A("inverse_variables"), A("name"));
    put_abstract_empty<4>(ns, C, "addCpMapDomain", A("var"), A("bool_var_array"), A("offset"), A("name"),
                          "var == i + offset 当且仅当 bool_var_array[i] 为真");
    put_abstract_empty<3>(ns, C, "addCpImplication", A("a"), A("b"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpBoolTrueOr", A("literals"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpBoolTrueAnd", A("literals"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpAtLeastOneIsTrue", A("literals"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpAtMostOneIsTrue", A("literals"), A("name"));
    // With num left out, this asks for exactly one true literal, the same condition that
    // addCpExactlyOneIsTrue states directly.
    put_abstract_empty<3>(ns, C, "addCpExactlyNumIsTrue", A("literals"), A("num") = 1, A("name") = "");
    put_abstract_empty<3>(ns, C, "addCpGenConstrMax", A("target"), A("varList"), A("name"), "target == max(varList)");
    put_abstract_empty<3>(ns, C, "addCpGenConstrMin", A("target"), A("varList"), A("name"), "target == min(varList)");
    put_abstract_empty<4>(ns, C, "addCpGenConstrDivision", A("target"), A("num"), A("denom"), A("name"),
                          "target == num // denom");
    put_abstract_empty<4>(ns, C, "addCpGenConstrModulo", A("target"), A("num"), A("denom"), A("name"),
                          "target == num % denom");
    put_abstract_empty<3>(ns, C, "addCpGenConstrMultiplication", A("target"), A("expressions"), A("name"));
    put_abstract_empty<2>(ns, C, "addCpGenConstrAllDifferent", A("expressions"), A("name"), "表达式两两不同");
    put_abstract_empty<4>(ns, C, "addCpGenConstrCumulative", A("intervals"), A("demands"), A("capacity"), A("name"),
                          "累积资源约束: 任意时刻需求之和不超过 capacity");
    put_abstract_empty<5>(ns, C, "addCpGenConstrAutomaton", A("transition_expressions"), A("starting_state"),
                          A("final_states"), A("transition_triples"), A("name"), "自动机约束");
    put_abstract_empty<6>(ns, C, "addCpGenConstrFlowBalance", A("times"), A("level_changes"), A("min_level"),
                          A("max_level"), A("activity_vars") = nb::none(), A("name") = "", "蓄水池(流平衡)约束");
    put_abstract_empty<2>(ns, C, "addCpBoolTrueXor", A("literals"), A("name"), "文字的异或成立");
    put_abstract_empty<2>(ns, C, "addCpConstr", A("lin_expr"), A("name"), constr_doc);
    put_abstract_empty<2>(ns, C, "addCpExactlyOneIsTrue", A("literals"), A("name"), "恰好一个文字为真");
    put_abstract_empty<2>(ns, C, "addCpNoOverlap", A("interval_vars"), A("name"), "区间互不重叠");
    put_abstract_empty<3>(ns, C, "addCpNoOverlap2D", A("x_interval_vars"), A("y_interval_vars"), A("name"),
                          "矩形互不重叠");
    const char *domain_doc = "由值域创建整数变量: 值的列表或闭区间的列表";
    put_abstract_empty<2>(ns, C, "addVarFromDomain", A("domain"), A("name") = "", domain_doc);
    // domain has no default and stands behind the star, so it must be passed by keyword; a domain
    // given by position would be collected into indices.
    ns["addVarsFromDomain"] = abstract(star_operation(
        C, "addVarsFromDomain", {fast_star("indices"), fast_param("domain"), fast_param("name", "")},
        [](nb::handle, const nb::handle *) { return nb::none(); }, domain_doc));
    put_abstract_empty<3>(ns, C, "addCpExprInDomain", A("expr"), A("domain"), A("name"), "表达式的值属于 domain");
    put_abstract_empty<1>(ns, C, "addCpBoolAssumptions", A("boolvars"), "以0-1变量为假设求解");
    put_abstract_empty<1>(ns, C, "debugHint", A("enable") = true, "打开或关闭初始解的调试");
    put_abstract_empty<0>(ns, C, "showCpAssumptionResult");
    put_abstract_empty<1>(ns, C, "setCpSolutionCallback", A("callback"));
}

// The annotations of IModel's operations, evaluated in the module's namespace `g`.
void annotate_model(nb::handle cls, nb::handle g) {
    // Reading the class dict yields the raw entries, property objects included. It holds just what
    // IModel itself defines, so a name in the notes below without a matching entry in fill_model
    // raises KeyError while the module loads.
    nb::object body = cls.attr("__dict__");
    auto note = [&](const char *op, std::initializer_list<std::pair<const char *, const char *>> params,
                    const char *returns = nullptr) { annotate(body[op], g, params, returns); };
    // Annotation texts are evaluated in `g`, so each name they use has to be there beforehand. The
    // adjacent literals join into one string, which is why the first piece ends with a comma and a
    // space.
    note("__init__", {{"solver_id", "Literal['SCIP', 'CBC', 'CP', 'SAT', 'CLP', 'CPLEX', 'CPLEX_CP', 'GLOP', 'BOP', "
                                    "'GLPK', 'GUROBI', 'SCIP_ORI', 'HiGHS']"}});
    note("Params", {}, "Params");
    note("INFINITY", {}, "Real");
    note("name", {}, "str");
    note("WallTime", {}, "float");
    for (const char *op : {"addKpi", "kpiByName", "kpiValueByName", "removeKpi"}) note(op, {{"name", "str"}});
    note("calc_lbub_and_expr", {}, "Tuple[Real, Real, Any]");
    note("Sum", {}, "Any");
    note("setHint", {{"start", "List[Tuple[IVar, Real]]"}});
    note("setTimeLimit", {{"time_limit_seconds", "int"}});
    note("wall_time", {}, "Real");
    note("addGenConstrMax", {{"cmp_type", "CmpType"}, {"max_array", "List"}, {"name", "str"}, {"M", "Optional[Real]"}});
    note("addGenConstrMin", {{"cmp_type", "CmpType"}, {"min_array", "List"}, {"name", "str"}, {"M", "Optional[Real]"}});
    note("iterations", {}, "Real");
    note("nodes", {}, "Real");
    note("addVar", {{"vtype", "Vtype"}, {"name", "str"}}, "IVar");
    note("addVars", {{"vtype", "Vtype"}, {"name", "str"}}, "ITupledict");
    note("getVars", {}, "List[IVar]");
    note("getConstrs", {}, "List[IConstraint]");
    note("addConstr", {{"name", "str"}}, "IConstraint");
    note("addConstrs", {{"lin_exprs", "Union[List, Generator, Tuple]"}, {"name", "str"}});
    note("setObjectiveN", {{"index", "int"}, {"priority", "int"}, {"weight", "float"}, {"name", "str"}});
    note("addGenConstrAnd", {{"varList", "List[IVar]"}, {"name", "str"}});
    for (const char *op : {"addGenConstrOr", "addGenConstrXOr"})
        note(op, {{"resvar", "IVar"}, {"varList", "List[IVar]"}, {"name", "str"}});
    note("addGenConstrPWL", {{"var_x", "IVar"}, {"var_y", "IVar"}, {"x_range", "List[float]"}, {"y_range", "List"},
                             {"cmp_type", "Union[List[CmpType], CmpType]"}, {"name", "str"}});
    note("addGenConstrIndicator",
         {{"binvar", "IVar"}, {"binval", "bool"}, {"lhs", "IVar"}, {"sense", "CmpType"}, {"name", "str"}});
    note("addIndicator", {{"binvar", "IVar"}, {"binval", "bool"}, {"name", "str"}});
    note("addGenConstrAbs", {{"resvar", "Any"}, {"var_abs", "IVar"}, {"name", "str"}});
    note("addGenConstrMultiply", {{"z", "IVar"}, {"l", "Tuple[IVar, IVar]"}, {"name", "str"}});
    note("addRange", {{"min_value", "Real"}, {"max_value", "Real"}, {"name", "str"}});
    note("addConstrOr", {{"constrs", "List"}, {"ok_num", "int"}, {"cmp_type", "CmpType"}, {"name", "str"}});
    note("numVars", {{"vtype", "Optional[Vtype]"}}, "int");
    note("numConstraints", {}, "int");
    note("write", {{"filename", "str"}});
    note("read", {{"path", "str"}});
    note("ObjVal", {}, "Real");
    note("optimize", {{"obj_type", "ObjType"}}, "OptimizationStatus");
    note("valueExpression", {}, "Real");
    note("newIntervalVar", {{"name", "str"}}, "Any");
    note("addNoOverlap", {{"interval_vars", "List"}, {"name", "str"}});
    note("setNumThreads", {{"num_theads", "int"}});
    note("addSOS", {{"type", "SOSType"}, {"vars", "Sequence[IVar]"}});
    note("getVarType", {{"var", "IVar"}}, "Vtype");
}

}  // namespace

// The order matters: the imported names, Real, IVar and IConstraint enter `g` before
// annotate_model evaluates texts that mention them, and IModel exists before ICpModel is derived
// from it.
ZARN_MODULE(interface_) {
    g["ABCMeta"] = py_attr("abc", "ABCMeta");
    g["abstractmethod"] = py_attr("abc", "abstractmethod");
    g["UserList"] = py_attr("collections", "UserList");
    for (const char *n : {"Any", "Iterable", "List", "Literal", "Optional", "Sequence", "Union", "Generator",
                          "Tuple", "overload"})
        g[n] = py_attr("typing", n);
    g["ITupledict"] = py_attr("zarn.tupledict", "ITupledict");
    g["tupledict"] = py_attr("zarn.tupledict", "tupledict");
    g["name_str"] = py_attr("zarn.func", "name_str");
    for (const char *n : {"INFINITY", "check_bool_var", "get_combinations", "is_list_or_tuple"})
        g[n] = py_attr("zarn.utilx", n);
    for (const char *n : {"CpDomain", "SOSType", "Vtype", "ObjType", "CmpType", "OptimizationStatus", "Params"})
        g[n] = constants_attr(n);

    // Subscripting Union with a tuple is what Union[float, int] does in Python source.
    g["Real"] = py_attr("typing", "Union")[nb::make_tuple(builtin("float"), builtin("int"))];

    nb::handle abc_meta = py_attr("abc", "ABCMeta");
    g["ICpConstraint"] = make_icpconstraint();
    g["IConstraint"] = make_iconstraint();
    g["_name_str"] = function(
        "_name_str",
        [](nb::handle base_name, nb::args args) -> nb::str {
            // An empty or missing base name yields an empty name whatever the other arguments are,
            // so unnamed objects stay unnamed instead of being called after their indices alone.
            if (base_name.is_none() || eq(base_name, nb::str(""))) return nb::str("");
            // Passes the tuple's own item array and its length, without a copy; `args` keeps the
            // items alive during the call.
            return name_str(base_name, ((PyTupleObject *)args.ptr())->ob_item, (size_t)PyTuple_GET_SIZE(args.ptr()));
        },
        A("base_name"), A("args"));
    g["IVar"] = make_ivar();
    g["ITuplelist"] = make_ituplelist();
    annotate(nb::object(g["ITuplelist"]).attr("__dict__")["select"], g, {}, "list");

    nb::dict model_ns;
    // The namespace has to be complete before make_class: ABCMeta works out the set of abstract
    // names when the class is created, and Python copies the dict, so later additions to model_ns
    // would not reach IModel.
    fill_model(model_ns);
    nb::object imodel = make_class("IModel", object_base(), model_ns, nb::str(kModule), abc_meta);
    g["IModel"] = imodel;
    annotate_model(imodel, g);

    nb::dict cp_ns;
    fill_cp_model(cp_ns);
    nb::object icpmodel = make_class("ICpModel", nb::make_tuple(imodel), cp_ns, nb::str(kModule), abc_meta);
    // inc_ref takes a reference of its own that nothing here gives back, so the handle stays valid
    // after the local object is gone and even if the name ICpModel is removed from the module.
    icpmodel_class = icpmodel.inc_ref();  // kept for the constructor's super() call
    g["ICpModel"] = icpmodel;
}

}  // namespace zarn::contracts
