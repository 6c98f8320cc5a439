// A set of non-null addresses (the SCIP variables of one engine model, the CP-SAT intervals a model
// made): open addressing with linear probing in one flat table, so that a member test is a
// multiplication and a few compares and an insertion allocates nothing until the table doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn {

class PointerSet {
  public:
    // Adds `p` (0 is never a member and is ignored); true when it was not a member before.
    bool insert(std::uintptr_t p) {
        if (p == 0) return false;
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = slot_of(p);
        if (slots_[i] != 0) return false;
        slots_[i] = p;
        ++size_;
        return true;
    }
    bool contains(std::uintptr_t p) const { return p != 0 && !slots_.empty() && slots_[slot_of(p)] == p; }
    void clear() {
        slots_.clear();
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    // Calls `f` with each member, in no particular order.
    template <typename F> void for_each(F &&f) const {
        for (std::uintptr_t p : slots_)
            if (p) f(p);
    }

  private:
    std::vector<std::uintptr_t> slots_;  // 0: free; the size is a power of two, at most 3/4 full
    std::size_t size_ = 0;

    std::size_t home(std::uintptr_t p) const {
        // Addresses are aligned: the low bits carry nothing; Fibonacci hashing spreads the rest.
        return (std::size_t)(((std::uint64_t)(p >> 3) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    // The slot holding `p`, or the free slot where it would go.
    std::size_t slot_of(std::uintptr_t p) const {
        std::size_t mask = slots_.size() - 1, i = home(p);
        while (slots_[i] != 0 && slots_[i] != p) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<std::uintptr_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        for (std::uintptr_t p : old)
            if (p) slots_[slot_of(p)] = p;
    }
};

}  // namespace zarn
