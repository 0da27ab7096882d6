#pragma once
// The source line of a sampled instruction, looked up once per (cubin,
// function, pc offset) and remembered: a scope end can carry hundreds of
// thousands of samples over a few thousand instructions, and each lookup has
// CUPTI walk the cubin's line table.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backends/nvidia/cubin_info.h"
#include "backends/nvidia/sampler/cupti_sass.h"

namespace vexol::nvidia {

class SourceLineCache {
public:
    // cubins (guarded by cubinMutex) is the backend's table of loaded cubins
    // by CRC; either may be null, and then nothing is correlated.
    void attach(std::mutex* cubinMutex, CubinMap* cubins) {
        cubinMutex_ = cubinMutex;
        cubins_ = cubins;
    }

    // The line of `pcOffset` in `functionName` of the cubin with this CRC;
    // empty when the cubin is unknown or CUPTI has no line for it. A cubin
    // not loaded yet is asked again next time.
    const SourceCorrelation& lookup(uint64_t cubinCrc, const char* functionName, uint64_t pcOffset);

    size_t size() const { return lines_.size(); }
    void clear() { lines_.clear(); }

private:
    struct Key {
        uint64_t crc;
        uint64_t offset;
        std::string function;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };

    std::mutex* cubinMutex_ = nullptr;
    CubinMap* cubins_ = nullptr;
    std::unordered_map<Key, SourceCorrelation, KeyHash> lines_;
    const SourceCorrelation none_{};
};

}  // namespace vexol::nvidia
