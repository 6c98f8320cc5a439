// zarn.constants: powers of ten, the enumerations, Params and CpDomain.
#include "common/kit.hpp"
#include "core/core.hpp"

#include <cmath>
#include <map>

namespace zarn {

namespace {

// Builds the Python names of zarn.constants when the module is initialised and hands the same
// objects back to C++ callers. The module body fills g with numbers, enumerations and two classes,
// each class made from a dict of native functions. CpDomain's factories close over the class
// itself, so they are added after it exists. The accessors at the end go the other way: they look
// a name up in the Python module, and enum_member keeps what it finds, so repeated requests yield
// the identical member object.
constexpr const char *kModule = "zarn.constants";

nb::object make_enum(const char *name, nb::list members) { return zarn::make_enum(name, members, kModule); }

template <typename V>
nb::tuple member(const char *name, V value) {
    return nb::make_tuple(nb::str(name), value);
}

// The assignments in __init__ pass through the __setattr__ defined below, so that method has to
// accept None and False as starting values.
nb::object make_params_class() {
    nb::dict ns;
    ns["__init__"] = fast_annotated_operation(kModule, "Params", "__init__", {}, [](nb::handle self) {
        self.attr("TimeLimit") = nb::none();
        self.attr("MIPGap") = nb::none();
        self.attr("EnableOutput") = nb::bool_(false);
        self.attr("Precision") = nb::none();
        self.attr("CpoptimizerPath") = nb::none();
    });
    // The gap, the tolerance and the time limit are magnitudes: NaN or a negative value would reach
    // the engine as nonsense (or silently as "no limit"), so they are refused when set.
    ns["__setattr__"] = method("__setattr__", [](nb::handle self, nb::handle name, nb::handle value) {
        // None and bools skip the range check and are stored as they are. PyNumber_Check also lets
        // in number-like objects that are neither int nor float.
        if (PyUnicode_Check(name.ptr()) && !value.is_none() && !PyBool_Check(value.ptr()) &&
            (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyNumber_Check(value.ptr()))) {
            std::string field = str(name);
            if (field == "MIPGap" || field == "Precision" || field == "TimeLimit") {
                double d = PyFloat_AsDouble(value.ptr());
                // -1.0 is both a possible value and the error return of PyFloat_AsDouble, so the
                // error indicator decides. A real -1 falls through to the range test and is
                // refused, while an int too large for a double leaves here as OverflowError.
                if (d == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                    PyErr_Clear();  // not a real number: the engine reports it
                } else if (std::isnan(d) || d < 0) {
                    // NaN needs its own test because d < 0 is false for it. Zero and positive
                    // infinity pass.
                    raise(PyExc_ValueError, "Params." + field + " must be a non-negative number, got " +
                                                zarn::repr(value));
                }
            }
        }
        // The generic setter does not call this __setattr__ again, so there is no recursion. It
        // stores the caller's object, not the double used for the check.
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    }, "name"_a.none(), "value"_a.none());
    ns["__doc__"] = nb::none();
    return make_class("Params", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

// Values of a domain: plain numbers as they are, (low, high) tuples expanded, others skipped;
// each value once. A domain whose list the machine cannot hold is refused before anything is made,
// and the expansion stops on Ctrl-C.
nb::list all_values(nb::handle self) {
    nb::object domain = self.attr("_domain");
    // The list is a snapshot that both passes below walk, so the items counted are the items
    // expanded, even if the domain is a one-shot iterable.
    nb::list items = nb::steal<nb::list>(PySequence_List(domain.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    // About what one value costs as an int in a list and in the set that removes repeats.
    constexpr double kBytesPerValue = 120;
    // A double, so that adding up huge intervals cannot overflow. Overlaps are counted each time,
    // which makes the total an upper estimate of the distinct values.
    double total = 0;
    for (nb::handle item : items) {
        if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) {
            total += 1;
        } else if (PyTuple_Check(item.ptr())) {
            // This check serves the second pass too, which reads items 0 and 1 unchecked. Items
            // after the second are ignored.
            if (PyTuple_GET_SIZE(item.ptr()) < 2) raise(PyExc_IndexError, "tuple index out of range");
            nb::handle lo = PyTuple_GET_ITEM(item.ptr(), 0), hi = PyTuple_GET_ITEM(item.ptr(), 1);
            if (!PyLong_Check(lo.ptr()) || !PyLong_Check(hi.ptr())) continue;  // range() reports it below
            // Both ends belong to the interval: (3, 7) counts 5. A reversed one such as (7, 3)
            // gives -3, adds nothing here and expands to nothing below.
            double n = PyLong_AsDouble(hi.ptr()) - PyLong_AsDouble(lo.ptr()) + 1;
            if (PyErr_Occurred()) throw nb::python_error();
            if (n > 0) total += n;
        }
    }
    // For example, (0, 99999999) counts 100 million values, estimated at 12 GB, and is refused on
    // a machine with 8 GB.
    if (total * kBytesPerValue > physical_memory())
        raise(PyExc_MemoryError, "CpDomain.all_values: the domain holds " + zarn::repr(nb::float_(total)) +
                                     " values, more than this machine's memory can hold as a list");
    nb::list collected;
    size_t step = 0;
    for (nb::handle item : items) {
        if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) {
            collected.append(item);
        } else if (PyTuple_Check(item.ptr())) {
            nb::handle lo = PyTuple_GET_ITEM(item.ptr(), 0);
            nb::handle hi = PyTuple_GET_ITEM(item.ptr(), 1);
            int overflow_lo = 0, overflow_hi = 0;
            long long a = PyLong_CheckExact(lo.ptr()) ? PyLong_AsLongLongAndOverflow(lo.ptr(), &overflow_lo) : 0;
            long long b = PyLong_CheckExact(hi.ptr()) ? PyLong_AsLongLongAndOverflow(hi.ptr(), &overflow_hi) : 0;
            // The machine-integer loop takes only exact ints that fit 64 bits. The bound on b
            // keeps the final ++v, which reaches b + 1, from overflowing. Larger ints and int
            // subclasses go through Python's range, which has no such limit.
            if (PyLong_CheckExact(lo.ptr()) && PyLong_CheckExact(hi.ptr()) && !overflow_lo && !overflow_hi &&
                b < (1LL << 62)) {
                for (long long v = a; v <= b; ++v) {
                    // step runs on across the tuples, so many short intervals count towards the
                    // next check just as one long interval does.
                    check_signals(step++, 4096);
                    nb::object o = nb::steal(PyLong_FromLongLong(v));
                    if (PyList_Append(collected.ptr(), o.ptr()) < 0) throw nb::python_error();
                }
            } else {
                // range leaves out its end, hence high + 1. Bounds that are not integers, skipped
                // by the first pass, raise their error here.
                nb::object upper = nb::steal(PyNumber_Add(hi.ptr(), nb::int_(1).ptr()));
                if (!upper.is_valid()) throw nb::python_error();
                nb::object rng = builtin("range")(lo, upper);
                for (nb::handle v : rng) {
                    check_signals(step++, 4096);
                    collected.append(v);
                }
            }
        }
    }
    // The set compares by equality, so 1 and 1.0 become one value. [3, (1, 4)] collects 3, 1, 2,
    // 3, 4 and returns four values, in the set's order, which callers cannot take as sorted or as
    // the domain's order.
    nb::object s = nb::steal(PySet_New(collected.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return nb::list(s);
}

nb::object make_cpdomain_class(nb::handle g) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object init = fast_annotated_operation(
        kModule, "CpDomain", "__init__", {fast_param("domain"), fast_param("is_discrete")},
        [](nb::handle self, nb::handle domain, nb::handle is_discrete) {
            // The shape of the domain is not examined here; a tuple that is too short raises only
            // in all_values. That method goes by the type of each item and does not read
            // _is_discrete.
            setattr_fast(self, ZARN_STR("_domain"), domain);
            setattr_fast(self, ZARN_STR("_is_discrete"), is_discrete);
        });
    annotate(init, g, {{"domain", "Union[List[int], List[Tuple[int, int]]]"}, {"is_discrete", "bool"}}, "None");
    ns["__init__"] = init;
    nb::object values = fast_annotated_operation(kModule, "CpDomain", "all_values", {}, &all_values);
    annotate(values, g, {}, "List[int]");
    ns["all_values"] = values;
    nb::object cls = make_class("CpDomain", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
    // A handle owns no reference, so the two lambdas rely on the extra reference taken before the
    // return. fromValue([1, 2]) amounts to CpDomain([1, 2], True).
    nb::handle cls_h = cls;
    nb::object from_value = fast_function(
        "fromValue", {fast_param("values")},
        [cls_h](const nb::handle *a) { return cls_h(a[0], nb::bool_(true)); }, kModule);
    annotate(from_value, g, {{"values", "List[int]"}});
    nb::object from_interval = fast_function(
        "fromInterval", {fast_param("interval")},
        [cls_h](const nb::handle *a) { return cls_h(a[0], nb::bool_(false)); }, kModule);
    annotate(from_interval, g, {{"interval", "List[Tuple[int, int]]"}});
    // As static methods they receive no self or class, so a[0] is the caller's argument even when
    // they are called on an instance.
    nb::setattr(cls, "fromValue", static_method(from_value));
    nb::setattr(cls, "fromInterval", static_method(from_interval));
    cls.inc_ref();  // the factories refer to the class for the life of the interpreter
    return cls;
}

}  // namespace

ZARN_MODULE(constants) {
    g["Enum"] = py_attr("enum", "Enum");
    // The annotation texts of CpDomain use List, Tuple and Union, so these names enter g before
    // that class is made.
    for (const char *n : {"List", "Optional", "Tuple", "Union"}) g[n] = py_attr("typing", n);

    static const char *powers[] = {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"};
    // The exponent is one less than the digit in the name: P1 is 1, P2 is 10 and P9 is 100000000.
    long long p = 1;
    for (const char *n : powers) {
        g[n] = nb::int_(p);
        p *= 10;
    }

    nb::list vt;
    vt.append(member("BINARY", "B"));
    vt.append(member("CONTINUOUS", "C"));
    vt.append(member("INTEGER", "I"));
    g["Vtype"] = make_enum("Vtype", vt);

    nb::list ot;
    ot.append(member("MINIMIZE", "MIN"));
    ot.append(member("MAXIMIZE", "MAX"));
    g["ObjType"] = make_enum("ObjType", ot);

    nb::list st;
    // The values must stay distinct, since a Python Enum turns a second name for the same value
    // into an alias of the first.
    const std::pair<const char *, int> statuses[] = {
        {"ERROR", -1},      {"OPTIMAL", 0},           {"INFEASIBLE", 1}, {"UNBOUNDED", 2},
        {"FEASIBLE", 3},    {"INT_INFEASIBLE", 4},    {"NO_SOLUTION_FOUND", 5},
        {"LOADED", 6},      {"CUTOFF", 7},            {"OTHER", 10000}};
    for (auto &[n, v] : statuses) st.append(member(n, v));
    g["OptimizationStatus"] = make_enum("OptimizationStatus", st);

    nb::list ct;
    ct.append(member("LESS_EQUAL", 0));
    ct.append(member("EQUAL", 1));
    ct.append(member("GREATER_EQUAL", 2));
    g["CmpType"] = make_enum("CmpType", ct);

    nb::list so;
    so.append(member("SOS1", 1));
    so.append(member("SOS2", 2));
    g["SOSType"] = make_enum("SOSType", so);

    g["Params"] = make_params_class();
    nb::object dom = make_cpdomain_class(g);
    g["CpDomain"] = dom;
    // Reading a static method from the class gives the plain function, so the module-level name
    // and CpDomain.fromValue are the same callable.
    g["fromValue"] = dom.attr("fromValue");
    g["fromInterval"] = dom.attr("fromInterval");

    nb::list all;
    // A star import takes just these names; Enum and the typing names put into g above stay out.
    for (const char *n : {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Vtype", "SOSType",
                          "ObjType", "OptimizationStatus", "CmpType", "Params", "fromValue",
                          "fromInterval", "CpDomain"})
        all.append(nb::str(n));
    g["__all__"] = all;
}

// ------------------------------------------------------------------------------------------------
// Accessors for the other C++ modules.

nb::handle constants_attr(const char *name) { return py_attr("zarn.constants", name); }

// Returns a borrowed handle whose reference the cache owns, so callers must not release it. The
// key copies both strings, so the arguments need not outlive the call. An unknown name raises
// before anything is cached.
nb::handle enum_member(const char *enum_name, const char *member) {
    static std::map<std::pair<std::string, std::string>, PyObject *> cache;
    auto key = std::make_pair(std::string(enum_name), std::string(member));
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    nb::object m = constants_attr(enum_name).attr(member);
    PyObject *p = m.release().ptr();  // kept for the life of the interpreter
    cache.emplace(std::move(key), p);
    return p;
}

// The static is set on the first call, not at load time, when the Python module may not be
// importable yet. Later calls skip the map lookup, and if the first one throws, the next call
// tries again.
#define ZARN_MEMBER(NS, ENUM, NAME)                                     \
    nb::handle NS::NAME() {                                             \
        static nb::handle h = enum_member(ENUM, #NAME);                 \
        return h;                                                       \
    }
ZARN_MEMBER(vtype, "Vtype", BINARY)
ZARN_MEMBER(vtype, "Vtype", CONTINUOUS)
ZARN_MEMBER(vtype, "Vtype", INTEGER)
ZARN_MEMBER(objtype, "ObjType", MINIMIZE)
ZARN_MEMBER(objtype, "ObjType", MAXIMIZE)
ZARN_MEMBER(cmptype, "CmpType", LESS_EQUAL)
ZARN_MEMBER(cmptype, "CmpType", EQUAL)
ZARN_MEMBER(cmptype, "CmpType", GREATER_EQUAL)
ZARN_MEMBER(sostype, "SOSType", SOS1)
ZARN_MEMBER(sostype, "SOSType", SOS2)
#undef ZARN_MEMBER

nb::handle status(const char *member) { return enum_member("OptimizationStatus", member); }

// Each call runs Params.__init__, so callers get separate records with the default settings.
nb::object new_params() { return constants_attr("Params")(); }

}  // namespace zarn
