#pragma once
// A set of CUPTI callback ids as a bit table, built at compile time: the
// callback path asks it on every API call.

#include <cupti.h>

#include <array>
#include <cstddef>
#include <initializer_list>

namespace vexol {

template <size_t N>
struct CallbackIdSet {
    std::array<bool, N> bits{};
    constexpr CallbackIdSet(std::initializer_list<unsigned> ids) {
        for (unsigned id : ids) bits[id] = true;
    }
    constexpr bool has(CUpti_CallbackId id) const { return id < N && bits[id]; }
};

}  // namespace vexol
