// zarn.vrp.params: the search strategies and search parameters of the routing solver, and the
// wrappers of routing dimensions and routing variables.
//
// Wrappers made by a Vrp keep its manager and routing model alive (`__owner`): the engine objects
// they wrap belong to the routing model and would be freed with it. Indices and vehicles are
// checked against the routing model before the engine sees them (it reads out of bounds or aborts).
#include "common/ints.hpp"
#include "common/kit.hpp"
#include "vrp/core.hpp"
#include "vrp/params.hpp"

namespace zarn {

namespace {

using h = nb::handle;

// Builds the Python classes of this module from dicts of C++ lambdas and puts them into the
// module's namespace when it is loaded. A dimension or variable wrapper keeps its engine object in
// one private attribute and its owner in another; the owner leads to the core that knows whether
// the model may still be changed. A changing call first asks that core, then checks its arguments
// against the engine object, and only then calls the engine. Variables fetched from a dimension
// receive the dimension's owner, so the same checks follow them, while a wrapper made by the user
// has an empty owner and passes the core checks.
constexpr const char *kModule = "zarn.vrp.params";

// Each member takes its value from the engine enum's attribute of the same name, so the numbers
// follow the installed library. A listed name that the library lacks raises during module load,
// not at first use.
nb::object make_strategy_enum(const char *name, h engine_enum, std::initializer_list<const char *> members) {
    nb::list pairs;
    for (const char *m : members) pairs.append(nb::make_tuple(m, engine_enum.attr(m)));
    return make_enum(name, pairs, kModule);
}

template <typename F>
nb::object op(const char *cls, const char *name, const std::vector<FastParam> &params, F body, const char *doc = nullptr,
              nb::handle returns = nb::handle()) {
    return vrp::op(kModule, cls, name, params, std::move(body), doc, returns);
}

using vrp::param;
nb::object int_t() { return nb::borrow(builtin("int")); }
nb::object optional(nb::handle t) { return subscript(py_attr("typing", "Optional"), t); }

// ---------------------------------------------------------------------------------------------
// VrpRoutingSearchParameters

PyObject *message_field() { return ZARN_STR("_VrpRoutingSearchParameters__or_parameters"); }

// The two enum classes are passed in because the constructor's parameter annotations are built
// from the class objects, so both must exist before this call.
nb::object make_parameters_class(nb::handle first_solution_strategies, nb::handle metaheuristics) {
    const char *cls = "VrpRoutingSearchParameters";
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = op(
        cls, "__init__",
        {param("first_solution_strategy", optional(first_solution_strategies), nb::none()),
         param("metaheuristic", optional(metaheuristics), nb::none()),
         param("time_limit_seconds", optional(int_t()), nb::none())},
        [](h self, h first_solution_strategy, h metaheuristic, h time_limit_seconds) {
            // Each instance gets its own message filled with the engine's defaults, so settings of
            // one instance do not show up in another.
            nb::object msg = call(py_attr("ortools.constraint_solver.pywrapcp", "DefaultRoutingSearchParameters"), {});
            // Stored before the time limit is handled, because set_time_limit_seconds reads the
            // message back from the instance.
            setattr_fast(self, message_field(), msg);
            // None is falsy and leaves the engine's default in the message; otherwise the number
            // behind the enum member is written.
            if (truthy(first_solution_strategy))
                setattr_fast(msg, ZARN_STR("first_solution_strategy"), first_solution_strategy.attr("value"));
            if (truthy(metaheuristic))
                setattr_fast(msg, ZARN_STR("local_search_metaheuristic"), metaheuristic.attr("value"));
            // A limit of 0 counts as not given here and keeps the default, whereas a direct call
            // of set_time_limit_seconds(0) writes the zero.
            if (truthy(time_limit_seconds)) call_on(self, ZARN_STR("set_time_limit_seconds"), {time_limit_seconds});
        });
    ns["set_time_limit_seconds"] = op(cls, "set_time_limit_seconds", {param("seconds", int_t())}, [](h self, h seconds) {
        // Reading `time_limit` gives the live sub-message, so FromSeconds changes the parameters
        // in place and nothing has to be assigned back.
        nb::object limit = getattr_fast(getattr_fast(self, message_field()), ZARN_STR("time_limit"));
        call_on(limit, ZARN_STR("FromSeconds"), {seconds});
    });
    // Hands out the stored message itself, not a copy: what a caller changes in it also changes
    // this object.
    ns["_to_or_parameter"] = op(cls, "_to_or_parameter", {}, [](h self) { return getattr_fast(self, message_field()); });
    return make_class("VrpRoutingSearchParameters", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

// ---------------------------------------------------------------------------------------------
// VrpVar

PyObject *var_field() { return ZARN_STR("_VrpVar__var"); }

// The model a wrapper's object belongs to may still be changed by the operation `what`.
void require_changeable(h wrapper, PyObject *owner_field, const char *what) {
    // A wrapper with the empty owner gives a null core, so the operation goes on without this
    // check.
    if (vrp::CorePtr core = vrp::owner_core(wrapper, owner_field)) vrp::require_changeable(*core, what);
}

// Returns what the engine's own operator builds, not a truth value. For `v >= 5`, `_other` gives
// back 5 unchanged and the engine variable is compared with it; for `v >= w` both wrappers are
// replaced by their engine variables first.
nb::object compare(h self, h value, int op) {
    // A comparison makes an engine constraint: while the model is searched, the engine frees it
    // again when the search backtracks.
    if (vrp::CorePtr core = vrp::owner_core(self, vrp::owner_field_var()))
        require_not_solving(core->in_solve, "a comparison of routing variables");
    nb::object var = getattr_fast(self, var_field());
    // Unwrapping comes before the None and model checks, because those must look at the very
    // object the engine will receive.
    nb::object other = call_on(self, ZARN_STR("_other"), {value});
    // The engine reads None as a variable and crashes the process.
    if (other.is_none()) raise(PyExc_TypeError, "a routing variable cannot be compared with None");
    // A plain number belongs to no solver and passes; only two engine objects of different models
    // are refused.
    vrp::require_same_model(var, other, "the right side of the comparison");
    return checked(PyObject_RichCompare(var.ptr(), other.ptr(), op));
}

nb::object make_var_class() {
    const char *cls = "VrpVar";
    nb::object object_t = nb::borrow(builtin("object"));
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = op(
        cls, "__init__", {param("var", nb::borrow(py_attr("ortools.constraint_solver.pywrapcp", "IntVar")))},
        [](h self, h var) {
            setattr_fast(self, var_field(), var);
            // Starts without an owner; var_of replaces this value when the variable comes from a
            // dimension.
            setattr_fast(self, vrp::owner_field_var(), vrp::no_owner());
        },
        nullptr, Py_None);
    ns["IntVar"] = property(method("IntVar", [](h self) { return getattr_fast(self, var_field()); }));
    ns["set_range"] = op(cls, "set_range", {param("lb", int_t()), param("ub", int_t())}, [](h self, h lb, h ub) {
        require_changeable(self, vrp::owner_field_var(), "set_range");
        nb::object var = getattr_fast(self, var_field());
        // The engine answers a range that leaves the variable no value with a bare "CP Solver fail".
        if (PyLong_Check(lb.ptr()) && PyLong_Check(ub.ptr()) && gt(lb, ub))
            raise(PyExc_ValueError, "set_range: lb = " + zarn::repr(lb) + " is above ub = " + zarn::repr(ub));
        static nb::handle int_var = py_attr("ortools.constraint_solver.pywrapcp", "IntVar");
        if (PyObject_IsInstance(var.ptr(), int_var.ptr()) == 1) {
            // The requested range only has to overlap the current one, since SetRange narrows and
            // never widens. With values in 0..10, (5, 20) passes and leaves 5..10, while (12, 20)
            // is refused because 10 < 12.
            nb::object lo = call_on(var, ZARN_STR("Min"), {}), hi = call_on(var, ZARN_STR("Max"), {});
            if (lt(hi, lb) || gt(lo, ub))
                raise(PyExc_ValueError, "set_range: [" + zarn::repr(lb) + ", " + zarn::repr(ub) +
                                            "] leaves the variable no value: its values lie in [" + zarn::repr(lo) +
                                            ", " + zarn::repr(hi) + "]");
        }
        call_on(var, ZARN_STR("SetRange"), {lb, ub});
    });
    ns["_other"] = op(
        cls, "_other", {param("value", object_t)},
        [](h, h value) -> nb::object {
            // The class is looked up when the method runs, as it does not exist yet while this
            // dict is being filled. Instances of subclasses are unwrapped too.
            int is = PyObject_IsInstance(value.ptr(), py_attr(kModule, "VrpVar").ptr());
            if (is < 0) throw nb::python_error();
            return is ? getattr_fast(value, var_field()) : nb::borrow(value);
        },
        "取出用于比较的底层对象：VrpVar 解包，其余原样返回。", object_t);
    // The six operators differ only in the comparison code they pass, so the checks in compare
    // hold for each of them.
    ns["__eq__"] = op(cls, "__eq__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_EQ); });
    ns["__ne__"] = op(cls, "__ne__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_NE); });
    ns["__ge__"] = op(cls, "__ge__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_GE); });
    ns["__gt__"] = op(cls, "__gt__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_GT); });
    ns["__le__"] = op(cls, "__le__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_LE); });
    ns["__lt__"] = op(cls, "__lt__", {param("value", object_t)}, [](h self, h value) { return compare(self, value, Py_LT); });
    // Python makes a class that defines `__eq__` without `__hash__` unhashable, so one is given
    // here. It is the address of the wrapped Python object: two wrappers of the same object hash
    // alike, and the value stays valid because the wrapper holds that object.
    ns["__hash__"] = op(
        cls, "__hash__", {}, [](h self) { return nb::steal(PyLong_FromVoidPtr(getattr_fast(self, var_field()).ptr())); },
        nullptr, builtin("int"));
    return make_class("VrpVar", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

// ---------------------------------------------------------------------------------------------
// VrpRoutingDimension

PyObject *dim_field() { return ZARN_STR("_VrpRoutingDimension__di"); }

// The wrapped dimension and its routing model.
struct Dim {
    // The order of declaration matters: members are initialised in this order, and `model` is
    // obtained by a call on `di`.
    nb::object di, model;
    explicit Dim(h self) : di(getattr_fast(self, dim_field())), model(call_on(di, ZARN_STR("model"), {})) {}
    // Asks the model on each call instead of keeping the number. The engine method's name also
    // serves as the label passed to read_int.
    int64_t count(const char *method) const {
        nb::object n = call_on(model, intern(method), {});
        return read_int(n, method, Floats::Refused);
    }
    int64_t vehicles() const { return count("vehicles"); }
    int64_t size() const { return count("Size"); }
};

// A routing index of the dimension: 0..Size()-1 (`with_ends` adds the route ends).
nb::object index_arg(const Dim &d, h index, bool with_ends) {
    // Route ends are numbered after the other indices, one per vehicle. With Size() 10 and 2
    // vehicles the highest index is 9 without ends and 11 with them.
    int64_t hi = d.size() - 1 + (with_ends ? d.vehicles() : 0);
    return nb::int_(read_index(index, "index", with_ends ? "routing index" : "routing index (route ends have none)", 0,
                               hi));
}

// Vehicles count from 0, so with 3 vehicles the accepted numbers are 0 to 2.
nb::object vehicle_arg(const Dim &d, h vehicle) {
    return nb::int_(read_index(vehicle, "vehicle", "vehicle", 0, d.vehicles() - 1));
}

// Zero is accepted. The caller's own object is returned once it has been read as an integer, so
// the engine receives it unconverted.
nb::object coefficient_arg(h coefficient) {
    if (read_int(coefficient, "coefficient", Floats::Refused) < 0)
        raise(PyExc_ValueError, "coefficient = " + zarn::repr(coefficient) + " is negative: costs are >= 0");
    return nb::borrow(coefficient);
}

// A VrpVar over the engine variable, owned like the dimension wrapper `self` is.
nb::object var_of(h self, nb::object engine_var) {
    vrp::owner_core(self, vrp::owner_field_dim());  // checks the owner
    nb::object v = py_attr(kModule, "VrpVar")(engine_var);
    // Must follow the construction, because `__init__` has just stored the empty owner. With the
    // dimension's owner the variable keeps the engine objects alive even after the dimension
    // wrapper is gone, and set_range and compare can find the core.
    setattr_fast(v, vrp::owner_field_var(), getattr_fast(self, vrp::owner_field_dim()));
    return v;
}

nb::object make_dimension_class() {
    const char *cls = "VrpRoutingDimension";
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = op(
        cls, "__init__", {param("di", nb::borrow(py_attr("ortools.constraint_solver.pywrapcp", "RoutingDimension")))},
        [](h self, h di) {
            setattr_fast(self, dim_field(), di);
            setattr_fast(self, vrp::owner_field_dim(), vrp::no_owner());
        },
        nullptr, Py_None);
    ns["set_global_span_cost_coefficient"] = op(
        cls, "set_global_span_cost_coefficient", {param("coefficient", int_t())},
        [](h self, h coefficient) {
            require_changeable(self, vrp::owner_field_dim(), "set_global_span_cost_coefficient");
            Dim d(self);
            call_on(d.di, ZARN_STR("SetGlobalSpanCostCoefficient"), {coefficient_arg(coefficient)});
        },
        "设置全局跨度成本系数: 成本 = 系数 × (所有路线终点累计量的最大值 - 起点累计量的最小值)");
    nb::str var_name("VrpVar");  // VrpVar comes later in the module
    // Getters do not ask whether the model may be changed, since fetching a variable alters
    // nothing; the VrpVar they return makes that check itself in set_range.
    auto getter = [&](const char *name, const char *engine_method, bool with_ends, const char *doc) {
        // The name is interned once, when the class is built, and the lambda keeps only the
        // pointer, so the string must live as long as the method.
        PyObject *m = intern(engine_method);
        ns[name] = op(
            cls, name, {param("index", int_t())},
            [m, with_ends](h self, h index) {
                Dim d(self);
                return var_of(self, call_on(d.di, m, {index_arg(d, index, with_ends)}));
            },
            doc, var_name);
    };
    getter("cumul_var", "CumulVar", true, "路由索引处的累计量变量");
    // A route end has no next stop, hence neither slack nor transit: these two getters refuse the
    // end indices that cumul_var accepts.
    getter("slack_var", "SlackVar", false, "路由索引处的松弛变量(时间维度中即等待时间)");
    getter("fixed_transit_var", "FixedTransitVar", false, "路由索引处的固定转移量变量(不含松弛)");
    // The lambda keeps `name` as a bare pointer for its error message, so callers must pass string
    // literals or other text that outlives the class.
    auto soft = [&](const char *name, const char *engine_method, const char *doc) {
        PyObject *m = intern(engine_method);
        ns[name] = op(
            cls, name, {param("index", int_t()), param("bound", int_t()), param("coefficient", int_t())},
            [m, name](h self, h index, h bound, h coefficient) {
                require_changeable(self, vrp::owner_field_dim(), name);
                Dim d(self);
                call_on(d.di, m, {index_arg(d, index, true), bound, coefficient_arg(coefficient)});
            },
            doc);
    };
    // With bound 100 and coefficient 3, a cumulative value of 110 adds 3 × 10 = 30 to the cost,
    // and 100 or less adds nothing.
    soft("set_cumul_var_soft_upper_bound", "SetCumulVarSoftUpperBound",
         "软上界: 累计量每超出 bound 一个单位, 成本增加 coefficient");
    // The mirror case: with bound 100 and coefficient 3, a value of 95 adds 3 × 5 = 15.
    soft("set_cumul_var_soft_lower_bound", "SetCumulVarSoftLowerBound",
         "软下界: 累计量每低于 bound 一个单位, 成本增加 coefficient");
    // Charges each route for its own span, unlike the global coefficient, which charges one span
    // over all routes. For routes running 0 to 40 and 10 to 70 with coefficient 5, this costs 5 ×
    // (40 + 60) = 500, the global one 5 × 70 = 350.
    ns["set_span_cost_coefficient_for_all_vehicles"] = op(
        cls, "set_span_cost_coefficient_for_all_vehicles", {param("coefficient", int_t())},
        [](h self, h coefficient) {
            require_changeable(self, vrp::owner_field_dim(), "set_span_cost_coefficient_for_all_vehicles");
            Dim d(self);
            call_on(d.di, ZARN_STR("SetSpanCostCoefficientForAllVehicles"), {coefficient_arg(coefficient)});
        },
        "所有车辆的跨度成本系数: 每条路线(终点累计量 - 起点累计量)的每个单位成本");
    ns["set_span_cost_coefficient_for_vehicle"] = op(
        cls, "set_span_cost_coefficient_for_vehicle", {param("coefficient", int_t()), param("vehicle", int_t())},
        [](h self, h coefficient, h vehicle) {
            require_changeable(self, vrp::owner_field_dim(), "set_span_cost_coefficient_for_vehicle");
            Dim d(self);
            // Checked ahead of the vehicle, so a call with a negative coefficient and a vehicle
            // out of range reports the coefficient.
            nb::object c = coefficient_arg(coefficient);
            call_on(d.di, ZARN_STR("SetSpanCostCoefficientForVehicle"), {c, vehicle_arg(d, vehicle)});
        },
        "单辆车的跨度成本系数");
    return make_class("VrpRoutingDimension", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

namespace vrp {
// This is the form Python gives `self.__owner` inside class VrpVar. The class name is part of it,
// so variables and dimensions need separate field names.
PyObject *owner_field_var() { return ZARN_STR("_VrpVar__owner"); }
PyObject *owner_field_dim() { return ZARN_STR("_VrpRoutingDimension__owner"); }
}  // namespace vrp

ZARN_MODULE(vrp_params) {
    // These imports are bound as module attributes too, but are left out of `__all__`.
    g["Enum"] = py_attr("enum", "Enum");
    g["Optional"] = py_attr("typing", "Optional");
    g["routing_enums_pb2"] = import_module("ortools.constraint_solver.routing_enums_pb2");
    g["pywrapcp"] = import_module("ortools.constraint_solver.pywrapcp");
    g["routing_parameters_pb2"] = import_module("ortools.constraint_solver.routing_parameters_pb2");
    nb::handle enums = import_module("ortools.constraint_solver.routing_enums_pb2");
    g["VrpFirstSolutionStrategy"] = make_strategy_enum(
        "VrpFirstSolutionStrategy", enums.attr("FirstSolutionStrategy"),
        {"UNSET", "AUTOMATIC", "PATH_CHEAPEST_ARC", "PATH_MOST_CONSTRAINED_ARC", "EVALUATOR_STRATEGY", "SAVINGS",
         "PARALLEL_SAVINGS", "SWEEP", "CHRISTOFIDES", "ALL_UNPERFORMED", "BEST_INSERTION",
         "PARALLEL_CHEAPEST_INSERTION", "SEQUENTIAL_CHEAPEST_INSERTION", "LOCAL_CHEAPEST_INSERTION",
         "LOCAL_CHEAPEST_COST_INSERTION", "GLOBAL_CHEAPEST_ARC", "LOCAL_CHEAPEST_ARC", "FIRST_UNBOUND_MIN_VALUE"});
    g["VrpLocalSearchMetaheuristic"] =
        make_strategy_enum("VrpLocalSearchMetaheuristic", enums.attr("LocalSearchMetaheuristic"),
                           {"UNSET", "AUTOMATIC", "GREEDY_DESCENT", "GUIDED_LOCAL_SEARCH", "SIMULATED_ANNEALING",
                            "TABU_SEARCH", "GENERIC_TABU_SEARCH"});
    // Reads both enum classes back from the module dict, so they have to be stored there first.
    g["VrpRoutingSearchParameters"] =
        make_parameters_class(g["VrpFirstSolutionStrategy"], g["VrpLocalSearchMetaheuristic"]);
    // Can be built before VrpVar, because its annotations name that class by string and var_of
    // looks it up only when called.
    g["VrpRoutingDimension"] = make_dimension_class();
    g["VrpVar"] = make_var_class();
    nb::list all;
    for (const char *n : {"VrpVar", "VrpRoutingDimension", "VrpFirstSolutionStrategy", "VrpLocalSearchMetaheuristic",
                          "VrpRoutingSearchParameters"})
        all.append(nb::str(n));
    // Limits a star import to the five classes defined here.
    g["__all__"] = all;
}

}  // namespace zarn
