// Names as the LP and MPS readers accept them. The model keeps its own names; only the exported
// text carries these.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarn::lp_names {

// Words that LP readers take as section keywords or numbers when they stand alone.
inline bool is_keyword(std::string_view name) {
    static constexpr std::array<std::string_view, 34> words = {
        "min",      "minimize", "minimise", "minimum",    "max",     "maximize", "maximise",
        "maximum",  "st",       "s.t.",     "st.",        "subject", "such",     "that",
        "to",       "bound",    "bounds",   "free",       "inf",     "infinity", "gen",
        "general",  "generals", "int",      "integer",    "integers", "bin",     "binary",
        "binaries", "semi",     "semis",    "sos",        "end",     "nan"};
    if (name.size() > 9) return false;
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (auto w : words)
        if (lower == w) return true;
    return false;
}

// Every character that is neither an ASCII letter, digit, '_' or '.', nor part of a non-ASCII
// character becomes '_' (one per character). A name that would read as a number, an exponent or a
// keyword gets a leading '_'. The empty name stays empty: the exporter names such columns itself.
inline std::string legal_name(std::string_view name) {
    std::string out;
    if (name.empty()) return out;
    out.reserve(name.size() + 1);
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c >= 0x80;
        out.push_back(ok ? char(c) : '_');
    }
    char first = out.front();
    if ((first >= '0' && first <= '9') || first == '.' || first == 'e' || first == 'E' ||
        is_keyword(out))
        out.insert(out.begin(), '_');
    return out;
}

inline bool is_legal(std::string_view name) { return legal_name(name) == name; }

// Readers take names of at most 255 characters; the cut leaves room for a suffix.
inline constexpr size_t kMaxFileName = 240;

// A name as a model file carries it: legal for LP and MPS readers, and ASCII only (CPLEX's LP
// reader drops items whose names hold other bytes): each non-ASCII character becomes one '_'.
inline std::string file_legal(std::string_view name) {
    std::string ascii;
    ascii.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x80) ascii.push_back((char)c);
        else if ((c & 0xC0) != 0x80) ascii.push_back('_');  // the first byte of a character
    }
    std::string legal = legal_name(ascii);
    if (legal.size() > kMaxFileName) legal.resize(kMaxFileName);
    return legal;
}

// Names of one file, each given out once: `unique` returns the base itself while it is free, else
// the base with the first free suffix _1, _2, ...; the reserved names are never given out.
class NameSet {
public:
    NameSet(std::initializer_list<std::string_view> reserved = {}) {
        for (auto r : reserved) used_.insert(std::string(r));
    }
    bool take(const std::string &name) { return !name.empty() && used_.insert(name).second; }
    std::string unique(const std::string &base) {
        if (take(base)) return base;
        for (long long k = 1;; ++k) {
            std::string cand = base + "_" + std::to_string(k);
            if (take(cand)) return cand;
        }
    }

private:
    std::unordered_set<std::string> used_;
};

// The shortest text that reads back as the same double ("5", "0.1", "1e+30"); "inf", "-inf", "nan".
inline std::string file_number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    v += 0.0;  // no "-0"
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------------------------
// The objective's constant in an LP file: a column of this name fixed at 1 (`kConstantBound` in the
// Bounds section), whose objective coefficient is the constant. Gurobi's LP reader takes a bare number
// in the objective for a column's name and this column for the constant; CPLEX's and SCIP's take it as
// a fixed column, which gives the same objective values. The package's readers fold such a column
// (fixed at 1, in no row) back into the objective's constant. No item of a file takes this name. MPS
// files carry the constant as the negated right-hand side of the objective row, which every reader
// takes alike.
inline constexpr std::string_view kConstantColumn = "Constant";
inline constexpr std::string_view kConstantBound = " Constant = 1\n";

// ---------------------------------------------------------------------------------------------
// The model's own names in a model file. A writer that gives an item a file name other than its
// own states the pair in a comment line, which every reader skips and the package's readers (and
// its conflict report) map back:
//     <comment> zarn-name <kind> <file name, %XX-escaped> <own name, %XX-escaped>
// `comment` is the format's comment mark ('\\' in LP, '*' in MPS, '#' in SCIP's CIP). Kinds: 'v' a
// column, 'r' a linear row, 'q' a quadratic row, 'i' an indicator constraint, 'g' another general
// constraint, 's' an SOS set, 'o' an objective, 'm' the model.
// Both names are kept in printable ASCII: every byte outside '!'..'~', and '%', is written %XX (the
// legal names of LP and MPS files never need it).

inline constexpr std::string_view kNameMapTag = "zarn-name";

namespace detail {
inline void escaped(std::string &out, std::string_view name) {
    static const char *hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (c > ' ' && c < 0x7F && c != '%') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}
}  // namespace detail

inline std::string name_map_line(char comment, char kind, std::string_view file_name, std::string_view own) {
    std::string out;
    out.reserve(file_name.size() + own.size() + 20);
    out += comment;
    out += ' ';
    out += kNameMapTag;
    out += ' ';
    out += kind;
    out += ' ';
    detail::escaped(out, file_name);  // legal names of LP and MPS files need no escape; CIP names may
    out += ' ';
    detail::escaped(out, own);
    out += '\n';
    return out;
}

struct NameMapEntry {
    char kind;
    std::string file_name, own;
};

// Every name-map line of a model file's text, in file order; other lines are skipped.
inline std::vector<NameMapEntry> parse_name_map(std::string_view text) {
    std::vector<NameMapEntry> out;
    auto unhex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 2 || (line[0] != '\\' && line[0] != '*' && line[0] != '#') || line[1] != ' ') continue;
        line.remove_prefix(2);
        if (line.substr(0, kNameMapTag.size()) != kNameMapTag || line.size() < kNameMapTag.size() + 5) continue;
        line.remove_prefix(kNameMapTag.size());
        if (line[0] != ' ' || line[2] != ' ') continue;
        NameMapEntry e{line[1], {}, {}};
        line.remove_prefix(3);
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank == 0) continue;
        auto unescaped = [&](std::string_view part, std::string &to) {
            for (size_t k = 0; k < part.size(); ++k) {
                if (part[k] != '%') {
                    to += part[k];
                    continue;
                }
                int hi = k + 2 < part.size() ? unhex(part[k + 1]) : -1, lo = hi >= 0 ? unhex(part[k + 2]) : -1;
                if (hi < 0 || lo < 0) return false;
                to += (char)(hi * 16 + lo);
                k += 2;
            }
            return true;
        };
        bool ok = unescaped(line.substr(0, blank), e.file_name) && unescaped(line.substr(blank + 1), e.own);
        if (ok) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace zarn::lp_names
