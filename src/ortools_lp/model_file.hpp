// LP and MPS text of a linear model, written so that the readers (CPLEX, Gurobi, SCIP) read back the
// same model: every number in its shortest form that reads back as the same double, infinite bounds
// as the formats spell them, the objective's constant in the form every reader takes alike
// (lp_names::kConstantColumn), and names that the readers accept, unique in the file and apart from
// the names the writer uses itself, with the model's own names in name-map comment lines
// (lp_names::name_map_line) where they differ. Plain C++: the binding fills a LinearModel from the
// engine.
#pragma once

#include <string>
#include <vector>

namespace zarn::model_file {

struct Column {
    std::string name;
    double lb = 0, ub = 0, obj = 0;  // bounds may be +-infinity
    bool integer = false;
    bool binary = false;  // an integer column of [0, 1] that the file marks as binary
};

struct Row {
    std::string name;
    double lb = 0, ub = 0;  // +-infinity for an open side
    std::vector<int> index;  // columns, parallel to coef
    std::vector<double> coef;
};

struct LinearModel {
    std::string name;
    bool maximize = false;
    double offset = 0;  // constant term of the objective
    std::vector<Column> columns;
    std::vector<Row> rows;
};

// The shortest text that reads back as the same double ("5", "0.1", "1e+30").
std::string number(double v);

// File names of the columns and rows: the model's name where a reader takes it as it is and no
// other item has it; otherwise a legal form made unique with a suffix _1, _2, ...; generated
// ones (x1, r1, ...) for unnamed items, or for every item when `generated` is set. `extra[j]`
// names the second row of a row that a text writes as two (see write_lp), empty for others.
// `map` holds the name-map lines (comment mark `comment`) of every named item whose file name
// differs from its own (an extra row maps to its row's own name), and of the model's name; none
// when `generated` is set.
struct FileNames {
    std::vector<std::string> columns, rows, extra;
    std::string map;
};
FileNames file_names(const LinearModel &m, bool generated, char comment);
// The name of the objective row in both formats; no column or row takes it.
inline constexpr const char *kObjectiveName = "obj";

// CPLEX LP format. A row with two different finite sides becomes two rows (readers take no
// ranged row in this format); a row with no finite side reads ">= -1e+30", which readers take
// as no bound. The objective's constant is the column lp_names::kConstantColumn fixed at 1.
std::string write_lp(const LinearModel &m);

// Free MPS format, ranges in RANGES, the objective's constant as the negated right-hand side of
// the objective row, explicit bounds for every column.
std::string write_mps(const LinearModel &m, bool obfuscated);

}  // namespace zarn::model_file
