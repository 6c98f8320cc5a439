// Unique names for an engine that indexes its columns or rows by name and aborts on a repeated
// one (CBC names an unnamed column "auto_v_<index>", an unnamed row "auto_c_<index>", with the
// index written in at least nine digits). One book per kind (columns, rows).
//
// An unnamed item costs no string: the book only remembers that the item at that index carries
// the engine's automatic name. A given name is kept unless it repeats an earlier name (given or
// automatic); then it gets the first free suffix _1, _2, ...
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarn::lp_names {

class NameBook {
public:
    explicit NameBook(std::string_view auto_prefix) : prefix_(auto_prefix) {}

    // The name to hand the engine for the item about to be made at `index` (the engine's count
    // of items so far), or nothing when `name` can go as it is.
    // Items made around the book must be `record`ed first (see `size`).
    std::optional<std::string> claim(std::string_view name, long long index) {
        if (index > (long long)automatic_.size()) automatic_.resize((size_t)index, false);
        if (name.empty()) {
            if (automatic_like_ == 0) {  // no name looks automatic: nothing can repeat this one
                automatic_.push_back(true);
                return std::nullopt;
            }
            std::string own = automatic_name(index);
            if (!used_.count(own)) {
                automatic_.push_back(true);
                return std::nullopt;
            }
            automatic_.push_back(false);
            return unique(own);
        }
        automatic_.push_back(false);
        std::string given(name);
        if (!taken(given)) {
            insert(std::move(given));
            return std::nullopt;
        }
        return unique(given);
    }

    // Items the book knows of; the engine's count may be larger when items were made around it.
    long long size() const { return (long long)automatic_.size(); }

    // An item made around the book, with the name the engine holds for it (as given: the engine
    // took it already).
    void record(std::string_view name) {
        automatic_.push_back(name.empty());
        if (!name.empty()) insert(std::string(name));
    }

    void clear() {
        used_.clear();
        automatic_.clear();
        automatic_like_ = 0;
    }

private:
    std::string automatic_name(long long index) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%09lld", index);
        return prefix_ + buf;
    }

    // The index of an automatic name ("<prefix><at least nine digits>"), or -1.
    long long automatic_index(const std::string &name) const {
        if (name.size() < prefix_.size() + 9 || name.compare(0, prefix_.size(), prefix_) != 0) return -1;
        long long v = 0;
        for (size_t i = prefix_.size(); i < name.size(); ++i) {
            char c = name[i];
            if (c < '0' || c > '9' || v > (1LL << 50)) return -1;
            v = v * 10 + (c - '0');
        }
        return automatic_name(v) == name ? v : -1;
    }

    bool taken(const std::string &name) const {
        if (used_.count(name)) return true;
        long long k = automatic_index(name);
        return k >= 0 && k < (long long)automatic_.size() && automatic_[(size_t)k];
    }

    std::string unique(const std::string &base) {
        for (long long k = 1;; ++k) {
            std::string cand = base + "_" + std::to_string(k);
            if (!taken(cand)) {
                insert(cand);
                return cand;
            }
        }
    }

    void insert(std::string name) {
        if (automatic_index(name) >= 0) ++automatic_like_;
        used_.insert(std::move(name));
    }

    std::string prefix_;
    std::unordered_set<std::string> used_;
    std::vector<bool> automatic_;  // per index: the item carries the engine's automatic name
    size_t automatic_like_ = 0;     // given names that look like automatic ones
};

}  // namespace zarn::lp_names
