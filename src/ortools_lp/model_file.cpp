#include "ortools_lp/model_file.hpp"

#include "common/lp_names.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace zarn::model_file {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// What readers take as no bound on a row side (both CPLEX and SCIP treat 1e20 and beyond so).
constexpr const char *kNoRowBound = "-1e+30";

bool finite(double v) { return std::isfinite(v); }

// A row the text writes as two: a lower-side row under the row's name, an upper-side one under an
// extra name. LP takes no ranged row at all; MPS ranges cannot hold a lower side above the upper.
bool split_row(const Row &r, bool lp) {
    if (!finite(r.lb) || !finite(r.ub) || r.lb == r.ub) return false;
    return lp || r.lb > r.ub;
}

using lp_names::file_legal;

void append_term(std::string &out, size_t &line_start, double coef, const std::string &name, bool first) {
    coef += 0.0;  // no "-0"
    if (coef < 0) out += first ? "-" : " - ";
    else if (!first) out += " + ";
    out += number(std::fabs(coef));
    out += ' ';
    out += name;
    if (out.size() - line_start > 200) {  // readers limit the length of a line
        out += "\n  ";
        line_start = out.size();
    }
}

}  // namespace

std::string number(double v) { return lp_names::file_number(v); }

FileNames file_names(const LinearModel &m, bool generated, char comment) {
    FileNames names;
    lp_names::NameSet set{kObjectiveName, lp_names::kConstantColumn};
    size_t nc = m.columns.size(), nr = m.rows.size();
    names.columns.resize(nc);
    names.rows.resize(nr);
    // Names readers take as they are keep them, first come first served.
    if (!generated) {
        for (size_t i = 0; i < nc; ++i)
            if (file_legal(m.columns[i].name) == m.columns[i].name && set.take(m.columns[i].name))
                names.columns[i] = m.columns[i].name;
        for (size_t i = 0; i < nr; ++i)
            if (file_legal(m.rows[i].name) == m.rows[i].name && set.take(m.rows[i].name)) names.rows[i] = m.rows[i].name;
    }
    auto rest = [&](std::vector<std::string> &out, const std::string &given, const char *prefix, size_t i) {
        if (!out[i].empty()) return;
        std::string base = generated ? std::string() : file_legal(given);
        if (base.empty()) base = prefix + std::to_string(i + 1);
        out[i] = set.unique(base);
    };
    for (size_t i = 0; i < nc; ++i) rest(names.columns, m.columns[i].name, "x", i);
    for (size_t i = 0; i < nr; ++i) rest(names.rows, m.rows[i].name, "r", i);
    for (size_t i = 0; i < nr; ++i)
        names.extra.push_back(split_row(m.rows[i], true) || split_row(m.rows[i], false)
                                  ? set.unique(names.rows[i] + "_hi")
                                  : std::string());
    if (generated) return names;
    auto map = [&](char kind, const std::string &file, const std::string &own) {
        if (!own.empty() && !file.empty() && file != own) names.map += lp_names::name_map_line(comment, kind, file, own);
    };
    for (size_t i = 0; i < nc; ++i) map('v', names.columns[i], m.columns[i].name);
    for (size_t i = 0; i < nr; ++i) {
        map('r', names.rows[i], m.rows[i].name);
        map('r', names.extra[i], m.rows[i].name);
    }
    map('m', file_legal(m.name), m.name);
    return names;
}

std::string write_lp(const LinearModel &m) {
    FileNames names = file_names(m, false, '\\');
    const auto &col = names.columns;
    std::string out = "\\ linear model";
    if (!m.name.empty()) out += " " + file_legal(m.name);
    out += "\n" + names.map;
    out += m.maximize ? "Maximize\n" : "Minimize\n";
    out += std::string(" ") + kObjectiveName + ":";
    // A column in no row and not in the objective is listed there with coefficient 0: CPLEX
    // drops a column that only the bounds name.
    std::vector<bool> in_row(m.columns.size(), false);
    for (const Row &r : m.rows)
        for (int i : r.index) in_row[(size_t)i] = true;
    size_t line = 0;
    bool any = false;
    std::string obj = " ";
    for (size_t i = 0; i < m.columns.size(); ++i) {
        if (m.columns[i].obj == 0 && in_row[i]) continue;
        append_term(obj, line, m.columns[i].obj, col[i], !any);
        any = true;
    }
    // An empty objective stays empty (every reader takes "obj:" alone; Gurobi's takes a bare 0 for
    // a column's name).
    if (m.offset != 0) append_term(obj, line, m.offset, std::string(lp_names::kConstantColumn), !any);
    out += obj + "\n";

    out += "Subject To\n";
    auto expr = [&](const Row &r) {
        std::string e;
        size_t start = 0;
        for (size_t k = 0; k < r.index.size(); ++k) append_term(e, start, r.coef[k], col[(size_t)r.index[k]], k == 0);
        // A row needs a column to be written at all: an empty one names the first column, or the
        // objective's constant column (fixed at 1) in a model without columns.
        if (r.index.empty())
            append_term(e, start, 0.0, col.empty() ? std::string(lp_names::kConstantColumn) : col[0], true);
        return e;
    };
    for (size_t j = 0; j < m.rows.size(); ++j) {
        const Row &r = m.rows[j];
        std::string e = expr(r);
        const std::string &name = names.rows[j];
        if (split_row(r, true)) {
            out += " " + name + ": " + e + " >= " + number(r.lb) + "\n";
            out += " " + names.extra[j] + ": " + e + " <= " + number(r.ub) + "\n";
        } else if (finite(r.lb) && r.lb == r.ub) {
            out += " " + name + ": " + e + " = " + number(r.lb) + "\n";
        } else if (finite(r.lb)) {
            out += " " + name + ": " + e + " >= " + number(r.lb) + "\n";
        } else if (finite(r.ub)) {
            out += " " + name + ": " + e + " <= " + number(r.ub) + "\n";
        } else {
            out += " " + name + ": " + e + " >= " + kNoRowBound + "\n";
        }
    }

    out += "Bounds\n";
    for (size_t i = 0; i < m.columns.size(); ++i) {
        const Column &c = m.columns[i];
        const std::string &n = col[i];
        if (finite(c.lb) && c.lb == c.ub) out += " " + n + " = " + number(c.lb) + "\n";
        else if (c.lb == -kInf && c.ub == kInf) out += " " + n + " free\n";
        else if (c.ub == kInf) out += " " + n + " >= " + number(c.lb) + "\n";
        else out += " " + number(c.lb) + " <= " + n + " <= " + number(c.ub) + "\n";
    }
    if (m.offset != 0 || (m.columns.empty() && !m.rows.empty())) out += lp_names::kConstantBound;
    for (bool binaries : {false, true}) {
        bool section = false;
        for (size_t i = 0; i < m.columns.size(); ++i) {
            if (!m.columns[i].integer || m.columns[i].binary != binaries) continue;
            if (!section) out += binaries ? "Binaries\n" : "Generals\n";
            section = true;
            out += " " + col[i] + "\n";
        }
    }
    out += "End\n";
    return out;
}

std::string write_mps(const LinearModel &m, bool obfuscated) {
    FileNames names = file_names(m, obfuscated, '*');
    const auto &col = names.columns;
    size_t nc = m.columns.size(), nr = m.rows.size();
    std::string out = names.map + "NAME";
    std::string model_name = obfuscated ? std::string() : file_legal(m.name);
    if (!model_name.empty()) out += " " + model_name;
    out += "\n";
    if (m.maximize) out += "OBJSENSE\n    MAX\n";
    out += "ROWS\n";
    out += std::string(" N  ") + kObjectiveName + "\n";

    // Each row's type and right-hand side (and range); split rows give an extra L row.
    struct Side {
        char type;
        double rhs, range;
        bool ranged;
    };
    std::vector<Side> sides(nr);
    for (size_t j = 0; j < nr; ++j) {
        const Row &r = m.rows[j];
        Side s{'G', r.lb, 0, false};  // also the lower side of a split row
        if (split_row(r, false)) {
        } else if (finite(r.lb) && finite(r.ub) && r.lb == r.ub) s = {'E', r.lb, 0, false};
        else if (finite(r.lb) && finite(r.ub)) {
            // [lb, ub] as a G row with range ub - lb, or an L row from ub: whichever reads back
            // exactly (the reader adds or subtracts the range).
            double range = r.ub - r.lb;
            s = {'G', r.lb, range, true};
            if (r.lb + range != r.ub) {
                if (r.ub - range == r.lb) s = {'L', r.ub, range, true};
                else
                    for (double cand = range, step = 0; step < 8; ++step) {
                        cand = std::nextafter(cand, r.lb + cand < r.ub ? kInf : -kInf);
                        if (r.lb + cand == r.ub) {
                            s.range = cand;
                            break;
                        }
                    }
            }
        } else if (finite(r.lb)) s = {'G', r.lb, 0, false};
        else if (finite(r.ub)) s = {'L', r.ub, 0, false};
        else s = {'G', -kInf, 0, false};
        sides[j] = s;
        out += std::string(" ") + s.type + "  " + names.rows[j] + "\n";
        if (split_row(r, false)) out += " L  " + names.extra[j] + "\n";
    }

    // Column-wise entries.
    std::vector<std::vector<std::pair<size_t, double>>> entries(nc);
    for (size_t j = 0; j < nr; ++j)
        for (size_t k = 0; k < m.rows[j].index.size(); ++k)
            entries[(size_t)m.rows[j].index[k]].push_back({j, m.rows[j].coef[k]});
    out += "COLUMNS\n";
    bool in_int = false;
    int marker = 0;
    for (size_t i = 0; i < nc; ++i) {
        if (m.columns[i].integer != in_int) {
            in_int = m.columns[i].integer;
            out += "    M" + std::to_string(++marker) + " 'MARKER' " + (in_int ? "'INTORG'\n" : "'INTEND'\n");
        }
        // A column with no entry is listed with its objective coefficient, so that it exists.
        if (m.columns[i].obj != 0 || entries[i].empty())
            out += "    " + col[i] + " " + kObjectiveName + " " + number(m.columns[i].obj) + "\n";
        for (auto &[j, v] : entries[i]) {
            out += "    " + col[i] + " " + names.rows[j] + " " + number(v) + "\n";
            if (split_row(m.rows[j], false)) out += "    " + col[i] + " " + names.extra[j] + " " + number(v) + "\n";
        }
    }
    if (in_int) out += "    M" + std::to_string(++marker) + " 'MARKER' 'INTEND'\n";

    out += "RHS\n";
    if (m.offset != 0) out += std::string("    RHS ") + kObjectiveName + " " + number(-m.offset) + "\n";
    for (size_t j = 0; j < nr; ++j) {
        double rhs = sides[j].rhs;
        if (std::isinf(rhs)) out += "    RHS " + names.rows[j] + " " + kNoRowBound + "\n";
        else if (rhs != 0) out += "    RHS " + names.rows[j] + " " + number(rhs) + "\n";
        if (split_row(m.rows[j], false) && m.rows[j].ub != 0)
            out += "    RHS " + names.extra[j] + " " + number(m.rows[j].ub) + "\n";
    }
    bool ranges = false;
    for (size_t j = 0; j < nr; ++j) {
        if (!sides[j].ranged) continue;
        if (!ranges) out += "RANGES\n";
        ranges = true;
        out += "    RNG " + names.rows[j] + " " + number(sides[j].range) + "\n";
    }

    out += "BOUNDS\n";
    for (size_t i = 0; i < nc; ++i) {
        const Column &c = m.columns[i];
        const std::string &n = col[i];
        if (c.binary && c.integer && c.lb == 0 && c.ub == 1) {
            out += " BV BND " + n + "\n";
        } else if (finite(c.lb) && c.lb == c.ub) {
            out += " FX BND " + n + " " + number(c.lb) + "\n";
        } else if (c.lb == -kInf && c.ub == kInf) {
            out += " FR BND " + n + "\n";
        } else {
            if (c.lb == -kInf) out += " MI BND " + n + "\n";
            else out += " LO BND " + n + " " + number(c.lb) + "\n";
            if (c.ub == kInf) out += " PL BND " + n + "\n";
            else out += " UP BND " + n + " " + number(c.ub) + "\n";
        }
    }
    out += "ENDATA\n";
    return out;
}

}  // namespace zarn::model_file
