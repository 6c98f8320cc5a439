// Unique names for an engine that indexes its columns or rows by name and aborts on a repeated
// one (CBC names an unnamed column "auto_v_<index>", an unnamed row "auto_c_<index>", with the
// index written in at least nine digits). One book per kind (columns, rows).
//
// An unnamed item costs no string: the book only remembers that the item at that index carries
// the engine's automatic name. A given name is kept unless it repeats an earlier name (given or
// automatic); then it gets the first free suffix _1, _2, ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn::lp_names {

// A set of strings made for many short names added one at a time: the texts lie end to end in one
// buffer and the table is open-addressed over their indices, so that adding a name allocates
// nothing but the occasional growth, and each name is hashed once.
class FlatNameSet {
public:
    bool contains(std::string_view name) const {
        if (slots_.empty()) return false;
        uint64_t h = hash(name);
        return slots_[find(name, h)] != 0;
    }

    // Adds `name`; false when it was there already.
    bool insert(std::string_view name) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        uint64_t h = hash(name);
        size_t at = find(name, h);
        if (slots_[at] != 0) return false;
        entries_.push_back(Entry{h, text_.size(), name.size()});
        text_.append(name);
        slots_[at] = (uint32_t)entries_.size();
        return true;
    }

    void clear() {
        text_.clear();
        entries_.clear();
        slots_.clear();
    }

private:
    struct Entry {
        uint64_t hash;
        size_t at, size;
    };

    static uint64_t hash(std::string_view s) {
        const char *p = s.data();
        size_t n = s.size();
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t k;
            std::memcpy(&k, p, 8);
            h = (h ^ k) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        uint64_t k = 0;
        if (n) std::memcpy(&k, p, n);
        h = (h ^ k) * 0x94D049BB133111EBull;  // then every bit of h reaches the low ones, which pick the slot
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ull;
        return h ^ (h >> 32);
    }

    // The slot holding `name`, or the empty slot where it would go (linear probing).
    size_t find(std::string_view name, uint64_t h) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            uint32_t e = slots_[i];
            if (e == 0) return i;
            const Entry &en = entries_[e - 1];
            if (en.hash == h && en.size == name.size() &&
                std::memcmp(text_.data() + en.at, name.data(), name.size()) == 0)
                return i;
        }
    }

    void grow() {
        std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
        size_t mask = slots.size() - 1;
        for (size_t e = 0; e < entries_.size(); ++e) {
            size_t i = (size_t)entries_[e].hash & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = (uint32_t)(e + 1);
        }
        slots_.swap(slots);
    }

    std::string text_;            // the names, end to end
    std::vector<Entry> entries_;  // per name: its hash and where its text lies
    std::vector<uint32_t> slots_;  // 0 for an empty slot, else the index of an entry + 1
};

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
            if (!used_.contains(own)) {
                automatic_.push_back(true);
                return std::nullopt;
            }
            automatic_.push_back(false);
            return unique(own);
        }
        automatic_.push_back(false);
        // One look-up: the name goes in unless an unnamed item already carries it.
        long long k = automatic_index(name);
        if (!automatic_holds(k) && used_.insert(name)) {
            if (k >= 0) ++automatic_like_;
            return std::nullopt;
        }
        return unique(std::string(name));
    }

    // Items the book knows of; the engine's count may be larger when items were made around it.
    long long size() const { return (long long)automatic_.size(); }

    // An item made around the book, with the name the engine holds for it (as given: the engine
    // took it already).
    void record(std::string_view name) {
        automatic_.push_back(name.empty());
        if (!name.empty()) insert(name);
    }

    void clear() {
        used_.clear();
        automatic_.clear();
        automatic_like_ = 0;
        next_suffix_.clear();
    }

private:
    std::string automatic_name(long long index) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%09lld", index);
        return prefix_ + buf;
    }

    // The index of an automatic name ("<prefix><at least nine digits>"), or -1.
    long long automatic_index(std::string_view name) const {
        if (name.size() < prefix_.size() + 9 || name.substr(0, prefix_.size()) != prefix_) return -1;
        long long v = 0;
        for (size_t i = prefix_.size(); i < name.size(); ++i) {
            char c = name[i];
            if (c < '0' || c > '9' || v > (1LL << 50)) return -1;
            v = v * 10 + (c - '0');
        }
        return automatic_name(v) == name ? v : -1;
    }

    // Whether the item at index `k` (an automatic name's index, or -1) carries the engine's automatic name.
    bool automatic_holds(long long k) const {
        return k >= 0 && k < (long long)automatic_.size() && automatic_[(size_t)k];
    }

    bool taken(std::string_view name) const { return used_.contains(name) || automatic_holds(automatic_index(name)); }

    // The first free name base_1, base_2, ... Names are taken and never freed (until clear()), so
    // the suffixes below the last one given for a base stay taken: the search for the base starts
    // there, and a name repeated n times costs n tries in all, not n * n / 2.
    std::string unique(const std::string &base) {
        long long &next = next_suffix_[base];
        for (long long k = next + 1;; ++k) {
            std::string cand = base + "_" + std::to_string(k);
            if (!taken(cand)) {
                insert(cand);
                next = k;
                return cand;
            }
        }
    }

    void insert(std::string_view name) {
        if (automatic_index(name) >= 0) ++automatic_like_;
        used_.insert(name);
    }

    std::string prefix_;
    FlatNameSet used_;
    std::vector<bool> automatic_;  // per index: the item carries the engine's automatic name
    size_t automatic_like_ = 0;     // given names that look like automatic ones
    std::unordered_map<std::string, long long> next_suffix_;  // per repeated name: the last suffix given
};

}  // namespace zarn::lp_names
