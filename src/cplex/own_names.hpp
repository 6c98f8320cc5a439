// The model's own names of the items of a model file that the package wrote: its name-map lines
// (lp_names::name_map_line), by kind. The reader gives them back to the items it reads, and the
// conflict report names the user's rows and variables, not the legal stand-ins the file holds.
#pragma once

#include "common/kit.hpp"
#include "common/lp_names.hpp"

#include <string>
#include <unordered_map>

namespace zarn::cplex {

struct OwnNames {
    std::unordered_map<std::string, std::string> by_kind[128];

    // Reads the map lines of the file at `path`; a file without them maps nothing.
    void load(nb::handle path) {
        nb::object data = read_file_bytes(path);
        char *bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();
        for (auto &e : lp_names::parse_name_map(std::string_view(bytes, (size_t)size)))
            by_kind[(unsigned char)e.kind & 127][e.file_name] = e.own;
    }
    bool empty() const {
        for (const auto &m : by_kind)
            if (!m.empty()) return false;
        return true;
    }
    // The own name of `file_name` as an item of the first kind in `kinds` that maps it.
    const std::string *find(const std::string &file_name, const char *kinds) const {
        for (const char *k = kinds; *k; ++k) {
            auto &m = by_kind[(unsigned char)*k & 127];
            auto it = m.find(file_name);
            if (it != m.end()) return &it->second;
        }
        return nullptr;
    }
    std::string own(const std::string &file_name, const char *kinds) const {
        const std::string *o = find(file_name, kinds);
        return o ? *o : file_name;
    }
};

}  // namespace zarn::cplex
