#pragma once
// Losses written into the log itself. Whatever the session drops or refuses
// (records the ring had no room for, bytes the disk would not take, a refused
// subscription) is counted in a `diagnostic` record on the system channel, so
// a log that is incomplete says so, and by how much.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexol {

class Logger;

// Writes one diagnostic record on the system channel of the current session:
// kind names what was lost or refused, count how many, detail says more in
// words. Does nothing when no session is open; never throws; safe from any
// thread, including while the session is being opened or closed. Records
// written before the session's init record are held and follow it.
// Must not be called while holding a log channel's lock.
void writeDiagnostic(std::string_view kind, uint64_t count, std::string_view detail);

namespace detail {

// From now on diagnostics belong to this log; they are held until
// releaseHeldDiagnostics() (the init record comes first).
void openDiagnostics(std::shared_ptr<Logger> logger, std::string app, std::string sessionId);
// Writes what was held and lets later diagnostics through at once.
void releaseHeldDiagnostics();
// Diagnostics are dropped from here on; returns once none is being written,
// so the log may then be closed.
void closeDiagnostics();

// Around fork(): the child forgets the parent's log without touching it.
void lockDiagnosticsForFork();
void unlockDiagnosticsAfterFork(bool inChild);

}  // namespace detail
}  // namespace vexol
