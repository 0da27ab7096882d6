#include "core/ring_buffer.h"

#include <new>

namespace vexol {
namespace {

// The ring lives in zero-filled static storage and is constructed when the
// library is loaded; its destructor never runs, so threads still pushing or
// popping while the process exits cannot touch a destroyed object.
alignas(ActivityRingBuffer) unsigned char g_ringStorage[sizeof(ActivityRingBuffer)];

}  // namespace

ActivityRingBuffer& g_monitorBuffer = *::new (static_cast<void*>(g_ringStorage)) ActivityRingBuffer();

}  // namespace vexol
