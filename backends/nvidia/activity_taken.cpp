/*
 * Reports, on standard error and as a diagnostic, that lent activity buffers are still out while
 * API calls await their records.
 */
#include "backends/nvidia/activity_taken.h"

#include <cstdio>
#include <string>

#include "backends/nvidia/activity_buffers.h"
#include "core/diagnostics.h"

namespace vexol {

void reportActivityBuffersTaken(size_t bytesStillLent, uint64_t callsAwaitingRecords) {
    // Only the lent bytes are tested here; a call count of zero would still be reported.
    if (bytesStillLent == 0) return;
    // Rounds up to whole buffers: 131072 bytes give 2, 131073 would give 3.
    const size_t buffers = (bytesStillLent + kActivityBufferBytes - 1) / kActivityBufferBytes;
    std::fprintf(stderr,
                 "vexol: kernel, copy and memset records missing from this run: another tool (such as "
                 "torch.profiler) registered its own CUDA activity buffers and took them; %llu API calls still "
                 "awaited theirs\n",
                 static_cast<unsigned long long>(callsAwaitingRecords));
    writeDiagnostic("cupti_activity_taken", callsAwaitingRecords,
                    "API calls whose kernel, copy or memset record never came: another tool registered its own "
                    "CUPTI activity buffers and received the records (" +
                        std::to_string(buffers) + " of the buffers vexol lent never came back)");
}

}  // namespace vexol
