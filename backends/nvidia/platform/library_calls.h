#pragma once
// The calls vexol's own threads make into CUDA, CUPTI and NVML (the
// collector's flushes and range measurements, NVML queries of the sample
// cache and the sampler) pass through one process-wide gate that fork()
// closes.
//
// Those libraries keep locks of their own while a call runs. A fork that
// lands inside such a call copies the lock held into the child, where the
// thread that held it does not exist: the child's first call into that
// library (a session of its own) would wait for ever. So fork()'s caller
// closes the gate first, waits until no thread of ours is inside a call,
// forks, and opens it again on both sides; threads that arrive meanwhile
// wait at the gate, outside the library.
//
// Rules for callers:
// - Mark each call (or a short run of calls) with a LibraryCall on the
//   stack, never a wait of unbounded length: fork waits for it to end.
// - A LibraryCall may wait (while a fork is under way). Never make one while
//   holding a lock the fork handler takes after the gate: the two would wait
//   for each other. Inside another LibraryCall on the same thread (a CUPTI
//   completion running inside our own flush) it never waits.

namespace vexol::platform {

class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// For fork()'s caller only: closes the gate and waits until no call is
// inside; then, after the fork, opens it again in the parent or in the child.
void closeLibraryCallsForFork();
void openLibraryCallsAfterFork(bool inChild);

// Threads inside a marked call right now (for tests).
unsigned libraryCallsInside();

}  // namespace vexol::platform
