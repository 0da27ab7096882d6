#include "inject/early_ranges.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "core/runtime.h"
#include "session/scope_api.h"
#include "inject/handover.h"

namespace vexol::inject {
namespace {

struct Kept {
    std::mutex mutex;
    std::vector<EarlyRange> ranges;  // in the order they ended
    uint64_t uncounted = 0;          // past kEarlyRangeLimit
    bool sessionOpened = false;      // from then on nothing is kept
};

Kept& kept() {
    static Kept* state = new Kept();  // reached from exit handlers
    return *state;
}

// A child that only forks writes nothing of its own: what the parent kept
// is the parent's.
void lockForFork() { kept().mutex.lock(); }
void unlockInParent() { kept().mutex.unlock(); }
void unlockInChild() {
    Kept& k = kept();
    k.ranges.clear();
    k.uncounted = 0;
    k.sessionOpened = true;
    k.mutex.unlock();
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(lockForFork, unlockInParent, unlockInChild);

bool startedByLauncher() {
    static const bool started = std::getenv(kHandoverVariable) != nullptr;
    return started;
}

}  // namespace

bool keepsEarlyRanges() {
    if (!startedByLauncher()) return false;
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    return !k.sessionOpened;
}

void keepEarlyRange(EarlyRange range) {
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.sessionOpened) return;
    if (k.ranges.size() < kEarlyRangeLimit) {
        k.ranges.push_back(std::move(range));
    } else {
        ++k.uncounted;
    }
}

void writeEarlyRanges() {
    std::vector<EarlyRange> ranges;
    uint64_t uncounted = 0;
    {
        Kept& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.sessionOpened) return;
        k.sessionOpened = true;
        ranges.swap(k.ranges);
        uncounted = std::exchange(k.uncounted, 0);
    }
    SessionHold rt;
    if (!rt || !rt->logger) {
        uncounted += ranges.size();
    } else {
        // Each pair together: a reader pairing begins and ends in file order
        // sees inner ranges (which end first) complete before their outer one.
        for (const EarlyRange& r : ranges) {
            detail::writeScopeBegin(*rt, r.name, r.tag, r.pid, r.start_ns, r.path, r.depth);
            detail::writeScopeEnd(*rt, r.name, r.tag, r.pid, r.end_ns, r.path, r.depth);
        }
    }
    if (uncounted != 0) {
        writeDiagnostic("nvtx_ranges_dropped", uncounted,
                        "NVTX ranges that ended before the session opened, past the " +
                            std::to_string(kEarlyRangeLimit) + " kept for it");
    }
}

}  // namespace vexol::inject
