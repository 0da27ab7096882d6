#pragma once
// A CUPTI client's own clock (cuptiActivityRegisterTimestampCallback): once
// registered, every timestamp CUPTI hands out is in it. The records of GPU
// work are converted as their buffer is completed (the "post-processing
// phase" of the header); cuptiGetTimestamp answers from the callback.

#include <cupti.h>

namespace vexol::sim::cupti {

// Registers the client's buffer callbacks with the device, behind the
// conversion of each completed buffer's times.
CUptiResult registerBufferCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                    CUpti_BuffersCallbackCompleteFunc completed);

// The present in the client's clock when it registered one, else the GPU's.
CUptiResult timestamp(uint64_t* out);

}  // namespace vexol::sim::cupti
