#pragma once
// The session of a program vexol was injected into. CUDA's driver calls the
// injection entry from inside its own initialisation, where nothing but
// CUPTI may be called: the subscription is made there, and the session
// opens once CUDA is up, at the first context the program creates (its
// device facts are read then), or at exit for a program that never created
// one.

#include <mutex>
#include <string>

#include "vexol/vexol.h"

namespace vexol::detail {

// The lock init and shutdown hold for their whole run, and every path below
// too. Recursive. One order: a caller that also takes a lock of its own
// takes this one first (a CUDA call made under it may reach the injection
// entry, which takes this one and then its own).
std::unique_lock<std::recursive_mutex> lockLifecycle();

struct SubscriptionOutcome {
    bool subscribed = false;
    // Another tool holds CUPTI's only subscriber slot: no GPU records.
    bool refused = false;
    std::string refused_by;  // that tool's name, as CUPTI gives it (may be empty)
};

// Subscribes with the options' settings (CUPTI calls only) and leaves the
// session waiting for CUDA. Replaces a session that is open or waiting.
// Refused (another tool holds CUPTI), the session opens at once without
// CUDA's device facts, with one line on standard error and a diagnostic
// record saying so.
// `onOpen` (may be null) runs on the thread that opened the session, right
// after it opened.
SubscriptionOutcome initSubscribedAwaitingCuda(const InitOptions& options, void (*onOpen)() = nullptr);

// A session subscribed by initSubscribedAwaitingCuda that has not opened yet.
bool sessionAwaitsCuda();

// Opens the waiting session now, without CUDA's device facts (CUDA is not
// queried here). `cudaComing`: the program is initialising CUDA, so device
// telemetry may ask CUDA for its devices later, on the sampling thread.
// True when a session is open afterwards.
bool openSessionAwaitingCuda(bool cudaComing = false);

// The session of a process that never initialised CUDA: no CUPTI, no CUDA.
bool openSessionWithoutGpu(const InitOptions& options);

}  // namespace vexol::detail
