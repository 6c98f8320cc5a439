/*
 * Runs the Python side of the extension: compiled modules registered by name, cached imports and
 * attributes, and a callable type that runs C++ thunks through vectorcall. A call to such a
 * callable passes through an argument matcher, which lays out one borrowed pointer per parameter,
 * and then through a runner that turns C++ exceptions into Python errors. Signatures and
 * annotations are read from the same parameter layout the matcher uses. The remaining helpers wrap
 * C API calls, and on failure they throw nb::python_error around the pending Python error. Cached
 * attributes and the type objects built here are kept for the life of the process.
 */
#include "common/py.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <structmember.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarn {

namespace {

// The list is built on the first call, so a registrar that runs during static initialization finds
// it ready whatever the order of the translation units.
std::vector<std::pair<std::string, ModuleInitFn>> &registry() {
    static std::vector<std::pair<std::string, ModuleInitFn>> r;
    return r;
}

// For Py_EQ, PyObject_RichCompareBool takes identical objects as equal without calling __eq__, so
// a NaN object equals itself here. A comparison that raises comes back as -1 and is thrown.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char *name, ModuleInitFn fn) {
    registry().emplace_back(name, fn);
}

// The search is linear and stops at the first match, so of two modules registered under one name
// only the one registered first is run. An unknown name becomes an ImportError.
void bind_module(const std::string &name, nb::dict globals) {
    for (auto &[n, fn] : registry()) {
        if (n == name) {
            fn(globals);
            return;
        }
    }
    raise(PyExc_ImportError, "zarn: no compiled module named '" + name + "'");
}

// Returns a borrowed handle whose reference belongs to the cache. Only a successful import is
// stored, so a failed one is tried again at the next call.
nb::handle import_module(const char *module) {
    static std::map<std::string, PyObject *> cache;
    auto it = cache.find(module);
    if (it != cache.end()) return it->second;
    PyObject *m = PyImport_ImportModule(module);
    if (!m) throw nb::python_error();
    cache.emplace(module, m);  // reference kept on purpose
    return m;
}

// Returns a borrowed handle kept alive by the cache below. The attribute is looked up once per
// pair of texts: if the module rebinds the name later, callers still get the first object.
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
    // Two texts at 0x1000 and 0x2028 give 512 * 31 + 1029 = 16901, and 16901 & 255 is slot 5.
    // Pairs that share a slot simply overwrite each other.
    size_t slot = (((uintptr_t)module >> 3) * 31 + ((uintptr_t)attr >> 3)) & 255;
    Fast &f = fast[slot];
    // The addresses are compared first, so a slot not filled yet fails on its null pointers before
    // any text is compared.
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
    // The slot only borrows the value from the map, so overwriting an earlier pair drops no
    // reference.
    f.module = module;
    f.attr = attr;
    f.module_text = module;
    f.attr_text = attr;
    f.value = o;
    return o;
}

nb::handle builtin(const char *name) { return py_attr("builtins", name); }

// Calls the metaclass as a class statement would, with name, bases and namespace. The defaults are
// written into the caller's own dict: a given module name replaces an existing __module__, while
// an existing __qualname__ is kept.
nb::object make_class(const char *name, nb::handle bases, nb::dict ns, nb::handle module_name,
                      nb::handle metaclass) {
    if (module_name.is_valid() && !module_name.is_none()) ns["__module__"] = module_name;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = nb::str(name);
    nb::handle meta = metaclass.is_valid() && !metaclass.is_none()
                          ? metaclass
                          : nb::handle((PyObject *)&PyType_Type);
    // A single base may be passed bare; the metaclass needs a tuple.
    nb::object b = nb::isinstance<nb::tuple>(bases) ? nb::borrow(bases) : nb::make_tuple(bases);
    return checked(PyObject_CallFunctionObjArgs(meta.ptr(), nb::str(name).ptr(), b.ptr(),
                                                       ns.ptr(), nullptr));
}

namespace {

// Builds the wrapper class once and releases it, so the handle stays valid for good. Its instances
// have a __dict__, which is where abstract_method stores the attributes that these three methods
// read.
nb::handle abstract_method_class() {
    static nb::handle cls = [] {
        nb::dict ns;
        ns["__doc__"] = nb::none();
        ns["__get__"] = nb::cpp_function(
            [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                // Access through the class gives the wrapper itself, so its __isabstractmethod__
                // stays visible. Access through an instance binds the wrapped function directly,
                // and the call then bypasses the wrapper.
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

namespace {

// ---------------------------------------------------------------------------------------------
// fast_method: a descriptor type with its own vectorcall.

struct FastParams {
    // names, defaults and annotations run in parallel: index i means the same parameter in all
    // three, and in the array of arguments handed to the thunk. self is not among them.
    std::vector<PyObject *> names;     // interned parameter names (strong references)
    std::vector<PyObject *> defaults;  // strong references; null for a required parameter
    std::vector<PyObject *> annotations;  // strong references; null where not annotated
    PyObject *returns = nullptr;          // the result's annotation (strong); null where not annotated
    size_t star = SIZE_MAX;               // the index of the `*name` parameter, if there is one
    size_t kwstar = SIZE_MAX;             // the index of the `**name` parameter (the last), if there is one
    bool function = false;                // a module-level function: no self
    // The thunk receives ctx, self and one handle per parameter, in the order of `names`.
    FastThunk thunk = nullptr;
    void *ctx = nullptr;
    void (*free_ctx)(void *) = nullptr;
    // Frees the context only. The Python references above must be dropped by whoever destroys the
    // layout, as fast_dealloc and the failure path of fast_method_raw do.
    ~FastParams() {
        if (free_ctx) free_ctx(ctx);
    }
};

// PyObject_New runs no C++ constructors, so this holds plain pointers only. The object owns a
// reference to each Python member and owns the layout.
struct FastMethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name, *qualname, *module, *doc, *annotations;
    FastParams *layout;
};

// Size of the argument arrays kept on the stack. fast_method_raw refuses longer parameter lists,
// and that check is what keeps the writes to these arrays in bounds.
constexpr size_t kFastMaxParams = 16;

// The interpreter specialises attribute lookups only for descriptors of immutable types.
#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kImmutable = Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kImmutable = 0;
#endif

// Sets the error and returns null, so that callers can return its result directly. `b` is read
// only when the format has a second %U.
PyObject *fast_fail(PyObject *type, const char *fmt, PyObject *a, PyObject *b = nullptr) {
    PyErr_Format(type, fmt, a, b);
    return nullptr;
}

PyObject *fast_vectorcall_star(FastMethodObject *fm, PyObject *const *args, size_t npos, PyObject *kwnames);
PyObject *fast_run(FastMethodObject *fm, PyObject *self, PyObject *const *filled);

PyObject *fast_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// A function: the arguments again, behind a None in the place of self.
PyObject *fast_function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t total = (size_t)nargs + (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
    // With this flag the caller lends the entry before args[0] for the length of the call, so
    // self's place can be filled without copying. The old value must be put back, since the caller
    // may still need it.
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        PyObject **shifted = const_cast<PyObject **>(args) - 1;
        PyObject *saved = shifted[0];
        shifted[0] = Py_None;
        // The count goes on without the flag: nothing in front of the shifted array may be
        // touched.
        PyObject *r = fast_vectorcall(callable, shifted, (size_t)(nargs + 1), kwnames);
        shifted[0] = saved;
        return r;
    }
    // The values of keyword arguments follow the positional ones and are copied too. For f(1, 2,
    // k=3), nargs is 2 and total is 3, so buf is {None, 1, 2, 3} and the count passed on is 3.
    std::vector<PyObject *> buf(total + 1);
    buf[0] = Py_None;
    for (size_t i = 0; i < total; ++i) buf[i + 1] = args[i];
    return fast_vectorcall(callable, buf.data(), (size_t)(nargs + 1), kwnames);
}

// Expects self in args[0], then the positional arguments, then the keyword values in the order of
// kwnames. It sorts them into one pointer per parameter, all borrowed, and leaves the call itself
// to fast_run.
PyObject *fast_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *fm = (FastMethodObject *)callable;
    const FastParams &layout = *fm->layout;
    const size_t np = layout.names.size();
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // An unbound call such as C.m() arrives with no arguments at all, and args[0] may not be read
    // then.
    if (nargs < 1) return fast_fail(PyExc_TypeError, "%U() needs an argument", fm->qualname);
    const size_t npos = (size_t)nargs - 1;
    // Must come before the count check below: with a `*name` parameter, surplus positional
    // arguments are legal.
    if (layout.star != SIZE_MAX || layout.kwstar != SIZE_MAX) return fast_vectorcall_star(fm, args, npos, kwnames);
    if (npos > np) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zu positional arguments but %zu were given", fm->qualname,
                     np + 1, npos + 1);
        return nullptr;
    }
    static_assert(sizeof(nb::handle) == sizeof(PyObject *), "a handle is one pointer");
    // Null marks a parameter not given so far; both the duplicate check and the filling of
    // defaults rely on it.
    PyObject *slot[kFastMaxParams] = {};
    PyObject *const *filled = args + 1;  // every parameter given by position: the arguments themselves
    // Keywords lead in here even when every parameter is already filled by position, so that a
    // repeated one is reported. For parameters (a, b) and m(1, b=2), args is {self, 1, 2} and
    // nargs is 2: slot[0] takes args[1], and the keyword b takes args[2 + 0] into slot[1].
    if (kwnames || npos < np) {
        for (size_t i = 0; i < npos; ++i) slot[i] = args[1 + i];
        if (kwnames) {
            const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nk; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                // Parameter names are interned, and so are keywords written out in Python source,
                // so comparing pointers normally settles it.
                size_t j = 0;
                while (j < np && layout.names[j] != key) ++j;
                if (j == np) {  // a keyword that is not interned: compare the texts
                    for (j = 0; j < np; ++j) {
                        int same = PyObject_RichCompareBool(layout.names[j], key, Py_EQ);
                        if (same < 0) return nullptr;
                        if (same) break;
                    }
                }
                if (j == np)
                    return fast_fail(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fm->qualname,
                                     key);
                if (slot[j])
                    return fast_fail(PyExc_TypeError, "%U() got multiple values for argument '%U'", fm->qualname,
                                     key);
                slot[j] = args[nargs + k];
            }
        }
        // Parameters before npos were filled by position. The rest take their default, borrowed
        // from the layout; a null default means the parameter is required.
        for (size_t j = npos; j < np; ++j) {
            if (!slot[j]) {
                slot[j] = layout.defaults[j];
                if (!slot[j])
                    return fast_fail(PyExc_TypeError, "%U() missing required argument: '%U'", fm->qualname,
                                     layout.names[j]);
            }
        }
        filled = slot;
    }
    return fast_run(fm, args[0], filled);
}

// A method with a `*name` parameter: the positional arguments past those before it become its
// tuple; the parameters after it are matched by keyword only.
PyObject *fast_vectorcall_star(FastMethodObject *fm, PyObject *const *args, size_t npos, PyObject *kwnames) {
    const FastParams &layout = *fm->layout;
    const size_t np = layout.names.size(), star = layout.star, kwstar = layout.kwstar;
    PyObject *slot[kFastMaxParams] = {};
    // Parameters that positional arguments fill: those before `*name` (or before `**name`).
    size_t positional = star != SIZE_MAX ? star : kwstar;
    // For parameters (a, *rest, b) and m(1, 2, 3, b=4), star is 1 and npos is 3, so before is 1: a
    // gets 1, rest gets (2, 3), and b can only come from the keyword.
    size_t before = npos < positional ? npos : positional;
    if (star == SIZE_MAX && npos > positional) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zu positional arguments but %zu were given", fm->qualname,
                     positional + 1, npos + 1);
        return nullptr;
    }
    for (size_t i = 0; i < before; ++i) slot[i] = args[1 + i];
    // These own the tuple and the dict until the call has returned; the slots only borrow them.
    nb::object hold, extra;
    if (star != SIZE_MAX) {
        // Without surplus arguments this is an empty tuple, so the thunk finds a tuple in this
        // place in every case.
        PyObject *rest = PyTuple_New((Py_ssize_t)(npos - before));
        if (!rest) return nullptr;
        hold = nb::steal(rest);
        for (size_t i = before; i < npos; ++i) {
            // PyTuple_SET_ITEM takes over a reference, while the arguments are only borrowed from
            // the caller.
            Py_INCREF(args[1 + i]);
            PyTuple_SET_ITEM(rest, (Py_ssize_t)(i - before), args[1 + i]);
        }
        slot[star] = rest;
    }
    if (kwstar != SIZE_MAX) {
        // A new dict for each call, so what a thunk stores in it cannot show up in the next one.
        extra = nb::dict();
        slot[kwstar] = extra.ptr();
    }
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            size_t j = np;
            for (size_t i = 0; i < np; ++i) {
                // A keyword spelled like the `*name` or `**name` parameter does not fill it. It
                // goes into the dict if there is one, and is otherwise unexpected.
                if (i == star || i == kwstar) continue;
                int same = layout.names[i] == key ? 1 : PyObject_RichCompareBool(layout.names[i], key, Py_EQ);
                if (same < 0) return nullptr;
                if (same) {
                    j = i;
                    break;
                }
            }
            if (j == np && kwstar != SIZE_MAX) {
                if (PyDict_SetItem(extra.ptr(), key, args[1 + npos + k]) < 0) return nullptr;
                continue;
            }
            if (j == np)
                return fast_fail(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fm->qualname, key);
            if (slot[j])
                return fast_fail(PyExc_TypeError, "%U() got multiple values for argument '%U'", fm->qualname, key);
            slot[j] = args[1 + npos + k];
        }
    }
    // Starts at 0, since keyword-only parameters may be missing anywhere after the star. The star
    // slots are filled by now, so their null defaults are not mistaken for a missing argument.
    for (size_t j = 0; j < np; ++j) {
        if (slot[j]) continue;
        slot[j] = layout.defaults[j];
        if (!slot[j])
            return fast_fail(PyExc_TypeError, "%U() missing required argument: '%U'", fm->qualname, layout.names[j]);
    }
    return fast_run(fm, args[0], slot);
}

// The border between C++ and the interpreter: no exception of the thunk may pass it. Each one
// becomes a pending Python error and a null result. `filled` must hold one non-null pointer per
// parameter.
PyObject *fast_run(FastMethodObject *fm, PyObject *self, PyObject *const *filled) {
    const FastParams &layout = *fm->layout;
    const nb::handle *h = reinterpret_cast<const nb::handle *>(filled);
    try {
        // release() hands the new reference to the interpreter instead of dropping it at the end
        // of the statement.
        return layout.thunk(layout.ctx, self, h).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // These exceptions carry only a kind and a text, so the Python type is chosen here; kinds
        // not listed become RuntimeError. This handler and the one for bad_alloc must stand before
        // std::exception, which would catch them as well.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "zarn: unknown C++ exception");
    }
    return nullptr;
}

// Access through the class returns the descriptor itself; through an instance it makes a bound
// method that passes the instance as the first argument.
PyObject *fast_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) { Py_INCREF(self); return self; }
    return PyMethod_New(self, obj);
}

PyObject *fast_repr(PyObject *self) {
    auto *fm = (FastMethodObject *)self;
    return PyUnicode_FromFormat(fm->layout->function ? "<function %U>" : "<method %U>", fm->qualname);
}

// inspect.Signature of the method (self first), made when asked for.
PyObject *fast_signature(PyObject *self, void *) {
    try {
        auto *fm = (FastMethodObject *)self;
        nb::handle parameter = py_attr("inspect", "Parameter");
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::list params;
        if (!fm->layout->function) params.append(parameter(nb::str("self"), kind));
        for (size_t i = 0; i < fm->layout->names.size(); ++i) {
            nb::handle name = fm->layout->names[i];
            if (i == fm->layout->kwstar) {
                nb::dict extra;
                if (fm->layout->annotations[i]) extra["annotation"] = nb::handle(fm->layout->annotations[i]);
                params.append(parameter(name, parameter.attr("VAR_KEYWORD"), **extra));
                continue;
            }
            if (i == fm->layout->star) {
                nb::dict extra;
                if (fm->layout->annotations[i]) extra["annotation"] = nb::handle(fm->layout->annotations[i]);
                params.append(parameter(name, parameter.attr("VAR_POSITIONAL"), **extra));
                // Parameters after `*name` can only be given by keyword, which matches how
                // fast_vectorcall_star fills them.
                kind = parameter.attr("KEYWORD_ONLY");
                continue;
            }
            PyObject *def = fm->layout->defaults[i], *note = fm->layout->annotations[i];
            nb::dict extra;
            if (def) extra["default"] = nb::handle(def);
            if (note) extra["annotation"] = nb::handle(note);
            params.append(parameter(name, kind, **extra));
        }
        nb::handle signature = py_attr("inspect", "Signature");
        if (fm->layout->returns)
            return signature(params, "return_annotation"_a = nb::handle(fm->layout->returns)).release().ptr();
        return signature(params).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// Also runs for an object whose creation failed halfway, so any member may be null. The layout's
// Python references go first because its destructor frees only the context.
void fast_dealloc(PyObject *self) {
    auto *fm = (FastMethodObject *)self;
    PyTypeObject *tp = Py_TYPE(self);
    Py_XDECREF(fm->name);
    Py_XDECREF(fm->qualname);
    Py_XDECREF(fm->module);
    Py_XDECREF(fm->doc);
    Py_XDECREF(fm->annotations);
    if (fm->layout) {
        for (PyObject *o : fm->layout->names) Py_XDECREF(o);
        for (PyObject *o : fm->layout->defaults) Py_XDECREF(o);
        for (PyObject *o : fm->layout->annotations) Py_XDECREF(o);
        Py_XDECREF(fm->layout->returns);
        delete fm->layout;
    }
    // An instance of a heap type holds a reference to its type. It is dropped last, through the
    // saved pointer, because self is gone by then.
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The type is made at the first call. If that throws, the static stays uninitialized and the next
// call tries again.
PyTypeObject *fast_method_type() {
    static PyTypeObject *type = [] {
        // Static storage keeps these tables in place as long as the type may point into them.
        // __vectorcalloffset__ tells the interpreter where each object keeps its vectorcall
        // pointer.
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FastMethodObject, vectorcall), READONLY, nullptr},
            {"__name__", T_OBJECT, offsetof(FastMethodObject, name), READONLY, nullptr},
            {"__qualname__", T_OBJECT, offsetof(FastMethodObject, qualname), READONLY, nullptr},
            {"__module__", T_OBJECT, offsetof(FastMethodObject, module), READONLY, nullptr},
            {"__doc__", T_OBJECT, offsetof(FastMethodObject, doc), READONLY, nullptr},
            {"__annotations__", T_OBJECT, offsetof(FastMethodObject, annotations), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"__signature__", fast_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_getset, getset},
            {Py_tp_call, (void *)PyVectorcall_Call},
            {Py_tp_descr_get, (void *)fast_descr_get},
            {Py_tp_repr, (void *)fast_repr},
            {Py_tp_dealloc, (void *)fast_dealloc},
            {Py_tp_members, members},
            {0, nullptr},
        };
        // The method-descriptor flag lets the interpreter call obj.m(...) with obj as first
        // argument, without making a bound method. The type is not flagged as a base type, so it
        // has no subclasses and comparing Py_TYPE with it is an exact test.
        static PyType_Spec type_def = {
            "zarn._zarn.method", (int)sizeof(FastMethodObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL | kImmutable, slots};
        PyObject *t = PyType_FromSpec(&type_def);
        if (!t) throw nb::python_error();
        return (PyTypeObject *)t;  // kept for the life of the interpreter
    }();
    return type;
}

}  // namespace

nb::object fast_method_raw(const char *name, const std::vector<FastParam> &params, FastThunk thunk, void *ctx,
                           void (*free_ctx)(void *), const char *module, const char *qualname, const char *doc,
                           nb::handle returns) {
    // The layout is held by unique_ptr until the object takes it over, so an exception on the way
    // still frees the context.
    auto layout = std::make_unique<FastParams>();
    layout->thunk = thunk;
    layout->ctx = ctx;
    layout->free_ctx = free_ctx;  // from here on the context is the layout's
    if (params.size() > kFastMaxParams) raise(PyExc_SystemError, "zarn: too many parameters for a fast method");
    for (const FastParam &p : params) {
        if (p.star) {
            if (layout->star != SIZE_MAX || p.def.is_valid()) raise(PyExc_SystemError, "zarn: one *parameter, without a default");
            layout->star = layout->names.size();
        }
        // Tested before this parameter can set kwstar itself, so it fires for whatever follows a
        // **parameter.
        if (layout->kwstar != SIZE_MAX) raise(PyExc_SystemError, "zarn: the **parameter comes last");
        if (p.kwstar) {
            if (p.def.is_valid() || p.star) raise(PyExc_SystemError, "zarn: a **parameter, without a default");
            layout->kwstar = layout->names.size();
        }
        // Interning is what allows the matchers and fast_method_takes to compare names by pointer.
        PyObject *n = PyUnicode_InternFromString(p.name);
        if (!n) throw nb::python_error();
        layout->names.push_back(n);
        // A default of Python's None is a valid handle and makes the parameter optional; only an
        // invalid handle makes it required.
        layout->defaults.push_back(p.def.is_valid() ? nb::object(p.def).release().ptr() : nullptr);
        layout->annotations.push_back(p.annotation.is_valid() ? nb::object(p.annotation).release().ptr() : nullptr);
    }
    layout->returns = returns.is_valid() ? nb::borrow(returns).release().ptr() : nullptr;
    nb::dict annotations;
    for (size_t i = 0; i < layout->names.size(); ++i)
        if (layout->annotations[i]) annotations[layout->names[i]] = nb::handle(layout->annotations[i]);
    if (layout->returns) annotations["return"] = nb::handle(layout->returns);

    auto *fm = PyObject_New(FastMethodObject, fast_method_type());
    // No object exists yet whose fast_dealloc would drop these references, and the layout's
    // destructor does not do it.
    if (!fm) {
        for (PyObject *o : layout->names) Py_XDECREF(o);
        for (PyObject *o : layout->defaults) Py_XDECREF(o);
        for (PyObject *o : layout->annotations) Py_XDECREF(o);
        Py_XDECREF(layout->returns);
        throw nb::python_error();
    }
    fm->vectorcall = fast_vectorcall;
    // PyObject_New leaves the members uninitialized. All of them are set before the check for
    // nulls below, because the throw there destroys `out` and fast_dealloc then reads every one.
    fm->name = PyUnicode_FromString(name);
    fm->qualname = PyUnicode_FromString(qualname ? qualname : name);
    fm->module = module ? PyUnicode_FromString(module) : (Py_INCREF(Py_None), Py_None);
    fm->doc = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
    fm->annotations = annotations.release().ptr();
    fm->layout = layout.release();
    nb::object out = nb::steal((PyObject *)fm);
    if (!fm->name || !fm->qualname || !fm->module || !fm->doc) throw nb::python_error();
    return out;
}

// Tells whether fast_method_run may be called with these arguments. `n` counts all arguments
// without self, the keyword ones last. For parameters (a, b, c=0) and m(1, b=2), n is 2 and nk is
// 1: names[1] is b and c has a default, so the answer is true. m(b=2, a=1) gives false though it
// is a valid call, because the keywords are out of order.
bool fast_method_takes(PyObject *descr, size_t n, PyObject *kwnames) {
    if (Py_TYPE(descr) != fast_method_type()) return false;
    const FastParams &layout = *((FastMethodObject *)descr)->layout;
    if (layout.function || layout.star != SIZE_MAX || layout.kwstar != SIZE_MAX) return false;
    const size_t np = layout.names.size(), nk = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    if (n > np || nk > n) return false;
    for (size_t k = 0; k < nk; ++k)
        if (layout.names[n - nk + k] != PyTuple_GET_ITEM(kwnames, (Py_ssize_t)k)) return false;  // both interned
    for (size_t j = n; j < np; ++j)
        if (!layout.defaults[j]) return false;
    return true;
}

// Runs the thunk without checking anything, so fast_method_takes must have accepted the same call.
// Unlike fast_run it lets C++ exceptions through to its caller.
nb::object fast_method_run(PyObject *descr, nb::handle self, const nb::handle *args, size_t n) {
    const FastParams &layout = *((FastMethodObject *)descr)->layout;
    const size_t np = layout.names.size();
    if (n == np) return layout.thunk(layout.ctx, self, args);
    nb::handle filled[kFastMaxParams];
    for (size_t i = 0; i < n; ++i) filled[i] = args[i];
    for (size_t j = n; j < np; ++j) filled[j] = layout.defaults[j];
    return layout.thunk(layout.ctx, self, filled);
}

nb::object fast_function_raw(const char *name, const std::vector<FastParam> &params, FastThunk thunk, void *ctx,
                             void (*free_ctx)(void *), const char *module, const char *doc, nb::handle returns) {
    nb::object fn = fast_method_raw(name, params, thunk, ctx, free_ctx, module, name, doc, returns);
    auto *fm = (FastMethodObject *)fn.ptr();
    // The two settings belong together: the flag removes self from repr and signature, and the
    // other entry point puts None in its place for each call.
    fm->layout->function = true;
    fm->vectorcall = fast_function_vectorcall;
    return fn;
}

namespace {
// The fast method behind `fn`: itself, a property's getter, or what an abstract-method wrapper wraps.
FastMethodObject *fast_behind(nb::handle fn) {
    nb::object target = nb::borrow(fn);
    if (PyObject_TypeCheck(target.ptr(), &PyProperty_Type)) target = target.attr("fget");
    // Wrappers may be nested, so __wrapped__ is followed until a fast method turns up. The loop
    // ends with a SystemError at the first object without that attribute.
    while (Py_TYPE(target.ptr()) != fast_method_type()) {
        PyObject *inner = PyObject_GetAttrString(target.ptr(), "__wrapped__");
        if (!inner) {
            PyErr_Clear();
            raise(PyExc_SystemError, "zarn: annotations need a fast method, got " + zarn::repr(target));
        }
        target = nb::steal(inner);
    }
    return (FastMethodObject *)target.ptr();  // kept alive by the class that holds `fn`
}

// __annotations__ in parameter order, the result last, as a Python function's.
void refresh_annotations(FastMethodObject *fm) {
    const FastParams &layout = *fm->layout;
    // The dict is emptied and refilled, not replaced, because an abstract-method wrapper may share
    // it. Clearing also restores the order: a parameter annotated late would otherwise come after
    // "return".
    PyDict_Clear(fm->annotations);
    for (size_t i = 0; i < layout.names.size(); ++i)
        if (layout.annotations[i] && PyDict_SetItem(fm->annotations, layout.names[i], layout.annotations[i]) < 0)
            throw nb::python_error();
    if (layout.returns && PyDict_SetItemString(fm->annotations, "return", layout.returns) < 0) throw nb::python_error();
}
}  // namespace

// Each text is evaluated as a Python expression with `ns` as its globals, so the names it uses
// must exist there already. Parameters not listed keep their annotation, and a null `returns`
// keeps the one of the result.
void annotate(nb::handle fn, nb::handle ns, std::initializer_list<std::pair<const char *, const char *>> params,
              const char *returns) {
    FastMethodObject *fm = fast_behind(fn);
    FastParams &layout = *fm->layout;
    nb::handle eval = builtin("eval");
    auto value = [&](const char *text) { return eval(nb::str(text), ns); };
    for (auto &[name, text] : params) {
        size_t i = 0;
        while (i < layout.names.size() && PyUnicode_CompareWithASCIIString(layout.names[i], name) != 0) ++i;
        if (i == layout.names.size())
            raise(PyExc_SystemError, std::string("zarn: ") + zarn::str(fm->qualname) + " has no parameter " + name);
        // The slot takes over the released reference, and the old annotation is dropped only after
        // the new one is in place.
        Py_XSETREF(layout.annotations[i], value(text).release().ptr());
    }
    if (returns) Py_XSETREF(layout.returns, value(returns).release().ptr());
    refresh_annotations(fm);
}


// Copies annotations between parameters of equal name, whatever their positions. Where the source
// has no annotation or the target no such parameter, the target stays as it is.
void annotate_like(nb::handle fn, nb::handle source) {
    FastMethodObject *to = fast_behind(fn), *from = fast_behind(source);
    FastParams &dst = *to->layout;
    const FastParams &src = *from->layout;
    for (size_t i = 0; i < src.names.size(); ++i) {
        if (!src.annotations[i]) continue;
        for (size_t j = 0; j < dst.names.size(); ++j) {
            if (PyUnicode_Compare(dst.names[j], src.names[i]) != 0) continue;
            // Both layouts own the annotation from here on, so the target needs its own reference.
            Py_INCREF(src.annotations[i]);
            Py_XSETREF(dst.annotations[j], src.annotations[i]);
        }
    }
    if (src.returns) {
        Py_INCREF(src.returns);
        Py_XSETREF(dst.returns, src.returns);
    }
    refresh_annotations(to);
}

// The wrapper's attributes serve different readers: __func__ is what its class calls and binds,
// __wrapped__ leads fast_behind to the fast method, and __isabstractmethod__ makes ABCMeta count
// the name as abstract.
nb::object abstract_method(nb::handle fn, const char *qualname, const char *doc) {
    nb::object wrapper = abstract_method_class()();
    nb::object name = fn.attr("__name__");
    nb::setattr(wrapper, "__func__", fn);
    nb::setattr(wrapper, "__wrapped__", fn);
    nb::setattr(wrapper, "__isabstractmethod__", nb::bool_(true));
    nb::setattr(wrapper, "__name__", name);
    nb::setattr(wrapper, "__qualname__", qualname ? nb::object(nb::str(qualname)) : name);
    nb::setattr(wrapper, "__doc__", doc ? nb::object(nb::str(doc)) : nb::object(fn.attr("__doc__")));
    // The annotations of the operation itself (the same dict, so later annotations show too).
    if (PyObject *notes = PyObject_GetAttrString(fn.ptr(), "__annotations__")) nb::setattr(wrapper, "__annotations__", nb::steal(notes));
    else PyErr_Clear();
    return wrapper;
}

// Uses Enum's functional form. Module and qualname are passed explicitly because Enum would
// otherwise have to guess the module from the calling frame.
nb::object make_enum(const char *name, nb::handle members, const char *module) {
    return py_attr("enum", "Enum")(nb::str(name), members, "module"_a = module, "qualname"_a = name);
}

nb::object make_enum(const char *name, std::initializer_list<std::pair<const char *, long>> members,
                     const char *module) {
    // A list of pairs keeps the order of the members; a value that occurs twice makes the later
    // name an alias of the earlier one.
    nb::list pairs;
    for (auto &[n, v] : members) pairs.append(nb::make_tuple(n, v));
    return make_enum(name, pairs, module);
}

nb::object subscript(nb::handle generic, nb::handle args) {
    return checked(PyObject_GetItem(generic.ptr(), args.ptr()));
}

nb::object static_method(nb::handle fn) {
    return checked(PyStaticMethod_New(fn.ptr()));
}

nb::object property(nb::handle fget, nb::handle fset) {
    return builtin("property")(fget, fset);
}

// Does not return. python_error picks up the error that was just set, and fast_run restores it
// when the exception came out of a thunk. The text ends at its first NUL.
void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

// Takes the argument as an object instead of text. A tuple is unpacked into the arguments of the
// exception's constructor.
void raise_obj(PyObject *type, nb::handle arg) {
    PyErr_SetObject(type, arg.ptr());
    throw nb::python_error();
}

// A Python error must already be pending, because python_error takes its content from there.
void raise_error() { throw nb::python_error(); }

bool error_matches(nb::python_error &e, PyObject *type) { return e.matches(type); }

// In bytes: 4194304 pages of 4096 give 17179869184. When the system does not tell, the answer is
// 1e300, so that a limit derived from it does not bind.
double physical_memory() {
    // Both values are widened to double before they are multiplied, so the product cannot overflow
    // a long.
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 1e300;
    return (double)pages * (double)page;
}

void print(nb::handle obj) { builtin("print")(obj); }

void print_text(const std::string &text) { builtin("print")(nb::str(text.c_str(), text.size())); }

// When the warning filters turn the warning into an exception, PyErr_WarnEx returns -1 and the
// exception is thrown here.
void warn(const std::string &msg, PyObject *category, int stacklevel) {
    if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) throw nb::python_error();
}

std::string str(nb::handle obj) {
    nb::object s = checked(PyObject_Str(obj.ptr()));
    Py_ssize_t n = 0;
    // The buffer belongs to `s`, so the text is copied before `s` goes away. A string with lone
    // surrogates has no UTF-8 form; that gives null and is thrown as the Python error.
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

// __bool__ or __len__ may run Python code and raise, which shows as -1.
bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

bool is_member(nb::handle value, nb::handle member) {
    if (value.ptr() == member.ptr()) return true;
    // Two distinct objects of one type count as different without a call of __eq__. Only values of
    // another type are compared, for example a plain string with a member of a string-based enum.
    if (Py_TYPE(value.ptr()) == Py_TYPE(member.ptr())) return false;
    int r = PyObject_RichCompareBool(value.ptr(), member.ptr(), Py_EQ);
    if (r < 0) {
        // A TypeError means that the two cannot be compared, which counts as not equal; other
        // errors are passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}
// Accepts exact floats and ints only, so bool and other subclasses return false and `d` stays
// untouched.
bool exact_number(PyObject *o, double &d) {
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    constexpr long long kExact = 1LL << 53;
    // Below 2^53 every integer has its own double. At 2^53 = 9007199254740992 that ends, since
    // 2^53 + 1 rounds to the same double, so the limit itself is refused too.
    if (overflow || v <= -kExact || v >= kExact) return false;
    d = (double)v;
    return true;
}

namespace {
// a <op> b: two exact numbers as doubles, anything else by Python's comparison.
bool ordered(nb::handle a, nb::handle b, int op) {
    double x, y;
    // Both numbers must convert without loss, otherwise Python compares the original objects. An
    // int of 2^53 + 1 against the float 2^53 goes that way and is still found greater.
    if (!exact_number(a.ptr(), x) || !exact_number(b.ptr(), y)) return compare(a, b, op);
    switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_GT: return x > y;
        default: return x >= y;
    }
}
}  // namespace

bool lt(nb::handle a, nb::handle b) { return ordered(a, b, Py_LT); }
bool le(nb::handle a, nb::handle b) { return ordered(a, b, Py_LE); }
bool gt(nb::handle a, nb::handle b) { return ordered(a, b, Py_GT); }
bool ge(nb::handle a, nb::handle b) { return ordered(a, b, Py_GE); }

}  // namespace zarn
