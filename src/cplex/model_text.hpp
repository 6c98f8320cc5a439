// LP and MPS text of a CPLEX model (variables of every type, linear, ranged and quadratic rows,
// indicator constraints, SOS sets, a linear and quadratic objective or several weighted ones),
// written so that the engines read back the same model: every number in its shortest form that
// reads back as the same double, legal names unique in the file, the objective sense in the file,
// an objective's constant in the form every reader takes alike (lp_names::kConstantColumn in LP),
// and the model's own names in comment lines that the package's reader maps back
// (lp_names::name_map_line). Plain C++: the binding fills a Problem from the engine.
#pragma once

#include <string>
#include <vector>

namespace zarn::cplex_text {

struct Terms {
    std::vector<int> index;
    std::vector<double> value;
};

// Quadratic terms value * x_i * x_j, each pair once with i <= j.
struct Products {
    std::vector<int> i, j;
    std::vector<double> value;
};

struct Column {
    std::string name;
    double lb = 0, ub = 0;  // +-infinity where unbounded
    char type = 'C';        // 'C', 'I', 'B', 'S' (semi-continuous), 'N' (semi-integer)
};

struct Objective {
    std::string name;
    Terms linear;
    double offset = 0;
    // Several objectives: CPLEX's blend of priorities, weights and tolerances.
    int priority = 0;
    double weight = 1, abstol = 0, reltol = 0;
};

struct Row {
    std::string name;
    Terms linear;
    char sense = 'L';  // 'L', 'G', 'E', 'R' (ranged: from rhs to rhs + range, or back for a negative range)
    double rhs = 0, range = 0;
};

struct QuadraticRow {
    std::string name;
    Terms linear;
    Products quadratic;
    char sense = 'L';
    double rhs = 0;
};

struct Indicator {
    std::string name;
    int column = 0;          // the switch
    bool complemented = false;  // the row holds when the switch is 0
    Terms linear;
    char sense = 'L';
    double rhs = 0;
};

struct Sos {
    std::string name;
    char type = '1';
    Terms members;  // columns and weights
};

struct Problem {
    std::string name;
    bool maximize = false;
    std::vector<Column> columns;
    std::vector<Objective> objectives;  // one, or several (blended)
    Products objective_quadratic;       // of the single objective: value * x_i * x_j
    std::vector<Row> rows;
    std::vector<QuadraticRow> quadratic_rows;
    std::vector<Indicator> indicators;
    std::vector<Sos> sos;
};

std::string write_lp(const Problem &p);
std::string write_mps(const Problem &p);

}  // namespace zarn::cplex_text
