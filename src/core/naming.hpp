// Names of generated variables and rows: base name, "_" and the index text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::naming {

// One index value stays bare (x_3, x_(0, 1)); several are bracketed and joined without blanks
// (x_[1,2]); none gives the base name and "_".
inline std::string join_name(std::string_view base, const std::vector<std::string> &keys) {
    std::string out;
    size_t total = base.size() + 3;
    for (auto &k : keys) total += k.size() + 1;
    out.reserve(total);
    out.append(base);
    out.push_back('_');
    if (keys.size() > 1) out.push_back('[');
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back(',');
        out.append(keys[i]);
    }
    if (keys.size() > 1) out.push_back(']');
    return out;
}

}  // namespace zarn::naming
