#include "core/call_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#if VEXOL_HAVE_LIBUNWIND
// Local unwinding only: the library never unwinds another process, and this
// selects libunwind's fast in-process entry points.
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/elf_symbols.h"
#include "core/python_frame_placement.h"
#include "core/python_frames.h"
#include "core/stack_registry.h"

namespace vexol {

namespace {

constexpr int kMaxFrames = 64;

#if VEXOL_HAVE_LIBUNWIND
// libunwind remembers the unwind rules of every return address it has seen;
// per-thread caches keep launching threads from sharing (and locking) one.
void prepareCaptureOnce() {
    static const bool set = [] {
        unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
        return true;
    }();
    (void)set;
}

// Raw return addresses of the calling thread, innermost first; frame 0 is the
// function this is inlined into. libunwind's backtrace follows cached unwind
// rules and is an order of magnitude cheaper than glibc's backtrace, which
// walks the DWARF tables afresh on every call; glibc's is the fallback when
// libunwind finds nothing.
__attribute__((always_inline)) inline int captureAddresses(void** addrs, int max) {
#if defined(__SANITIZE_THREAD__)
    // libunwind's fast trace frees its per-thread cache from a thread-exit
    // key destructor that takes a mutex after ThreadSanitizer has retired
    // the thread, which crashes instrumented builds, and glibc's backtrace is
    // intercepted there (one frame more). They step frame by frame instead.
    // libunwind sets up its process-wide state on first use, unseen by
    // ThreadSanitizer; one first use behind a guarded static orders every
    // later one after it.
    static const bool initialised = [] {
        unw_context_t c;
        unw_cursor_t first;
        return unw_getcontext(&c) == 0 && unw_init_local(&first, &c) == 0;
    }();
    (void)initialised;
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
    int n = 0;
    do {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0) break;
        addrs[n++] = reinterpret_cast<void*>(ip);
    } while (n < max && unw_step(&cursor) > 0);
    return n;
#else
    prepareCaptureOnce();
    int n = unw_backtrace(addrs, max);
    if (n <= 0) n = backtrace(addrs, max);
    return n;
#endif
}
#else
// A build without libunwind: glibc's backtrace, which reads the unwind
// tables afresh on every call (the same frames, at a higher cost). Its first
// call loads libgcc_s, once, before any capture that matters.
void prepareCaptureOnce() {
    static const bool loaded = [] {
        void* frame[1];
        return backtrace(frame, 1) >= 0;
    }();
    (void)loaded;
}

__attribute__((always_inline)) inline int captureAddresses(void** addrs, int max) {
    prepareCaptureOnce();
    return backtrace(addrs, max);
}
#endif

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The capture itself and the C library's process and thread start-up, by
// their exact names: an application function may well be called
// "training_start" or be a compiler's "[clone .isra.0]" copy.
bool isCaptureMachinery(std::string_view name) {
    static constexpr std::string_view kStartUp[] = {
        "_start", "__libc_start_main", "__libc_start_call_main", "start_thread",
        "clone", "clone3", "__clone", "__clone3", "__clone_internal"};
    for (std::string_view s : kStartUp) {
        if (name == s) return true;
    }
    return startsWith(name, "vexol::core::GetCallStack");
}

// The object (executable or shared library) this code is in.
const void* ownObjectBase() {
    static const void* base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&ownObjectBase), &info) != 0 ? info.dli_fbase : nullptr;
    }();
    return base;
}

const void* mainExecutableBase() {
    static const void* base = [] {
        void* self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
        Dl_info info{};
        void* sym = self != nullptr ? dlsym(self, "main") : nullptr;
        const void* b = sym != nullptr && dladdr(sym, &info) != 0 ? info.dli_fbase : nullptr;
        if (self != nullptr) dlclose(self);
        return b;
    }();
    return base;
}

// Whether a return address lies in CUDA's machinery or ours, told by the
// object it belongs to.
bool inMachinery(const void* addr) {
    Dl_info info{};
    if (dladdr(addr, &info) == 0) return false;
    // The library with this code, unless it is linked into the executable.
    if (info.dli_fbase == ownObjectBase() && ownObjectBase() != mainExecutableBase()) return true;
    return info.dli_fname != nullptr && IsCudaMachineryObject(info.dli_fname);
}

// A C++ symbol's readable name; any other symbol as it is. The compiler's
// specialised copies ("f(int) [clone .constprop.0]") are named as the
// function they were made from.
std::string demangled(std::string symbol) {
    if (symbol.empty()) return symbol;
    int status = 0;
    char* name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status == 0 && name != nullptr) {
        symbol = name;
        const size_t clone = symbol.find(" [clone ");
        if (clone != std::string::npos) symbol.resize(clone);
    }
    std::free(name);
    return symbol;
}

// Index of the outermost frame the application's part ends above: frames
// from there inwards (the CUDA runtime, driver, CUPTI, the simulated stack,
// our callback) are cut. -1 when the stack never enters them.
int machineryCut(void* const* addrs, int n, int skip) {
    for (int i = n - 1; i >= skip && i >= 0; --i) {
        if (inMachinery(addrs[i])) return i;
    }
    return skip - 1;
}

// The name of each frame addrs[skip .. n-1] (index i for addrs[i]); empty
// for a frame that names nothing worth printing. Empty when nothing could be
// symbolised.
std::vector<std::string> frameNames(void* const* addrs, int n, int skip) {
    std::vector<std::string> names;
    if (n <= 0) return names;
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(addrs, n), &std::free);
    if (!symbols) return names;
    names.resize(static_cast<size_t>(n));
    for (int i = n - 1; i >= skip && i >= 0; --i) {
        std::string name = FrameNameFromSymbolLine(symbols.get()[i]);
        if (name.empty()) {
            // Not exported: the object's own symbol table may still name it.
            // A return address may already lie past its caller's last
            // instruction (a call that never returns), so callers are
            // looked up one byte earlier.
            const char* pc = static_cast<const char*>(addrs[i]) - (i > 0 ? 1 : 0);
            name = demangled(ElfFunctionName(pc));
        }
        // Frames without any symbol (the C library's start-up code in a
        // stripped libc) carry no name worth printing.
        if (name.empty() || isCaptureMachinery(name)) continue;
        names[static_cast<size_t>(i)] = std::move(name);
    }
    return names;
}

// Raw stack text of addrs[skip .. n-1], outermost first.
std::string symbolize(void* const* addrs, int n, int skip) {
    const std::vector<std::string> names = frameNames(addrs, n, skip);
    if (names.empty()) return "unknown";
    std::string result;
    bool first = true;
    for (int i = n - 1; i >= skip && i >= 0; --i) {
        const std::string& name = names[static_cast<size_t>(i)];
        if (name.empty()) continue;
        if (!first) result += '|';
        result += name;
        first = false;
    }
    return result;
}

// A captured stack as a look-up key: the whole address vector is compared,
// not only its hash. Views let a look-up run without copying the addresses.
// The thread's Python frames are part of the key: one native stack (the
// interpreter's loop calling into C) serves every Python line.
struct AddressView {
    int skip = 0;
    void* const* addrs = nullptr;
    size_t count = 0;
    const PythonFrameRef* py = nullptr;
    size_t pyCount = 0;
};

struct AddressKey {
    int skip = 0;
    std::vector<void*> addrs;
    std::vector<PythonFrameRef> py;
    AddressView view() const { return {skip, addrs.data(), addrs.size(), py.data(), py.size()}; }
};

uint64_t hashAddresses(const AddressView& v) {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(v.skip);
    for (size_t i = 0; i < v.count; ++i) {
        h ^= reinterpret_cast<uintptr_t>(v.addrs[i]);
        h *= 1099511628211ull;
    }
    for (size_t i = 0; i < v.pyCount; ++i) {
        h ^= reinterpret_cast<uintptr_t>(v.py[i].code) ^ (static_cast<uint64_t>(v.py[i].lasti) << 48);
        h *= 1099511628211ull;
    }
    return h;
}

bool sameAddresses(const AddressView& a, const AddressView& b) {
    return a.skip == b.skip && a.count == b.count && a.pyCount == b.pyCount &&
           std::equal(a.addrs, a.addrs + a.count, b.addrs) && std::equal(a.py, a.py + a.pyCount, b.py);
}

struct AddressKeyHash {
    using is_transparent = void;
    size_t operator()(const AddressKey& k) const { return hashAddresses(k.view()); }
    size_t operator()(const AddressView& v) const { return hashAddresses(v); }
};

struct AddressKeyEq {
    using is_transparent = void;
    bool operator()(const AddressKey& a, const AddressKey& b) const {
        return sameAddresses(a.view(), b.view());
    }
    bool operator()(const AddressView& a, const AddressKey& b) const {
        return sameAddresses(a, b.view());
    }
    bool operator()(const AddressKey& a, const AddressView& b) const {
        return sameAddresses(a.view(), b);
    }
};

// The application's native frames of a stack, named, with the number of the
// interpreter's loop frames inside the CUDA call below them.
struct NativePart {
    std::vector<NativeFrameInfo> frames;  // outermost first
    size_t loopsBelow = 0;
};

struct StackCache {
    std::shared_mutex mutex;
    std::unordered_map<AddressKey, uint64_t, AddressKeyHash, AddressKeyEq> ids;
    // By native addresses alone: a new Python line over a known native stack
    // (every line of a program calling one torch operator) names only its
    // Python frames. Guarded by the exclusive lock.
    std::unordered_map<AddressKey, NativePart, AddressKeyHash, AddressKeyEq> natives;
    std::atomic<uint64_t> misses{0};
};

StackCache& stackCache() {
    static StackCache* cache = new StackCache();  // used by threads outliving static destruction
    return *cache;
}

const NativePart& nativePartLocked(StackCache& cache, void* const* addrs, int n, int from) {
    const AddressView view{from, addrs, static_cast<size_t>(n > 0 ? n : 0)};
    auto it = cache.natives.find(view);
    if (it != cache.natives.end()) return it->second;
    NativePart part;
    for (int i = 0; i < from && i < n; ++i) part.loopsBelow += IsPythonEvalFrame(addrs[i]) ? 1 : 0;
    const std::vector<std::string> names = from < n ? frameNames(addrs, n, from) : std::vector<std::string>();
    for (int i = n - 1; i >= from && !names.empty(); --i) {
        part.frames.push_back({names[static_cast<size_t>(i)], InPythonInterpreter(addrs[i]),
                               IsPythonEvalFrame(addrs[i])});
    }
    AddressKey key{from, std::vector<void*>(addrs, addrs + view.count), {}};
    return cache.natives.emplace(std::move(key), std::move(part)).first->second;
}

// The clean text of a stack with the thread's Python frames py[0 .. m-1]
// (innermost first) in place: addrs[from .. n-1] are the application's
// frames, addrs[0 .. from-1] the CUDA call's. Runs on the capturing thread,
// whose Python frames (and so their code objects) are still alive.
std::string cleanTextWithPythonLocked(StackCache& cache, void* const* addrs, int n, int from,
                                      const PythonFrameRef* py, int m) {
    std::vector<std::vector<std::string>> runs(1);
    for (int k = 0; k < m; ++k) {
        if (py[k].code == nullptr) {
            runs.emplace_back();
        } else {
            runs.back().push_back(PythonFrameText(py[k]));
        }
    }
    const NativePart& native = nativePartLocked(cache, addrs, n, from);
    return CleanStackFrames(PlacePythonFrames(native.frames, runs, native.loopsBelow));
}

}  // namespace

bool IsCudaMachineryObject(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The runtime, the driver, CUPTI and NVIDIA's other user-space libraries,
    // their simulated stand-ins (same names), the simulated device and
    // vexol's own libraries.
    static constexpr std::string_view kPrefixes[] = {"libcudart.", "libcuda.", "libcupti.",
                                                     "libnvidia-", "libnvperf", "libvexol"};
    for (std::string_view prefix : kPrefixes) {
        if (startsWith(file, prefix)) return true;
    }
    return false;
}

std::string FrameNameFromSymbolLine(const char* line) {
    if (line == nullptr) return {};
    std::string_view text(line);
    const size_t open = text.find('(');
    // The "+" is searched after the "(": module paths such as libstdc++ carry
    // their own "+" characters.
    const size_t plus = open == std::string_view::npos ? std::string_view::npos
                                                       : text.find('+', open + 1);
    if (open == std::string_view::npos || plus == std::string_view::npos) return std::string(text);
    return demangled(std::string(text.substr(open + 1, plus - open - 1)));
}

namespace core {

__attribute__((noinline)) std::string GetCallStack(int skip) {
    void* addrs[kMaxFrames];
    const int n = captureAddresses(addrs, kMaxFrames);
    return symbolize(addrs, n, skip);
}

}  // namespace core

std::string CleanStackFrames(const std::vector<StackFrameText>& frames) {
    std::string out;
    bool any = false;
    for (const StackFrameText& frame : frames) {
        std::string_view token = frame.text;
        if (frame.python) {
            if (any) out += '|';
            out.append(token);
            any = true;
            continue;
        }
        // Frames of CUDA's libraries (and of the simulated stack and ours) are
        // cut by the library they belong to before the text is built; these
        // names catch what is left of the launch machinery (nvcc's stubs).
        if (startsWith(token, "__device_stub") || contains(token, "__cudaLaunch") ||
            contains(token, "_cudaGetProc") || contains(token, "cupti") ||
            contains(token, "driver")) {
            break;
        }
        const bool startup = token == "mainCRTStartup" || token == "__scrt_common_main" ||
                             token == "__scrt_common_main_seh" || token == "invoke_main";
        const bool wrapper = startsWith(token, "std::_Func") || startsWith(token, "std::invoke") ||
                             startsWith(token, "std::_") || startsWith(token, "vexol::monitor");
        if (!startup && !wrapper) {
            if (any) out += '|';
            // "<lambda" is how some toolchains name closures; the Itanium
            // demangler used here writes "{lambda(...)#N}".
            if (contains(token, "<lambda") || contains(token, "{lambda")) {
                out += "lambda";
            } else {
                out.append(token);
            }
            any = true;
        }
    }
    return out.empty() ? std::string("global") : out;
}

std::string CleanCallStack(const std::string& raw) {
    std::vector<StackFrameText> frames;
    std::string_view rest(raw);
    for (;;) {
        const size_t bar = rest.find('|');
        frames.push_back({std::string(rest.substr(0, bar)), false});
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return CleanStackFrames(frames);
}

namespace {

// The calling thread's last stack and its id: a loop launching from one call
// site finds it here without touching the process-wide cache (whose reader
// lock every launching thread would otherwise write). Trivially
// destructible, so still usable from a thread's exit handlers.
struct LastStack {
    int skip = 0;
    size_t count = 0;
    size_t pyCount = 0;
    void* addrs[kMaxFrames];
    PythonFrameRef py[kMaxPythonFrames];
    uint64_t id = 0;
    AddressView view() const { return {skip, addrs, count, py, pyCount}; }
};
thread_local LastStack t_lastStack;

uint64_t rememberLast(LastStack& last, const AddressView& view, uint64_t id) {
    last.skip = view.skip;
    last.count = view.count;
    last.pyCount = view.pyCount;
    std::copy(view.addrs, view.addrs + view.count, last.addrs);
    std::copy(view.py, view.py + view.pyCount, last.py);
    last.id = id;
    return id;
}

}  // namespace

__attribute__((noinline)) uint64_t CaptureCleanStackId(int skip) {
    void* addrs[kMaxFrames];
    const int n = captureAddresses(addrs, kMaxFrames);
    PythonFrameRef py[kMaxPythonFrames];
    const int m = ReadPythonFrames(py, kMaxPythonFrames);
    const AddressView view{skip, addrs, static_cast<size_t>(n > 0 ? n : 0), py, static_cast<size_t>(m)};

    LastStack& last = t_lastStack;
    if (last.id != 0 && sameAddresses(view, last.view())) return last.id;
    StackCache& cache = stackCache();
    {
        std::shared_lock<std::shared_mutex> lock(cache.mutex);
        auto it = cache.ids.find(view);
        if (it != cache.ids.end()) return rememberLast(last, view, it->second);
    }
    // First sight of this stack: symbolise it once, under the exclusive lock,
    // so a stack seen by two threads at the same moment is still done once.
    std::unique_lock<std::shared_mutex> lock(cache.mutex);
    auto it = cache.ids.find(view);
    if (it != cache.ids.end()) return it->second;
    // The application's part ends where CUDA's machinery begins: frames from
    // the first one in a CUDA (or simulated, or our own) library inwards never
    // reach the text.
    const int from = std::max(skip, machineryCut(addrs, n, skip) + 1);
    std::string text;
    if (m > 0) {
        // Named now, on the launching thread: its frames keep their code
        // objects alive only until it returns to Python, and another thread
        // may not touch a code object's reference count without the GIL.
        text = cleanTextWithPythonLocked(cache, addrs, n, from, py, m);
    } else {
        text = CleanCallStack(from < n || n <= 0 ? symbolize(addrs, n, from) : std::string());
    }
    const uint64_t id = StackRegistry::instance().registerStack(text);
    cache.misses.fetch_add(1, std::memory_order_relaxed);
    cache.ids.emplace(AddressKey{skip, std::vector<void*>(addrs, addrs + view.count),
                                 std::vector<PythonFrameRef>(py, py + m)},
                      id);
    return rememberLast(last, view, id);
}

uint64_t CleanStackCacheMisses() {
    return stackCache().misses.load(std::memory_order_relaxed);
}

void LockStackCacheForFork() {
    // The capture path's one-time set-ups are finished here first: one that
    // another thread is in the middle of at the fork could never finish in
    // the child, and its first capture would wait for it for ever.
    prepareCaptureOnce();
    (void)ownObjectBase();
    (void)mainExecutableBase();
    (void)PythonFramesAvailable();
    stackCache().mutex.lock();
}

void UnlockStackCacheAfterFork(bool inChild) {
    StackCache& cache = stackCache();
    if (!inChild) {
        cache.mutex.unlock();
        return;
    }
    // A reader-writer lock remembers its writer's thread id, which the
    // child's only thread does not share, so an unlock there would be taken
    // for a reader's and leave the lock broken. The child is single-threaded
    // here: a fresh lock is the unlocked one.
    ::new (static_cast<void*>(&cache.mutex)) std::shared_mutex();
}

}  // namespace vexol
