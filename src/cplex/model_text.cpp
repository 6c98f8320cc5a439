/*
 * Turns a Problem into the text of a CPLEX LP or free-format MPS file. Both writers first call
 * file_names, which gives each column, row, objective and set a legal name unique across the whole
 * file and collects the comment lines that map changed names back. They then walk the Problem once
 * per file section, appending to one string. The LP writer builds its expressions through lp_expr
 * and LpLine, which also break long lines; the MPS writer first turns the row-wise terms into
 * per-column lists. Term indices are used unchecked, so each must be a valid position in the
 * columns.
 */
#include "cplex/model_text.hpp"

#include "common/lp_names.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::cplex_text {

namespace {

using lp_names::file_number;

// Bounds are compared with this by equality, so only a true infinity counts as no bound; a large
// finite value such as 1e20 is written out as a number.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char *kObjective = "obj";  // the single objective's row; no item takes this name

bool finite(double v) { return std::isfinite(v); }

// The file name of every item, and the comment lines that give back the model's own names.
struct Names {
    // Each vector runs parallel to the Problem's vector of the same kind: position i names item i
    // there.
    std::vector<std::string> columns, rows, quadratic, indicators, sos, objectives;
    std::string map;  // name-map lines
};

// Works in two passes over all kinds, since they share one name set. The names depend only on the
// Problem, so the LP and MPS texts of one model use the same ones; the comment character affects
// only the map lines.
Names file_names(const Problem &p, char comment) {
    Names n;
    lp_names::NameSet set{kObjective, lp_names::kConstantColumn};
    // Names readers take as they are keep them, first come first served; the others get a legal
    // form made unique, and a map line.
    auto first_pass = [&](std::vector<std::string> &out, const auto &items) {
        // An entry left empty here marks an item that rest still has to name.
        out.resize(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string &own = items[i].name;
            // The test on the set comes last so that a name is reserved only when the item really
            // keeps it. Of two items both called "a", the first keeps it and the second falls
            // through to rest.
            if (!own.empty() && lp_names::file_legal(own) == own && set.take(own)) out[i] = own;
        }
    };
    auto rest = [&](std::vector<std::string> &out, const auto &items, const char *prefix, char kind) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (!out[i].empty()) continue;
            const std::string &own = items[i].name;
            std::string base = lp_names::file_legal(own);
            // An unnamed item is named by its kind and its position from 1, so the third unnamed
            // column starts from "x3". It gets no map line, having no own name to give back.
            if (base.empty()) base = prefix + std::to_string(i + 1);
            out[i] = set.unique(base);
            if (!own.empty()) n.map += lp_names::name_map_line(comment, kind, out[i], own);
        }
    };
    // Every kind goes through first_pass before rest makes up any name. Otherwise an unnamed first
    // column could take "x1" ahead of a row that the model itself calls "x1".
    first_pass(n.columns, p.columns);
    first_pass(n.rows, p.rows);
    first_pass(n.quadratic, p.quadratic_rows);
    first_pass(n.indicators, p.indicators);
    first_pass(n.sos, p.sos);
    bool multi = p.objectives.size() > 1;
    if (multi) first_pass(n.objectives, p.objectives);
    rest(n.columns, p.columns, "x", 'v');
    rest(n.rows, p.rows, "r", 'r');
    rest(n.quadratic, p.quadratic_rows, "q", 'q');
    rest(n.indicators, p.indicators, "i", 'i');
    rest(n.sos, p.sos, "s", 's');
    // A single objective is always written under the reserved name, whatever its own name, and no
    // map line records the difference.
    if (multi) rest(n.objectives, p.objectives, "obj", 'o');
    else n.objectives.assign(p.objectives.size(), kObjective);
    return n;
}

// The two sides of a ranged row.
std::pair<double, double> range_of(const Row &r) {
    // The sign of the range says on which side of rhs the interval lies, and the lower side always
    // comes first: rhs 10 with range 4 gives 10 to 14, rhs 10 with range -3 gives 7 to 10.
    return r.range >= 0 ? std::make_pair(r.rhs, r.rhs + r.range) : std::make_pair(r.rhs + r.range, r.rhs);
}

// ---------------------------------------------------------------------------------------------
// LP.

class LpLine {
  public:
    // Appends to the caller's string, which must outlive this object. The line length counts from
    // the string's size at construction, so a label written before that is not included.
    explicit LpLine(std::string &out) : out_(out), start_(out.size()) {}
    void term(double coef, const std::string &name, bool first) {
        coef += 0.0;
        // The sign is written apart from the magnitude: -3 gives "-3 x" as the first term and " -
        // 3 x" later on, never "+ -3".
        if (coef < 0) out_ += first ? "-" : " - ";
        else if (!first) out_ += " + ";
        out_ += file_number(std::fabs(coef));
        out_ += ' ';
        out_ += name;
        wrap();
    }
    void product(double coef, const std::string &a, const std::string &b, bool first) {
        coef += 0.0;
        if (coef < 0) out_ += first ? "- " : " - ";
        else if (!first) out_ += " + ";
        out_ += file_number(std::fabs(coef));
        out_ += ' ';
        out_ += a;
        if (a == b) {
            // LP syntax writes a square as a power, so a column multiplied by itself takes this
            // form instead of "x * x".
            out_ += " ^ 2";
        } else {
            out_ += " * ";
            out_ += b;
        }
        wrap();
    }
    void text(const std::string &t) { out_ += t; }

  private:
    void wrap() {
        // Checked only after a whole term, so a break never falls inside a number or a name, and a
        // line may pass the limit by up to one term.
        if (out_.size() - start_ > 200) {  // readers limit the length of a line
            out_ += "\n  ";
            start_ = out_.size();
        }
    }
    std::string &out_;
    size_t start_;
};

// terms (+ [ products ] (/ 2)) with nothing at all written as "0 x" of the first column.
void lp_expr(LpLine &line, const Terms &t, const Products *q, bool halve, const std::vector<std::string> &col) {
    // Stays true until something has been written. It decides whether a leading plus is needed
    // and, at the end, whether the placeholder term is.
    bool first = true;
    for (size_t k = 0; k < t.index.size(); ++k) {
        line.term(t.value[k], col[(size_t)t.index[k]], first);
        first = false;
    }
    if (q && !q->value.empty()) {
        line.text(first ? "[ " : " + [ ");
        // With halve set, the coefficients are doubled to cancel the "/ 2" that LP syntax puts
        // after an objective's quadratic part: 3 x squared becomes "[ 6 x ^ 2 ] / 2". Quadratic
        // rows have no such divisor and keep their values.
        for (size_t k = 0; k < q->value.size(); ++k)
            line.product(halve ? 2 * q->value[k] : q->value[k], col[(size_t)q->i[k]], col[(size_t)q->j[k]], k == 0);
        line.text(halve ? " ] / 2" : " ]");
        first = false;
    }
    if (first && !col.empty()) line.term(0, col[0], true);
}

// Any sense other than 'L' and 'G' is written as an equality, so a ranged row must be split into
// its sides before it gets here.
const char *lp_sense(char s) { return s == 'L' ? " <= " : s == 'G' ? " >= " : " = "; }

}  // namespace

std::string write_lp(const Problem &p) {
    Names n = file_names(p, '\\');
    const auto &col = n.columns;
    std::string out = "\\ model";
    if (!p.name.empty()) out += " " + lp_names::file_legal(p.name);
    out += "\n" + n.map;

    // Columns that no row or objective names are listed in the objective with coefficient 0:
    // CPLEX drops a column that only the bounds (or an SOS set) name.
    std::vector<bool> used(p.columns.size(), false);
    auto mark = [&](const Terms &t) {
        for (int i : t.index) used[(size_t)i] = true;
    };
    auto mark_q = [&](const Products &q) {
        for (size_t k = 0; k < q.value.size(); ++k) used[(size_t)q.i[k]] = used[(size_t)q.j[k]] = true;
    };
    for (const Row &r : p.rows) mark(r.linear);
    for (const QuadraticRow &r : p.quadratic_rows) mark(r.linear), mark_q(r.quadratic);
    // The indicator's controlling column counts as used too, since the row's line names it before
    // the arrow.
    for (const Indicator &r : p.indicators) mark(r.linear), used[(size_t)r.column] = true;
    for (const Objective &o : p.objectives) mark(o.linear);
    mark_q(p.objective_quadratic);

    bool multi = p.objectives.size() > 1;
    out += p.maximize ? "Maximize" : "Minimize";
    out += multi ? " multi-objectives\n" : "\n";
    for (size_t k = 0; k < p.objectives.size(); ++k) {
        const Objective &o = p.objectives[k];
        // Copied because the first objective may be extended with zero terms that must not reach
        // the Problem. With 2 x + 3 y as the objective and z only in an SOS set, the line reads "2
        // x + 3 y + 0 z".
        Terms t = o.linear;
        if (k == 0)
            for (size_t i = 0; i < used.size(); ++i)
                if (!used[i]) t.index.push_back((int)i), t.value.push_back(0);
        out += " " + n.objectives[k] + ":";
        if (multi) {
            out += " Priority=" + std::to_string(o.priority) + " Weight=" + file_number(o.weight) +
                   " AbsTol=" + file_number(o.abstol) + " RelTol=" + file_number(o.reltol) + "\n ";
        }
        out += " ";
        LpLine line(out);
        // True when the objective has no terms to write. The constant then stands alone and takes
        // no leading plus; with no constant either, lp_expr still runs to put its zero placeholder
        // there.
        bool empty = t.index.empty() && (multi || p.objective_quadratic.value.empty());
        if (!empty || o.offset == 0) lp_expr(line, t, multi ? nullptr : &p.objective_quadratic, true, col);
        // The constant is written as a coefficient on a reserved extra column, which needs the
        // matching line in the Bounds section below.
        if (o.offset != 0) line.term(o.offset, std::string(lp_names::kConstantColumn), empty);
        out += "\n";
    }

    out += "Subject To\n";
    for (size_t j = 0; j < p.rows.size(); ++j) {
        const Row &r = p.rows[j];
        if (col.empty()) break;  // a row needs a column to be written at all
        auto row = [&](const std::string &name, const char *sense, double rhs) {
            out += " " + name + ": ";
            LpLine line(out);
            lp_expr(line, r.linear, nullptr, false, col);
            out += sense + file_number(rhs) + "\n";
        };
        if (r.sense == 'R') {
            // LP holds no ranged row: its two sides as two rows, the upper one under an extra name.
            auto [lo, hi] = range_of(r);
            // This covers a range of 0 and also one lost to rounding, such as rhs 1e20 with range
            // 1. One equality then says it all, and the later loop skips the row by the same test.
            if (lo == hi) {
                row(n.rows[j], " = ", lo);
                continue;
            }
            // Only the lower side is written here, so this loop yields one row per model row and
            // the j-th row keeps its place.
            row(n.rows[j], " >= ", lo);
            continue;
        }
        row(n.rows[j], lp_sense(r.sense), r.rhs);
    }
    // The upper sides of ranged rows, after all rows (their names taken after every other name).
    {
        // A fresh set, because file_names does not hand its own back. It must hold all names
        // already given before the first "_hi" name is made.
        lp_names::NameSet taken{kObjective};
        for (auto *names : {&n.columns, &n.rows, &n.quadratic, &n.indicators, &n.sos, &n.objectives})
            for (const std::string &s : *names) taken.take(s);
        for (size_t j = 0; j < p.rows.size() && !col.empty(); ++j) {
            const Row &r = p.rows[j];
            if (r.sense != 'R') continue;
            auto [lo, hi] = range_of(r);
            if (lo == hi) continue;
            std::string name = taken.unique(n.rows[j] + "_hi");
            out += " " + name + ": ";
            LpLine line(out);
            lp_expr(line, r.linear, nullptr, false, col);
            out += " <= " + file_number(hi) + "\n";
            if (!r.name.empty()) {
                // The map line of the upper side goes with the others, at the top.
                std::string map_line = lp_names::name_map_line('\\', 'r', name, r.name);
                // The position just after the first line is where the map starts. Inserting there
                // shifts everything behind it, including the start that LpLine remembers, so it
                // must happen after the row's last term is written.
                size_t at = out.find('\n') + 1;
                out.insert(at, map_line);
            }
        }
    }
    for (size_t j = 0; j < p.quadratic_rows.size(); ++j) {
        const QuadraticRow &r = p.quadratic_rows[j];
        out += " " + n.quadratic[j] + ": ";
        LpLine line(out);
        lp_expr(line, r.linear, &r.quadratic, false, col);
        out += lp_sense(r.sense) + file_number(r.rhs) + "\n";
    }
    for (size_t j = 0; j < p.indicators.size(); ++j) {
        const Indicator &r = p.indicators[j];
        out += " " + n.indicators[j] + ": " + col[(size_t)r.column] + (r.complemented ? " = 0 -> " : " = 1 -> ");
        LpLine line(out);
        lp_expr(line, r.linear, nullptr, false, col);
        out += lp_sense(r.sense) + file_number(r.rhs) + "\n";
    }

    out += "Bounds\n";
    for (const Objective &o : p.objectives)
        if (o.offset != 0) {
            out += lp_names::kConstantBound;
            break;
        }
    for (size_t i = 0; i < p.columns.size(); ++i) {
        const Column &c = p.columns[i];
        const std::string &name = col[i];
        // Listing the column under Binaries already implies 0 to 1. A binary with other bounds,
        // say fixed at 1, still gets its line here.
        if (c.type == 'B' && c.lb == 0 && c.ub == 1) continue;
        // The order of these tests matters: a fixed column is caught first, then a free one, then
        // one without an upper bound. The last form takes the rest, including a column with only
        // an upper bound.
        if (finite(c.lb) && c.lb == c.ub) out += " " + name + " = " + file_number(c.lb) + "\n";
        else if (c.lb == -kInf && c.ub == kInf) out += " " + name + " free\n";
        else if (c.ub == kInf) out += " " + name + " >= " + file_number(c.lb) + "\n";
        else out += " " + file_number(c.lb) + " <= " + name + " <= " + file_number(c.ub) + "\n";
    }
    // The title is written on the first matching column, so a section without members leaves no
    // trace.
    auto section = [&](const char *title, auto take) {
        bool any = false;
        for (size_t i = 0; i < p.columns.size(); ++i) {
            if (!take(p.columns[i].type)) continue;
            if (!any) out += title;
            any = true;
            out += " " + col[i] + "\n";
        }
    };
    section("Binaries\n", [](char t) { return t == 'B'; });
    // Type 'N' is listed here and again under Semi-continuous, because it needs both properties;
    // one listing alone would lose the other.
    section("Generals\n", [](char t) { return t == 'I' || t == 'N'; });
    section("Semi-continuous\n", [](char t) { return t == 'S' || t == 'N'; });
    if (!p.sos.empty()) {
        out += "SOS\n";
        for (size_t k = 0; k < p.sos.size(); ++k) {
            const Sos &s = p.sos[k];
            out += " " + n.sos[k] + ": S" + std::string(1, s.type) + " ::";
            for (size_t m = 0; m < s.members.index.size(); ++m)
                out += " " + col[(size_t)s.members.index[m]] + " : " + file_number(s.members.value[m]);
            out += "\n";
        }
    }
    out += "End\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// MPS (free format).

std::string write_mps(const Problem &p) {
    Names n = file_names(p, '*');
    const auto &col = n.columns;
    size_t nc = p.columns.size();
    std::string out = "* model\n" + n.map + "NAME";
    std::string model_name = lp_names::file_legal(p.name);
    if (!model_name.empty()) out += " " + model_name;
    out += "\n";
    if (p.maximize) out += "OBJSENSE\n    MAX\n";
    bool multi = p.objectives.size() > 1;
    out += "ROWS\n";
    for (size_t k = 0; k < p.objectives.size(); ++k) {
        const Objective &o = p.objectives[k];
        out += " N  " + n.objectives[k];
        if (multi)
            out += " " + std::to_string(o.priority) + " " + file_number(o.weight) + " " + file_number(o.abstol) +
                   " " + file_number(o.reltol);
        out += "\n";
    }
    // A ranged row is declared as 'G' on its lower side, and the RANGES section adds the upper
    // one. Other senses pass through unchanged.
    auto type_of = [](char s) { return s == 'R' ? 'G' : s == 'E' ? 'E' : s; };
    for (size_t j = 0; j < p.rows.size(); ++j) {
        const Row &r = p.rows[j];
        char t = type_of(r.sense);
        if (r.sense == 'R') {
            auto [lo, hi] = range_of(r);
            // A range of zero width becomes an equality and gets no RANGES entry further down; the
            // two tests must agree.
            if (lo == hi) t = 'E';
        }
        out += std::string(" ") + t + "  " + n.rows[j] + "\n";
    }
    for (size_t j = 0; j < p.quadratic_rows.size(); ++j)
        out += std::string(" ") + type_of(p.quadratic_rows[j].sense) + "  " + n.quadratic[j] + "\n";
    for (size_t j = 0; j < p.indicators.size(); ++j)
        out += std::string(" ") + type_of(p.indicators[j].sense) + "  " + n.indicators[j] + "\n";

    // Column-wise entries: (row name, value) per column, in row order.
    std::vector<std::vector<std::pair<const std::string *, double>>> entries(nc);
    // MPS lists coefficients by column while the Problem holds them by row, so they are regrouped
    // here. The entries point at the strings inside n, which must not be changed or resized until
    // COLUMNS is written.
    for (size_t k = 0; k < p.objectives.size(); ++k) {
        const Terms &t = p.objectives[k].linear;
        for (size_t m = 0; m < t.index.size(); ++m) entries[(size_t)t.index[m]].push_back({&n.objectives[k], t.value[m]});
    }
    auto add = [&](const Terms &t, const std::string &row) {
        for (size_t m = 0; m < t.index.size(); ++m) entries[(size_t)t.index[m]].push_back({&row, t.value[m]});
    };
    for (size_t j = 0; j < p.rows.size(); ++j) add(p.rows[j].linear, n.rows[j]);
    for (size_t j = 0; j < p.quadratic_rows.size(); ++j) add(p.quadratic_rows[j].linear, n.quadratic[j]);
    for (size_t j = 0; j < p.indicators.size(); ++j) add(p.indicators[j].linear, n.indicators[j]);
    out += "COLUMNS\n";
    bool in_int = false;
    int marker = 0;
    for (size_t i = 0; i < nc; ++i) {
        bool integer = p.columns[i].type == 'I' || p.columns[i].type == 'B' || p.columns[i].type == 'N';
        // Markers enclose runs of integer columns, so one is written only where the kind changes.
        // Four columns of types C, I, B, C get INTORG before the second and INTEND before the
        // fourth.
        if (integer != in_int) {
            in_int = integer;
            out += "    M" + std::to_string(++marker) + " 'MARKER' " + (in_int ? "'INTORG'\n" : "'INTEND'\n");
        }
        // A column with no entry is listed in the first objective, so that it exists.
        if (entries[i].empty()) out += "    " + col[i] + " " + n.objectives[0] + " 0\n";
        for (auto &[row, v] : entries[i]) out += "    " + col[i] + " " + *row + " " + file_number(v) + "\n";
    }
    // A run that reaches the last column has no later change of kind to close it.
    if (in_int) out += "    M" + std::to_string(++marker) + " 'MARKER' 'INTEND'\n";

    out += "RHS\n";
    // MPS reads a right-hand side on the objective row as the negated constant, so an offset of 5
    // is written as -5.
    for (size_t k = 0; k < p.objectives.size(); ++k)
        if (p.objectives[k].offset != 0)
            out += "    RHS " + n.objectives[k] + " " + file_number(-p.objectives[k].offset) + "\n";
    for (size_t j = 0; j < p.rows.size(); ++j) {
        const Row &r = p.rows[j];
        // For a ranged row this must be the lower side, to fit the 'G' declared in ROWS: rhs 10
        // with range -3 is written as 7, with a range of 3.
        double rhs = r.sense == 'R' ? range_of(r).first : r.rhs;
        if (rhs != 0) out += "    RHS " + n.rows[j] + " " + file_number(rhs) + "\n";
    }
    for (size_t j = 0; j < p.quadratic_rows.size(); ++j)
        if (p.quadratic_rows[j].rhs != 0)
            out += "    RHS " + n.quadratic[j] + " " + file_number(p.quadratic_rows[j].rhs) + "\n";
    for (size_t j = 0; j < p.indicators.size(); ++j)
        if (p.indicators[j].rhs != 0)
            out += "    RHS " + n.indicators[j] + " " + file_number(p.indicators[j].rhs) + "\n";
    bool ranges = false;
    for (size_t j = 0; j < p.rows.size(); ++j) {
        const Row &r = p.rows[j];
        if (r.sense != 'R') continue;
        auto [lo, hi] = range_of(r);
        if (lo == hi) continue;
        // A G row from lo with range R reads back as [lo, lo + |R|]: the range that gives hi exactly.
        double range = hi - lo;
        // The subtraction rounds, so adding the range back to lo may miss hi by a little. Each
        // step moves the range by one representable value towards hi; the limit of 8 ends the
        // search when no range hits it.
        for (int step = 0; step < 8 && lo + range != hi; ++step)
            range = std::nextafter(range, lo + range < hi ? kInf : -kInf);
        if (!ranges) out += "RANGES\n";
        ranges = true;
        out += "    RNG " + n.rows[j] + " " + file_number(range) + "\n";
    }

    out += "BOUNDS\n";
    for (size_t i = 0; i < nc; ++i) {
        const Column &c = p.columns[i];
        const std::string &name = col[i];
        if (c.type == 'B' && c.lb == 0 && c.ub == 1) {
            out += " BV BND " + name + "\n";
        } else if (c.type == 'S' || c.type == 'N') {
            // The SC line carries only the upper bound, so a nonzero lower bound needs a line of
            // its own.
            if (c.lb != 0) out += " LO BND " + name + " " + file_number(c.lb) + "\n";
            out += " SC BND " + name + " " + file_number(c.ub) + "\n";
        } else if (finite(c.lb) && c.lb == c.ub) {
            out += " FX BND " + name + " " + file_number(c.lb) + "\n";
        } else if (c.lb == -kInf && c.ub == kInf) {
            out += " FR BND " + name + "\n";
        } else {
            // Both sides are written out even where they match a default, because the defaults for
            // integer columns and for negative upper bounds differ between MPS readers.
            if (c.lb == -kInf) out += " MI BND " + name + "\n";
            else out += " LO BND " + name + " " + file_number(c.lb) + "\n";
            if (c.ub == kInf) out += " PL BND " + name + "\n";
            else out += " UP BND " + name + " " + file_number(c.ub) + "\n";
        }
    }
    if (!p.objective_quadratic.value.empty() && !multi) {
        // The objective reads c'x + x'Qx / 2: each pair once, i <= j, with Q's entry.
        out += "QUADOBJ\n";
        const Products &q = p.objective_quadratic;
        // Halving the symmetric matrix doubles the diagonal but not the pairs: 3 x squared is
        // stored as 6, while 3 x y is stored as 3, since it counts at both (x, y) and (y, x).
        for (size_t k = 0; k < q.value.size(); ++k)
            out += "    " + col[(size_t)q.i[k]] + " " + col[(size_t)q.j[k]] + " " +
                   file_number(q.i[k] == q.j[k] ? 2 * q.value[k] : q.value[k]) + "\n";
    }
    for (size_t j = 0; j < p.quadratic_rows.size(); ++j) {
        // The row reads x'Qx with Q symmetric: both entries of a pair, each half its coefficient.
        const Products &q = p.quadratic_rows[j].quadratic;
        if (q.value.empty()) continue;
        out += "QCMATRIX " + n.quadratic[j] + "\n";
        for (size_t k = 0; k < q.value.size(); ++k) {
            const std::string &a = col[(size_t)q.i[k]], &b = col[(size_t)q.j[k]];
            if (q.i[k] == q.j[k]) {
                out += "    " + a + " " + a + " " + file_number(q.value[k]) + "\n";
            } else {
                // A term 3 x y becomes 1.5 at (x, y) and 1.5 at (y, x). Unlike in QUADOBJ nothing
                // is halved on reading, so a square keeps its coefficient as it is.
                out += "    " + a + " " + b + " " + file_number(q.value[k] / 2) + "\n";
                out += "    " + b + " " + a + " " + file_number(q.value[k] / 2) + "\n";
            }
        }
    }
    if (!p.sos.empty()) {
        out += "SOS\n";
        for (size_t k = 0; k < p.sos.size(); ++k) {
            const Sos &s = p.sos[k];
            out += " S" + std::string(1, s.type) + " " + n.sos[k] + "\n";
            for (size_t m = 0; m < s.members.index.size(); ++m)
                out += "    " + col[(size_t)s.members.index[m]] + " " + file_number(s.members.value[m]) + "\n";
        }
    }
    if (!p.indicators.empty()) {
        out += "INDICATORS\n";
        // The row itself was already written with the ordinary rows; this line makes it
        // conditional on the column being 0 or 1.
        for (size_t j = 0; j < p.indicators.size(); ++j)
            out += " IF " + n.indicators[j] + " " + col[(size_t)p.indicators[j].column] +
                   (p.indicators[j].complemented ? " 0\n" : " 1\n");
    }
    out += "ENDATA\n";
    return out;
}

}  // namespace zarn::cplex_text
