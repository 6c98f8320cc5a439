// Operators, name helpers, enumeration checks and the abstract-method wrapper of the contracts.
#include "contracts/contracts.hpp"

#include <vector>

namespace zarn::contracts {

namespace {

nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The class of the abstract-method wrappers, built once.
nb::handle abstract_class() {
    static nb::handle cls = [] {
        nb::dict ns;
        ns["__doc__"] = nb::none();
        ns["__get__"] = method(
            "__get__",
            [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                if (obj.is_none()) return nb::borrow(self);
                nb::object fn = self.attr("__func__");
                return checked(PyMethod_New(fn.ptr(), obj.ptr()));
            },
            "obj"_a.none(), "objtype"_a.none() = nb::none());
        ns["__call__"] = method("__call__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            nb::object fn = self.attr("__func__");
            return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
        });
        ns["__repr__"] = method("__repr__", [](nb::handle self) {
            return nb::str(("<abstract method " + str(self.attr("__qualname__")) + ">").c_str());
        });
        return make_class("abstract_method", nb::make_tuple(builtin("object")), ns, nb::str(kModule))
            .release();
    }();
    return cls;
}

}  // namespace

nb::object op_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object op_sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object op_mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object op_cmp(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

nb::list to_list(nb::handle items) { return nb::steal<nb::list>(checked(PySequence_List(items.ptr())).release()); }

nb::object abstract(nb::object fn) {
    nb::object wrapper = abstract_class()();
    nb::setattr(wrapper, "__func__", fn);
    nb::setattr(wrapper, "__wrapped__", fn);
    nb::setattr(wrapper, "__isabstractmethod__", nb::bool_(true));
    nb::setattr(wrapper, "__name__", fn.attr("__name__"));
    nb::setattr(wrapper, "__qualname__", fn.attr("__name__"));
    nb::setattr(wrapper, "__doc__", fn.attr("__doc__"));
    return wrapper;
}

nb::str gen_name(nb::handle base_name, std::initializer_list<nb::handle> values) {
    if (base_name.is_none()) return nb::str("");
    std::vector<PyObject *> keys;
    keys.reserve(values.size());
    for (nb::handle v : values) keys.push_back(v.ptr());
    return name_str(base_name, keys.data(), keys.size());
}

nb::str counter_name(nb::handle base_name, long long i) {
    nb::int_ n(i);
    return gen_name(base_name, {n});
}

void check_member(nb::handle value, const char *enum_name, const char *param) {
    nb::handle cls = constants_attr(enum_name);
    if (Py_TYPE(value.ptr()) == (PyTypeObject *)cls.ptr()) return;
    raise(PyExc_ValueError, std::string(param) + " must be a member of " + enum_name + ", got " + zarn::repr(value));
}

}  // namespace zarn::contracts
