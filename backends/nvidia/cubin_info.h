#pragma once
// A private copy of a loaded module's cubin, keyed by CUPTI's cubin CRC. The
// table is the bridge between sampled program counters and source lines.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vexol {

struct CubinInfo {
    std::vector<uint8_t> cubin;
    uint64_t crc = 0;
};

using CubinMap = std::unordered_map<uint64_t, CubinInfo>;

}  // namespace vexol
