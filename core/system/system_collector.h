#pragma once
// A source of per-device facts: each call samples every device afresh.

#include <vector>

namespace vexol {

template <typename T>
class ISystemCollector {
public:
    virtual ~ISystemCollector() = default;
    virtual std::vector<T> sampleAll() = 0;
};

}  // namespace vexol
