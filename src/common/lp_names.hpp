// Names as the LP and MPS readers accept them. The model keeps its own names; only the exported
// text carries these.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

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

}  // namespace zarn::lp_names
