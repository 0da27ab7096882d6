#pragma once
// The NVIDIA backend, made behind the interface the monitor drives.

#include <memory>

#include "core/monitor_types.h"

namespace vexol::nvidia {

std::unique_ptr<IMonitorBackend> makeMonitorBackend();

}  // namespace vexol::nvidia
