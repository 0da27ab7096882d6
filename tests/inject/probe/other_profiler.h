#pragma once
// A second CUPTI client, for the tests of vexol beside another profiler. It
// uses CUPTI the way torch.profiler's tracer does: it subscribes (and goes
// on without callbacks when that is refused), registers its own activity
// buffers, enables kernel records while it profiles, flushes and disables
// them when it stops.

#include <cstddef>

extern "C" {
// Starts profiling; prints one line on standard error when the subscription
// is refused. Returns 0 on success (even refused), else the failing status.
int other_profiler_start();
// Stops profiling and returns the kernel records it received.
size_t other_profiler_stop();
}
