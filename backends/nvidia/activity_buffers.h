#pragma once
// The buffers handed to CUPTI for activity records, and their bound.

#include <cstddef>
#include <cstdint>

namespace vexol {

inline constexpr size_t kActivityBufferBytes = 65536;

// Memory the buffers CUPTI holds may take at once: 128 buffers, some 40,000
// kernel or 85,000 copy records, about as many as the launch facts awaiting
// their records may number (a larger backlog would only lose those facts).
// CUPTI asks for a new buffer while full ones wait for their completion;
// when the collector falls behind for good, they would pile up without end.
// Past this cap a request is declined: CUPTI drops the records it cannot
// place and counts them (reported as cupti_records_dropped).
inline constexpr size_t kActivityBufferByteCap = size_t{8} << 20;

// A buffer for CUPTI's request, or null (size 0) past the cap.
uint8_t* takeActivityBuffer(size_t* size);

// Takes back a buffer CUPTI completed (kept for reuse); one vexol never
// handed out is freed.
void returnActivityBuffer(uint8_t* buffer);

// After fork() in the child: no buffer taken before the fork is ever
// completed there, so none of them counts against the child's cap.
void forgetActivityBuffersInChild();

// Bytes in buffers taken and not yet returned.
size_t activityBufferBytesOut();

// Buffers CUPTI has completed back to vexol so far.
uint64_t activityBuffersReturned();

}  // namespace vexol
