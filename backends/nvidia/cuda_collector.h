#pragma once
// Static properties of every CUDA device the runtime can see.

#include <cstdint>
#include <string>
#include <vector>

#include "core/system/system_collector.h"
#include "model/events.h"

namespace vexol::nvidia {

class CudaCollector : public ISystemCollector<CudaStaticDeviceInfo> {
public:
    // One element per device whose properties could be read; empty without
    // devices or without a usable driver. Reports nothing.
    std::vector<CudaStaticDeviceInfo> sampleAll() override;
};

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the 16 UUID bytes as lowercase
// hex pairs with dashes before bytes 4, 6, 8 and 10.
std::string formatGpuUuid(const unsigned char (&bytes)[16]);

}  // namespace vexol::nvidia
