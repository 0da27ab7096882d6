#include "backends/nvidia/engine/source_line_cache.h"

#include <functional>

namespace vexol::nvidia {

size_t SourceLineCache::KeyHash::operator()(const Key& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.function);
    h ^= std::hash<uint64_t>{}(k.crc) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(k.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

const SourceCorrelation& SourceLineCache::lookup(uint64_t cubinCrc, const char* functionName,
                                                 uint64_t pcOffset) {
    if (cubinMutex_ == nullptr || cubins_ == nullptr || functionName == nullptr) return none_;
    Key key{cubinCrc, pcOffset, functionName};
    if (auto it = lines_.find(key); it != lines_.end()) return it->second;
    SourceCorrelation line;
    {
        // Held across the call: a module load on another thread may rehash
        // the table, and the cubin bytes must stay put while CUPTI reads them.
        std::lock_guard<std::mutex> lock(*cubinMutex_);
        auto cubin = cubins_->find(cubinCrc);
        if (cubin == cubins_->end()) return none_;
        const std::vector<uint8_t>& bytes = cubin->second.cubin;
        line = CuptiSass::sampleSourceCorrelation(bytes.data(), bytes.size(), functionName,
                                                  static_cast<size_t>(pcOffset));
    }
    return lines_.emplace(std::move(key), std::move(line)).first->second;
}

}  // namespace vexol::nvidia
