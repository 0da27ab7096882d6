// The NVTX injection entry: NVTX loads this library from
// NVTX_INJECTION64_PATH at a program's first NVTX call and hands every NVTX
// instance (one per library that includes the NVTX headers) to
// InitializeInjectionNvtx2, which fills the instance's function table.
//
// Push/pop ranges become scopes on the calling thread's scope stack, exactly
// like ScopedMonitor scopes (they are ScopedMonitor scopes, kept open between
// the two calls), so they nest with them and label the kernels, copies and
// memsets launched inside. The tag is the domain's name, empty for the
// default domain. Start/end ranges may end on another thread: they are
// written as a scope_begin/scope_end pair outside any thread's stack. Marks,
// naming and resource calls are accepted and ignored. Without a session the
// ranges record nothing.

#define NVTX_NO_IMPL
#include <nvtx3/nvToolsExt.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "session/scope_api.h"
#include "vexol/vexol.h"
#include "inject/early_ranges.h"
#include "inject/nvtx_injection.h"

// Handles NVTX gives back to the program are pointers to these.
struct nvtxDomainRegistration_st {
    std::string name;
};
struct nvtxStringRegistration_st {
    std::string text;
};

namespace vexol::inject {
namespace {

// ---- names -------------------------------------------------------------

std::string utf8FromWide(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        auto c = static_cast<uint32_t>(*text);
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
        appendUtf8(out, c);
    }
    return out;
}

std::string fromAscii(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Domains and registered strings live as long as the process: the program
// may use a handle after destroying it, and ranges may still carry it.
std::mutex g_registryMutex;
std::map<std::string, std::unique_ptr<nvtxDomainRegistration_st>> g_domains;
std::deque<nvtxStringRegistration_st> g_strings;

nvtxDomainHandle_t domainNamed(std::string name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto& slot = g_domains[name];
    if (!slot) slot = std::make_unique<nvtxDomainRegistration_st>(nvtxDomainRegistration_st{std::move(name)});
    return slot.get();
}

nvtxStringHandle_t registerString(std::string text) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_strings.push_back(nvtxStringRegistration_st{std::move(text)});
    return &g_strings.back();
}

std::string tagOf(nvtxDomainHandle_t domain) { return domain != nullptr ? domain->name : std::string(); }

std::string messageOf(const nvtxEventAttributes_t* attributes) {
    constexpr size_t kMessageEnd = offsetof(nvtxEventAttributes_t, message) + sizeof(nvtxMessageValue_t);
    if (attributes == nullptr || attributes->size < kMessageEnd) return {};
    switch (attributes->messageType) {
        case NVTX_MESSAGE_TYPE_ASCII: return fromAscii(attributes->message.ascii);
        case NVTX_MESSAGE_TYPE_UNICODE: return utf8FromWide(attributes->message.unicode);
        case NVTX_MESSAGE_TYPE_REGISTERED:
            return attributes->message.registered != nullptr ? attributes->message.registered->text : std::string();
        default: return {};
    }
}

// ---- push/pop: scopes on the calling thread ------------------------------

struct OpenRange {
    nvtxDomainHandle_t domain;
    std::string name;
    int64_t start_ns;
    // The scope, once entered in a session; empty while the range was opened
    // with no session to record it.
    std::unique_ptr<ScopedMonitor> scope;
};

// This thread's open push/pop ranges, innermost last. A thread that ends
// with ranges open ends them with it.
thread_local std::vector<OpenRange> t_openRanges;

// Push ranges opened with no session that have neither ended nor been
// entered into a session since, on any thread (a thread that ended with
// some open leaves them counted: they never ended).
std::atomic<uint64_t> g_rangesNotEntered{0};

// Push/pop ranges of one domain open on this thread.
int openRangesOf(nvtxDomainHandle_t domain) {
    int n = 0;
    for (const OpenRange& r : t_openRanges) n += r.domain == domain ? 1 : 0;
    return n;
}

// A session is fully open: scopes begun now are recorded.
bool sessionOpen() { return static_cast<bool>(SessionHold()); }

// Ranges opened before the session (typically around the program's first
// CUDA call, which is when an injected session opens) are entered, outermost
// first, once there is a session: their scope_begin carries that moment, and
// what the thread launches from then on is inside them. Nothing is entered
// over a scope opened since, which would put it out of order.
void enterRangesOpenedBeforeTheSession() {
    if (t_openRanges.empty() || t_openRanges.back().scope || !sessionOpen()) return;
    const size_t outermostNotEntered = [] {
        size_t i = t_openRanges.size();
        while (i > 0 && !t_openRanges[i - 1].scope) --i;
        return i;
    }();
    const auto& stack = getThreadScopeStack();
    const bool onTop = outermostNotEntered == 0 ? stack.empty()
                                                : !stack.empty() && stack.back() == t_openRanges[outermostNotEntered - 1].name;
    if (!onTop) return;
    for (size_t i = outermostNotEntered; i < t_openRanges.size(); ++i) {
        t_openRanges[i].scope = std::make_unique<ScopedMonitor>(t_openRanges[i].name, tagOf(t_openRanges[i].domain));
        g_rangesNotEntered.fetch_sub(1, std::memory_order_relaxed);
    }
}

int pushRange(nvtxDomainHandle_t domain, std::string name) {
    try {
        enterRangesOpenedBeforeTheSession();
        OpenRange range{domain, std::move(name), detail::GetTimestampNs(), nullptr};
        if (sessionOpen()) range.scope = std::make_unique<ScopedMonitor>(range.name, tagOf(domain));
        // The level is scoped to the domain: ranges of other domains open on
        // this thread do not count.
        const int level = openRangesOf(domain);
        const bool entered = static_cast<bool>(range.scope);
        t_openRanges.push_back(std::move(range));
        if (!entered) g_rangesNotEntered.fetch_add(1, std::memory_order_relaxed);
        return level;
    } catch (...) {
        return -1;
    }
}

// A range that ends with no session to record it, before the program's
// session has opened, is kept for that session with the path it would have
// had: the ranges open around it on this thread, outermost first.
void keepIfBeforeTheSession(const std::vector<OpenRange>& open, size_t at) {
    try {
        if (!keepsEarlyRanges()) return;
        EarlyRange range;
        range.name = open[at].name;
        range.tag = tagOf(open[at].domain);
        for (size_t i = 0; i < at; ++i) range.path += open[i].name + "|";
        range.path += range.name;
        range.depth = static_cast<int32_t>(at);
        range.pid = detail::GetPid();
        range.start_ns = open[at].start_ns;
        range.end_ns = detail::GetTimestampNs();
        keepEarlyRange(std::move(range));
    } catch (...) {
    }
}

int popRange(nvtxDomainHandle_t domain) {
    try {
        enterRangesOpenedBeforeTheSession();
    } catch (...) {
    }
    // The innermost range of that domain; ranges of other domains opened
    // inside it stay open (NVTX keeps one stack per domain).
    for (auto it = t_openRanges.rbegin(); it != t_openRanges.rend(); ++it) {
        if (it->domain != domain) continue;
        if (!it->scope) {
            g_rangesNotEntered.fetch_sub(1, std::memory_order_relaxed);
            keepIfBeforeTheSession(t_openRanges, static_cast<size_t>(t_openRanges.rend() - it) - 1);
        }
        std::unique_ptr<ScopedMonitor> scope = std::move(it->scope);
        t_openRanges.erase(std::next(it).base());
        // scope_end; the scope leaves the thread's scope stack wherever it
        // sits in it, so the other domain's ranges above it stay in the path.
        scope.reset();
        return openRangesOf(domain);  // the level of the range just ended
    }
    return -1;
}

// ---- start/end: scopes of no thread -------------------------------------

struct StartedRange {
    std::string name;
    std::string tag;
    int32_t pid = 0;
    int64_t start_ns = 0;
    bool begun = false;  // its scope_begin is written
};

std::mutex g_startedMutex;
std::unordered_map<nvtxRangeId_t, StartedRange> g_started;
std::atomic<nvtxRangeId_t> g_nextRangeId{1};

// ---- fork ------------------------------------------------------------------

// A lock another thread holds at fork() would stay held in the child for
// good: the forking thread takes both (never held together otherwise, so
// in any order) and releases them on both sides.
void lockRegistriesForFork() {
    g_registryMutex.lock();
    g_startedMutex.lock();
}

void unlockRegistriesInParent() {
    g_startedMutex.unlock();
    g_registryMutex.unlock();
}

// Ranges started before the fork may end in the child, but their begin went
// to the parent's session: the child's session gets a pair of its own.
void unlockRegistriesInChild() {
    for (auto& [id, range] : g_started) range.begun = false;
    unlockRegistriesInParent();
}

[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(lockRegistriesForFork, unlockRegistriesInParent, unlockRegistriesInChild);

nvtxRangeId_t startRange(nvtxDomainHandle_t domain, std::string name) {
    try {
        StartedRange range{std::move(name), tagOf(domain), detail::GetPid(), detail::GetTimestampNs(), false};
        range.begun = writeDetachedScopeBegin(range.name, range.tag, range.pid, range.start_ns);
        const nvtxRangeId_t id = g_nextRangeId.fetch_add(1);
        std::lock_guard<std::mutex> lock(g_startedMutex);
        g_started.emplace(id, std::move(range));
        return id;
    } catch (...) {
        return 0;
    }
}

void endRange(nvtxRangeId_t id) {
    try {
        StartedRange range;
        {
            std::lock_guard<std::mutex> lock(g_startedMutex);
            auto it = g_started.find(id);
            if (it == g_started.end()) return;
            range = std::move(it->second);
            g_started.erase(it);
        }
        // A range started before the session opened still gets its pair.
        if (!range.begun && !writeDetachedScopeBegin(range.name, range.tag, range.pid, range.start_ns)) {
            if (keepsEarlyRanges()) {
                keepEarlyRange(EarlyRange{range.name, range.tag, range.name, 0, range.pid, range.start_ns,
                                          detail::GetTimestampNs()});
            }
            return;
        }
        writeDetachedScopeEnd(range.name, range.tag, range.pid, detail::GetTimestampNs());
    } catch (...) {
    }
}

// ---- the NVTX entry points -----------------------------------------------

int NVTX_API rangePushA(const char* message) { return pushRange(nullptr, fromAscii(message)); }
int NVTX_API rangePushW(const wchar_t* message) { return pushRange(nullptr, utf8FromWide(message)); }
int NVTX_API rangePushEx(const nvtxEventAttributes_t* attributes) {
    return pushRange(nullptr, messageOf(attributes));
}
int NVTX_API rangePop(void) { return popRange(nullptr); }

nvtxRangeId_t NVTX_API rangeStartA(const char* message) { return startRange(nullptr, fromAscii(message)); }
nvtxRangeId_t NVTX_API rangeStartW(const wchar_t* message) { return startRange(nullptr, utf8FromWide(message)); }
nvtxRangeId_t NVTX_API rangeStartEx(const nvtxEventAttributes_t* attributes) {
    return startRange(nullptr, messageOf(attributes));
}
void NVTX_API rangeEnd(nvtxRangeId_t id) { endRange(id); }

int NVTX_API domainRangePushEx(nvtxDomainHandle_t domain, const nvtxEventAttributes_t* attributes) {
    return pushRange(domain, messageOf(attributes));
}
int NVTX_API domainRangePop(nvtxDomainHandle_t domain) { return popRange(domain); }
nvtxRangeId_t NVTX_API domainRangeStartEx(nvtxDomainHandle_t domain, const nvtxEventAttributes_t* attributes) {
    return startRange(domain, messageOf(attributes));
}
void NVTX_API domainRangeEnd(nvtxDomainHandle_t, nvtxRangeId_t id) { endRange(id); }

nvtxDomainHandle_t NVTX_API domainCreateA(const char* name) {
    try {
        return domainNamed(fromAscii(name));
    } catch (...) {
        return nullptr;
    }
}
nvtxDomainHandle_t NVTX_API domainCreateW(const wchar_t* name) {
    try {
        return domainNamed(utf8FromWide(name));
    } catch (...) {
        return nullptr;
    }
}
void NVTX_API domainDestroy(nvtxDomainHandle_t) {}

nvtxStringHandle_t NVTX_API domainRegisterStringA(nvtxDomainHandle_t, const char* text) {
    try {
        return registerString(fromAscii(text));
    } catch (...) {
        return nullptr;
    }
}
nvtxStringHandle_t NVTX_API domainRegisterStringW(nvtxDomainHandle_t, const wchar_t* text) {
    try {
        return registerString(utf8FromWide(text));
    } catch (...) {
        return nullptr;
    }
}

struct Slot {
    unsigned int id;
    NvtxFunctionPointer function;
};

template <typename F>
NvtxFunctionPointer fp(F function) {
    return reinterpret_cast<NvtxFunctionPointer>(function);
}

// Fills the slots of one module's table; false when NVTX has no such table.
bool fillTable(const NvtxExportTableCallbacks* callbacks, NvtxCallbackModule module,
               std::initializer_list<Slot> slots) {
    NvtxFunctionTable table = nullptr;
    unsigned int size = 0;
    if (callbacks->GetModuleFunctionTable(module, &table, &size) == 0 || table == nullptr) return false;
    for (const Slot& slot : slots) {
        // size is the highest valid id; a slot pointer may be null in an
        // older NVTX that lacks the call.
        if (slot.id <= size && table[slot.id] != nullptr) *table[slot.id] = slot.function;
    }
    return true;
}

int initializeNvtx(NvtxGetExportTableFunc_t getExportTable) {
    if (getExportTable == nullptr) return 0;
    auto* callbacks = static_cast<const NvtxExportTableCallbacks*>(getExportTable(NVTX_ETID_CALLBACKS));
    if (callbacks == nullptr || callbacks->struct_size < sizeof(NvtxExportTableCallbacks) ||
        callbacks->GetModuleFunctionTable == nullptr) {
        return 0;
    }
    if (auto* version = static_cast<const NvtxExportTableVersionInfo*>(getExportTable(NVTX_ETID_VERSIONINFO))) {
        if (version->struct_size >= sizeof(NvtxExportTableVersionInfo) && version->SetInjectionNvtxVersion != nullptr)
            version->SetInjectionNvtxVersion(NVTX_VERSION);
    }
    const bool core = fillTable(callbacks, NVTX_CB_MODULE_CORE,
                                {{NVTX_CBID_CORE_RangeStartEx, fp(rangeStartEx)},
                                 {NVTX_CBID_CORE_RangeStartA, fp(rangeStartA)},
                                 {NVTX_CBID_CORE_RangeStartW, fp(rangeStartW)},
                                 {NVTX_CBID_CORE_RangeEnd, fp(rangeEnd)},
                                 {NVTX_CBID_CORE_RangePushEx, fp(rangePushEx)},
                                 {NVTX_CBID_CORE_RangePushA, fp(rangePushA)},
                                 {NVTX_CBID_CORE_RangePushW, fp(rangePushW)},
                                 {NVTX_CBID_CORE_RangePop, fp(rangePop)}});
    const bool core2 = fillTable(callbacks, NVTX_CB_MODULE_CORE2,
                                 {{NVTX_CBID_CORE2_DomainRangeStartEx, fp(domainRangeStartEx)},
                                  {NVTX_CBID_CORE2_DomainRangeEnd, fp(domainRangeEnd)},
                                  {NVTX_CBID_CORE2_DomainRangePushEx, fp(domainRangePushEx)},
                                  {NVTX_CBID_CORE2_DomainRangePop, fp(domainRangePop)},
                                  {NVTX_CBID_CORE2_DomainRegisterStringA, fp(domainRegisterStringA)},
                                  {NVTX_CBID_CORE2_DomainRegisterStringW, fp(domainRegisterStringW)},
                                  {NVTX_CBID_CORE2_DomainCreateA, fp(domainCreateA)},
                                  {NVTX_CBID_CORE2_DomainCreateW, fp(domainCreateW)},
                                  {NVTX_CBID_CORE2_DomainDestroy, fp(domainDestroy)}});
    return core || core2 ? 1 : 0;
}

}  // namespace

void writeNvtxRangesIntoExitSession() {
    try {
        // Only the counter: this late, the exiting thread's own ranges are
        // already destroyed with its thread-local storage.
        const uint64_t neverEnded = g_rangesNotEntered.load(std::memory_order_relaxed);
        writeEarlyRanges();
        if (neverEnded != 0) {
            writeDiagnostic("nvtx_ranges_not_ended", neverEnded,
                            "NVTX push ranges the program opened and had not ended when it exited");
        }
    } catch (...) {
    }
}

void enterNvtxRangesOfThisThread() {
    try {
        writeEarlyRanges();
        enterRangesOpenedBeforeTheSession();
    } catch (...) {
    }
}

}  // namespace vexol::inject

extern "C" __attribute__((visibility("default"))) int InitializeInjectionNvtx2(NvtxGetExportTableFunc_t getExportTable) {
    try {
        return vexol::inject::initializeNvtx(getExportTable);
    } catch (...) {
        return 0;
    }
}
