/*
 * Hands the caller sole ownership of a new, not yet initialized CuptiBackend.
 */
#include "backends/nvidia/backend_factory.h"

#include "backends/nvidia/cupti_backend.h"

namespace vexol::nvidia {

std::unique_ptr<IMonitorBackend> makeMonitorBackend() { return std::make_unique<CuptiBackend>(); }

}  // namespace vexol::nvidia
