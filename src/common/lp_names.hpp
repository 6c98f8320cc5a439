// Names as the LP and MPS readers accept them. The model keeps its own names; only the exported
// text carries these.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace zarn::lp_names
