// zarn.analysis: conflict analysis of an infeasible linear model through CPLEX's conflict refiner.
//
// The model writes itself as an LP file into a private temporary directory (made for this call
// only, readable by its owner alone, removed in every outcome); IBM's `cplex` interface reads the
// file, refines a conflict over all rows and bounds and the result is printed. The analysis
// reports and never raises an ordinary exception: failures become printed lines.
#include "common/kit.hpp"
#include "cplex/own_names.hpp"

#include <string>

namespace zarn {

namespace {

void say(const std::string &text) { print_text(text); }

// The private directory of one call and the LP file in it; removed with everything in it.
struct TempDir {
    nb::object dir;
    nb::object path;
    ~TempDir() { remove(); }
    void remove() {
        if (!dir.is_valid()) return;
        // Runs also while an exception is on its way out: keep that error.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallFunction(py_attr("shutil", "rmtree").ptr(), "Oi", dir.ptr(), 1);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyErr_Restore(type, value, tb);
        dir = nb::object();
    }
};

// The display name of one conflict member. Writers map general constraints under kinds of their own
// (an indicator is 'g' for Gurobi, every constraint 'r' for SCIP); a file's names are unique across
// kinds, so a member's kind is looked up first and the general ones after it.
std::string name_for(nb::handle cpx, nb::handle grptype, nb::handle idx, const cplex::OwnNames &names) {
    std::string fallback = "type_id=" + str(grptype) + " index=" + str(idx);
    try {
        nb::object ct = cpx.attr("conflict").attr("constraint_type");
        nb::list one;
        one.append(idx);
        auto first_name = [&](const char *table) -> nb::object {
            nb::object names = cpx.attr(table).attr("get_names")(one);
            return names[0];
        };
        if (eq(grptype, ct.attr("linear"))) {
            try {
                nb::object nm = first_name("linear_constraints");
                if (truthy(nm)) return names.own(str(nm), "r");
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return "linear[" + str(idx) + "]";
        }
        if (eq(grptype, ct.attr("upper_bound"))) return "UB(" + names.own(str(first_name("variables")), "v") + ")";
        if (eq(grptype, ct.attr("lower_bound"))) return "LB(" + names.own(str(first_name("variables")), "v") + ")";
        if (eq(grptype, ct.attr("quadratic"))) return names.own(str(first_name("quadratic_constraints")), "qgr");
        if (nb::hasattr(ct, "indicator") && eq(grptype, ct.attr("indicator")))
            return names.own(str(first_name("indicator_constraints")), "igr");
        return "type=" + str(ct[grptype]) + " index=" + str(idx);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
}

// Everything after the model file was written; its failures are reported by the caller.
void analyse(const nb::object &path) {
    cplex::OwnNames names;
    names.load(path);
    nb::object cplex = nb::borrow(import_module("cplex"));
    nb::object exceptions = nb::borrow(import_module("cplex.exceptions"));
    nb::object solver_error = exceptions.attr("CplexSolverError");
    nb::object no_conflict = exceptions.attr("error_codes").attr("CPXERR_NO_CONFLICT");

    nb::object cpx = cplex.attr("Cplex")();
    // The engine's own log would interleave with the report.
    for (const char *s : {"set_log_stream", "set_results_stream", "set_error_stream"}) cpx.attr(s)(nb::none());
    cpx.attr("read")(path);
    nb::object conflict = cpx.attr("conflict");
    conflict.attr("refine")(conflict.attr("all_constraints")());
    nb::object sol = cpx.attr("solution");
    nb::object status_text = sol.attr("get_status_string")();
    nb::object status_code = sol.attr("get_status")();
    say("Cplex 解状态：" + str(status_text) + " (" + str(status_code) + ")");

    nb::object confstatus;
    try {
        confstatus = conflict.attr("get")();
    } catch (nb::python_error &e) {
        if (!PyErr_GivenExceptionMatches(e.type().ptr(), solver_error.ptr())) throw;
        nb::object args = nb::borrow(e.value()).attr("args");
        if (nb::len(args) >= 3 && eq(args[2], no_conflict)) say("✅ 未识别到冲突（NO_CONFLICT）");
        else say("❌ CPLEX 冲突分析错误: " + str(e.value()));
        return;
    }

    // Every member of a group takes that group's status.
    nb::object gs = conflict.attr("group_status");
    nb::object st_member = gs.attr("member"), st_possible = gs.attr("possible_member");
    nb::list types, indices, statuses;
    nb::object groups = conflict.attr("get_groups")();
    nb::object status_iter = checked(PyObject_GetIter(confstatus.ptr()));
    for (nb::handle group : groups) {
        nb::object st = nb::steal(PyIter_Next(status_iter.ptr()));
        if (!st.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;  // no status for the remaining groups
        }
        auto [unused, members] = unpack_pair(group);
        for (nb::handle member : members) {
            auto [type, index] = unpack_pair(member);
            types.append(type);
            indices.append(index);
            statuses.append(st);
        }
    }

    nb::object ct = conflict.attr("constraint_type");
    nb::dict counts;  // type code -> count, in the order first counted
    size_t n = nb::len(types);
    for (size_t k = 0; k < n; ++k) {
        nb::object st = statuses[k];
        if (!eq(st, st_possible) && !eq(st, st_member)) continue;
        nb::object t = types[k];
        counts[t] = nb::int_(counts.contains(t) ? nb::cast<long long>(counts[t]) + 1 : 1);
    }
    if (nb::len(counts) > 0) {
        for (auto [t, c] : counts) say("🔸 冲突类型 " + str(ct[t]) + ": " + str(c));
    } else {
        say("❌未统计到冲突成员。");
    }
    for (size_t k = 0; k < n; ++k) {
        nb::object st = statuses[k];
        const char *label = eq(st, st_member) ? "member" : eq(st, st_possible) ? "possible_member" : nullptr;
        if (!label) continue;
        nb::object t = types[k];
        std::string type_name = str(ct[t]);
        say("✅ 冲突成员: type=" + type_name + ", name=" + name_for(cpx, t, indices[k], names) + ", status=" + label);
    }
}

void cons_conflict_analysis(nb::handle model) {
    say("⚙️ 开始冲突分析...");
    TempDir tmp;
    try {
        tmp.dir = py_attr("tempfile", "mkdtemp")("prefix"_a = "zarn-conflict-");
        tmp.path = py_attr("os.path", "join")(tmp.dir, "model.lp");
        model.attr("write")(tmp.path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        say("文件写入错误: " + str(e.value()));
        return;
    }
    try {
        analyse(tmp.path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        say("Error: " + str(e.value()));
    }
}

}  // namespace

ZARN_MODULE(analysis) {
    g["Path"] = py_attr("pathlib", "Path");
    g["Model"] = py_attr("zarn.model", "Model");
    g["tempfile"] = import_module("tempfile");
    g["consConflictAnalysis"] = fast_function(
        "consConflictAnalysis", {fast_param("model")},
        [](const nb::handle *a) {
            cons_conflict_analysis(a[0]);
            return nb::none();
        },
        "zarn.analysis", "\n    冲突分析\n    ");
}

}  // namespace zarn
