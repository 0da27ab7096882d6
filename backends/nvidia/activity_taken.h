#pragma once
// CUPTI's activity buffers are the process's, not a subscriber's: a tool
// that registers its own buffer callbacks after vexol (torch.profiler does
// so when it starts) receives every kernel, copy and memset record from
// then on, vexol's still unflushed ones included. vexol cannot see that
// happen; it can see that the buffers it lent never came back, even from a
// forced flush, and says so.

#include <cstddef>
#include <cstdint>

namespace vexol {

// After a forced flush that returned no buffer while calls awaited their
// records: buffers still lent out mean those records went to another tool.
// One line on standard error (even without debug output) and
// a cupti_activity_taken diagnostic counting the calls whose records never
// came; nothing when every buffer came back.
void reportActivityBuffersTaken(size_t bytesStillLent, uint64_t callsAwaitingRecords);

}  // namespace vexol
