#include "common/py.hpp"

#include <cstdint>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarn {

namespace {

std::vector<std::pair<std::string, ModuleInitFn>> &registry() {
    static std::vector<std::pair<std::string, ModuleInitFn>> r;
    return r;
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char *name, ModuleInitFn fn) {
    registry().emplace_back(name, fn);
}

void bind_module(const std::string &name, nb::dict globals) {
    for (auto &[n, fn] : registry()) {
        if (n == name) {
            fn(globals);
            return;
        }
    }
    raise(PyExc_ImportError, "zarn: no compiled module named '" + name + "'");
}

nb::handle import_module(const char *module) {
    static std::map<std::string, PyObject *> cache;
    auto it = cache.find(module);
    if (it != cache.end()) return it->second;
    PyObject *m = PyImport_ImportModule(module);
    if (!m) throw nb::python_error();
    cache.emplace(module, m);  // reference kept on purpose
    return m;
}

nb::handle py_attr(const char *module, const char *attr) {
    // Hot paths ask with the same literals over and over: a small table keyed by the addresses
    // answers them without building strings. It keeps its own copies of the texts and compares
    // them, so a buffer reused for another text falls through to the table by text.
    struct Fast {
        const char *module = nullptr, *attr = nullptr;
        std::string module_text, attr_text;
        PyObject *value = nullptr;
    };
    static Fast *fast = new Fast[256];  // kept for the life of the interpreter
    size_t slot = (((uintptr_t)module >> 3) * 31 + ((uintptr_t)attr >> 3)) & 255;
    Fast &f = fast[slot];
    if (f.module == module && f.attr == attr && f.module_text == module && f.attr_text == attr) return f.value;
    static std::map<std::pair<std::string, std::string>, PyObject *> cache;
    auto key = std::make_pair(std::string(module), std::string(attr));
    auto it = cache.find(key);
    PyObject *o;
    if (it != cache.end()) {
        o = it->second;
    } else {
        o = PyObject_GetAttrString(import_module(module).ptr(), attr);
        if (!o) throw nb::python_error();
        cache.emplace(std::move(key), o);  // reference kept on purpose
    }
    f.module = module;
    f.attr = attr;
    f.module_text = module;
    f.attr_text = attr;
    f.value = o;
    return o;
}

nb::handle builtin(const char *name) { return py_attr("builtins", name); }

nb::object make_class(const char *name, nb::handle bases, nb::dict ns, nb::handle module_name,
                      nb::handle metaclass) {
    if (module_name.is_valid() && !module_name.is_none()) ns["__module__"] = module_name;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = nb::str(name);
    nb::handle meta = metaclass.is_valid() && !metaclass.is_none()
                          ? metaclass
                          : nb::handle((PyObject *)&PyType_Type);
    nb::object b = nb::isinstance<nb::tuple>(bases) ? nb::borrow(bases) : nb::make_tuple(bases);
    return checked(PyObject_CallFunctionObjArgs(meta.ptr(), nb::str(name).ptr(), b.ptr(),
                                                       ns.ptr(), nullptr));
}

namespace {

nb::handle abstract_method_class() {
    static nb::handle cls = [] {
        nb::dict ns;
        ns["__doc__"] = nb::none();
        ns["__get__"] = nb::cpp_function(
            [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                if (obj.is_none()) return nb::borrow(self);
                nb::object fn = self.attr("__func__");
                return checked(PyMethod_New(fn.ptr(), obj.ptr()));
            },
            nb::is_method(), nb::name("__get__"), "obj"_a.none(), "objtype"_a.none() = nb::none());
        ns["__call__"] = nb::cpp_function(
            [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                nb::object fn = self.attr("__func__");
                return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
            },
            nb::is_method(), nb::name("__call__"));
        ns["__repr__"] = nb::cpp_function(
            [](nb::handle self) {
                std::string text = "<abstract method " + str(self.attr("__qualname__")) + ">";
                return nb::str(text.c_str(), text.size());
            },
            nb::is_method(), nb::name("__repr__"));
        return make_class("abstract_method", nb::make_tuple(builtin("object")), ns, nb::str("zarn._zarn"))
            .release();
    }();
    return cls;
}

}  // namespace

nb::object abstract_method(nb::handle fn, const char *qualname, const char *doc) {
    nb::object wrapper = abstract_method_class()();
    nb::object name = fn.attr("__name__");
    nb::setattr(wrapper, "__func__", fn);
    nb::setattr(wrapper, "__wrapped__", fn);
    nb::setattr(wrapper, "__isabstractmethod__", nb::bool_(true));
    nb::setattr(wrapper, "__name__", name);
    nb::setattr(wrapper, "__qualname__", qualname ? nb::object(nb::str(qualname)) : name);
    nb::setattr(wrapper, "__doc__", doc ? nb::object(nb::str(doc)) : nb::object(fn.attr("__doc__")));
    return wrapper;
}

nb::object make_enum(const char *name, nb::handle members, const char *module) {
    return py_attr("enum", "Enum")(nb::str(name), members, "module"_a = module, "qualname"_a = name);
}

nb::object make_enum(const char *name, std::initializer_list<std::pair<const char *, long>> members,
                     const char *module) {
    nb::list pairs;
    for (auto &[n, v] : members) pairs.append(nb::make_tuple(n, v));
    return make_enum(name, pairs, module);
}

nb::object static_method(nb::handle fn) {
    return checked(PyStaticMethod_New(fn.ptr()));
}

nb::object property(nb::handle fget, nb::handle fset) {
    return builtin("property")(fget, fset);
}

void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

void raise_obj(PyObject *type, nb::handle arg) {
    PyErr_SetObject(type, arg.ptr());
    throw nb::python_error();
}

void raise_error() { throw nb::python_error(); }

bool error_matches(nb::python_error &e, PyObject *type) { return e.matches(type); }

double physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 1e300;
    return (double)pages * (double)page;
}

void print(nb::handle obj) { builtin("print")(obj); }

void print_text(const std::string &text) { builtin("print")(nb::str(text.c_str(), text.size())); }

void warn(const std::string &msg, PyObject *category, int stacklevel) {
    if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) throw nb::python_error();
}

std::string str(nb::handle obj) {
    nb::object s = checked(PyObject_Str(obj.ptr()));
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw nb::python_error();
    return std::string(c, (size_t)n);
}

std::string repr(nb::handle obj) {
    nb::object s = checked(PyObject_Repr(obj.ptr()));
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw nb::python_error();
    return std::string(c, (size_t)n);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
bool gt(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }
bool ge(nb::handle a, nb::handle b) { return compare(a, b, Py_GE); }

}  // namespace zarn
