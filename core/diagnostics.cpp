#include "core/diagnostics.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/logger/logger.h"
#include "model/session_models.h"

namespace vexol {
namespace {

// Diagnostics written before the init record: few (a refused subscription,
// a file that could not be created), so a small cap; same-kind ones merge.
constexpr size_t kHeldLimit = 64;

struct DiagnosticSink {
    std::mutex mutex;
    std::shared_ptr<Logger> logger;
    std::string app;
    std::string sessionId;
    bool holding = false;
    std::vector<DiagnosticEvent> held;
    uint64_t heldOverflow = 0;  // diagnostics the held list had no room for
};

// Never destroyed: a thread may report a loss during static destruction.
DiagnosticSink& sink() {
    static DiagnosticSink* const instance = new DiagnosticSink;
    return *instance;
}

DiagnosticEvent makeEvent(const DiagnosticSink& s, std::string_view kind, uint64_t count,
                          std::string_view detail) {
    DiagnosticEvent e;
    e.pid = detail::GetPid();
    e.app = s.app;
    e.session_id = s.sessionId;
    e.ts_ns = detail::GetTimestampNs();
    e.kind = kind;
    e.count = count;
    e.detail = detail;
    return e;
}

void holdLocked(DiagnosticSink& s, DiagnosticEvent e) {
    for (DiagnosticEvent& h : s.held) {
        if (h.kind == e.kind && h.detail == e.detail) {
            h.count += e.count;
            return;
        }
    }
    if (s.held.size() < kHeldLimit)
        s.held.push_back(std::move(e));
    else
        ++s.heldOverflow;
}

}  // namespace

void writeDiagnostic(std::string_view kind, uint64_t count, std::string_view detail) {
    try {
        DiagnosticSink& s = sink();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.logger) return;
        DiagnosticEvent e = makeEvent(s, kind, count, detail);
        if (s.holding) {
            holdLocked(s, std::move(e));
            return;
        }
        // Written under the sink's lock, so closeDiagnostics() can wait for
        // it before the log is closed.
        s.logger->write(model::DiagnosticModel(e));
    } catch (...) {
        // Out of memory while reporting a loss: this report is lost too.
    }
}

namespace detail {

void openDiagnostics(std::shared_ptr<Logger> logger, std::string app, std::string sessionId) {
    DiagnosticSink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logger = std::move(logger);
    s.app = std::move(app);
    s.sessionId = std::move(sessionId);
    s.holding = true;
    s.held.clear();
    s.heldOverflow = 0;
}

void releaseHeldDiagnostics() {
    try {
        DiagnosticSink& s = sink();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.holding = false;
        if (!s.logger) return;
        // Each keeps the time it was raised at.
        for (const DiagnosticEvent& e : s.held) s.logger->write(model::DiagnosticModel(e));
        s.held.clear();
        if (s.heldOverflow != 0) {
            const DiagnosticEvent e = makeEvent(
                s, "diagnostics_dropped", s.heldOverflow,
                "diagnostics raised while the session opened that had no room to be held");
            s.heldOverflow = 0;
            s.logger->write(model::DiagnosticModel(e));
        }
    } catch (...) {
    }
}

void closeDiagnostics() {
    DiagnosticSink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logger.reset();
    s.holding = false;
    s.held.clear();
    s.heldOverflow = 0;
}

void lockDiagnosticsForFork() { sink().mutex.lock(); }

void unlockDiagnosticsAfterFork(bool inChild) {
    DiagnosticSink& s = sink();
    if (inChild) {
        // The parent's log: releasing the last reference here would close
        // it, writing the parent's gathered lines from the child. Leaked.
        if (s.logger) (void)new std::shared_ptr<Logger>(std::move(s.logger));
        s.logger.reset();
        s.held.clear();
        s.holding = false;
    }
    s.mutex.unlock();
}

}  // namespace detail
}  // namespace vexol
