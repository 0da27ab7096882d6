// Interprocess memory and event handles (cudaIpcGetMemHandle /
// cudaIpcOpenMemHandle / cudaIpcCloseMemHandle, cudaIpcGetEventHandle /
// cudaIpcOpenEventHandle). Exporting an allocation moves its bytes into a
// memfd mapped over the allocation's own pages (device_bytes.h gives each
// allocation pages of its own), so the exporting process keeps its address
// and the memory becomes shareable. The handle names the exporter's process,
// the file's descriptor there and its inode; an importer opens it through
// /proc/PID/fd/N, checks the inode and maps it: both processes then see one
// set of bytes. Whether a handle opens in the process that exported it no
// header states: it is refused (cudaErrorDeviceUninitialized, the runtime's
// "invalid context") unless VEXOL_SIM_IPC_SAME_PROCESS=allow.
//
// Event handles: an event made with cudaEventInterprocess (and, as the
// device requires, cudaEventDisableTiming) exports as its process and
// address; opening one gives a local event with cudaEventDisableTiming,
// "a cudaEvent_t that behaves like a locally created event with the
// cudaEventDisableTiming flag specified" (cuda_runtime_api.h). Waiting for
// it does not wait for the exporter's work: on the simulated device copies
// and memsets move their bytes at the call, before the exporter records.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sim/stack/cudart/memory.h"
#include "sim/stack/cudart/runtime.h"
#include "sim/stack/device_bytes.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

constexpr char kMagic[8] = {'v', 'e', 'x', 'o', 'l', 'i', 'p', 'c'};

// The 64 bytes of cudaIpcMemHandle_t.
struct Handle {
    char magic[8];
    uint64_t pid;
    uint64_t inode;
    uint64_t bytes;  // the allocation's size as allocated
    int32_t fd;
    int32_t device;
    char unused[24];
};
static_assert(sizeof(Handle) == sizeof(cudaIpcMemHandle_t));

struct Export {
    int fd = -1;
    uint64_t inode = 0;
};
struct Import {
    void* ptr = nullptr;
    size_t span = 0;
    int references = 0;
};

// The 64 bytes of cudaIpcEventHandle_t.
struct EventHandle {
    char magic[8];
    uint64_t pid;
    uint64_t event;
    char unused[40];
};
static_assert(sizeof(EventHandle) == sizeof(cudaIpcEventHandle_t));

struct Ipc {
    std::mutex mu;
    std::set<cudaEvent_t> interprocessEvents;
    std::map<const void*, Export> exports;                      // by allocation base
    std::map<std::pair<uint64_t, uint64_t>, Import> imports;    // by (pid, inode)
};
Ipc& ipc() {
    static Ipc* const i = new Ipc;  // used until the process ends
    return *i;
}

bool sameProcessAllowed() {
    static const bool allow = [] {
        const char* v = std::getenv("VEXOL_SIM_IPC_SAME_PROCESS");
        return v != nullptr && std::strcmp(v, "allow") == 0;
    }();
    return allow;
}

// The allocation's pages become a shared file's, holding the same bytes.
cudaError_t exportLocked(void* base, size_t span, Export* out) {
    const int fd = memfd_create("vexol-sim-ipc", MFD_CLOEXEC);
    if (fd < 0) return cudaErrorMemoryAllocation;
    struct stat st {};
    bool ok = ftruncate(fd, off_t(span)) == 0 && fstat(fd, &st) == 0;
    for (size_t done = 0; ok && done < span;) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(base) + done, span - done, off_t(done));
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    if (!ok || mmap(base, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        close(fd);
        return cudaErrorMemoryAllocation;
    }
    *out = {fd, uint64_t(st.st_ino)};
    return cudaSuccess;
}

cudaError_t getHandle(cudaIpcMemHandle_t* handle, void* devPtr) {
    if (handle == nullptr) return cudaErrorInvalidValue;
    // "Base pointer to previously allocated device memory".
    auto a = device().findAllocation(devPtr);
    if (!a || a->base != devPtr || a->kind != CUPTI_ACTIVITY_MEMORY_KIND_DEVICE || !isDeviceBytes(devPtr))
        return cudaErrorInvalidValue;
    std::lock_guard lock(ipc().mu);
    auto it = ipc().exports.find(devPtr);
    if (it == ipc().exports.end()) {
        Export e;
        if (auto st = exportLocked(devPtr, deviceBytesSpan(a->bytes), &e); st != cudaSuccess) return st;
        it = ipc().exports.emplace(devPtr, e).first;
    }
    Handle h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.pid = uint64_t(getpid());
    h.inode = it->second.inode;
    h.bytes = a->bytes;
    h.fd = it->second.fd;
    h.device = a->device;
    std::memcpy(handle, &h, sizeof h);
    return cudaSuccess;
}

cudaError_t openHandle(void** devPtr, const cudaIpcMemHandle_t& handle, unsigned int flags) {
    // "Must be specified as cudaIpcMemLazyEnablePeerAccess".
    if (devPtr == nullptr || flags != cudaIpcMemLazyEnablePeerAccess) return cudaErrorInvalidValue;
    Handle h;
    std::memcpy(&h, &handle, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.bytes == 0) return cudaErrorInvalidValue;
    if (h.pid == uint64_t(getpid()) && !sameProcessAllowed()) return cudaErrorDeviceUninitialized;
    std::lock_guard lock(ipc().mu);
    // "If the memory handle has already been opened by the current context,
    // the reference count on the handle is incremented by 1 and the existing
    // device pointer is returned."
    const auto key = std::make_pair(h.pid, h.inode);
    if (auto it = ipc().imports.find(key); it != ipc().imports.end()) {
        ++it->second.references;
        *devPtr = it->second.ptr;
        return cudaSuccess;
    }
    const std::string path = "/proc/" + std::to_string(h.pid) + "/fd/" + std::to_string(h.fd);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return cudaErrorInvalidValue;  // the exporter or its allocation is gone
    struct stat st {};
    const size_t span = deviceBytesSpan(h.bytes);
    if (fstat(fd, &st) != 0 || uint64_t(st.st_ino) != h.inode || size_t(st.st_size) < span) {
        close(fd);
        return cudaErrorInvalidValue;
    }
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return cudaErrorMapBufferObjectFailed;
    device().addAllocation({p, size_t(h.bytes), CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, currentDevice()});
    ipc().imports[key] = {p, span, 1};
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t closeHandle(void* devPtr) {
    std::lock_guard lock(ipc().mu);
    for (auto it = ipc().imports.begin(); it != ipc().imports.end(); ++it) {
        if (it->second.ptr != devPtr) continue;
        if (--it->second.references > 0) return cudaSuccess;
        device().removeAllocation(devPtr);
        munmap(devPtr, it->second.span);
        ipc().imports.erase(it);
        return cudaSuccess;
    }
    return cudaErrorInvalidValue;
}

cudaError_t getEventHandle(cudaIpcEventHandle_t* handle, cudaEvent_t event) {
    if (handle == nullptr) return cudaErrorInvalidValue;
    {
        std::lock_guard lock(ipc().mu);
        // "Event allocated with cudaEventInterprocess and cudaEventDisableTiming flags."
        if (!ipc().interprocessEvents.count(event)) return cudaErrorInvalidResourceHandle;
    }
    EventHandle h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.pid = uint64_t(getpid());
    h.event = uint64_t(reinterpret_cast<uintptr_t>(event));
    std::memcpy(handle, &h, sizeof h);
    return cudaSuccess;
}

cudaError_t openEventHandle(cudaEvent_t* event, const cudaIpcEventHandle_t& handle) {
    if (event == nullptr) return cudaErrorInvalidValue;
    EventHandle h;
    std::memcpy(&h, &handle, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return cudaErrorInvalidValue;
    if (h.pid == uint64_t(getpid()) && !sameProcessAllowed()) return cudaErrorDeviceUninitialized;
    if (kill(pid_t(h.pid), 0) != 0 && errno == ESRCH) return cudaErrorInvalidValue;  // its process is gone
    return device().eventCreateWithFlags(event, cudaEventDisableTiming);
}

}  // namespace

namespace vexol::sim::cudart {

void ipcEventCreated(cudaEvent_t event) {
    std::lock_guard lock(ipc().mu);
    ipc().interprocessEvents.insert(event);
}

void ipcEventDestroyed(cudaEvent_t event) {
    std::lock_guard lock(ipc().mu);
    ipc().interprocessEvents.erase(event);
}

void ipcFreed(const void* ptr) {
    std::lock_guard lock(ipc().mu);
    auto it = ipc().exports.find(ptr);
    if (it == ipc().exports.end()) return;
    close(it->second.fd);
    ipc().exports.erase(it);
}

}  // namespace vexol::sim::cudart

extern "C" {

cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t* handle, void* devPtr) {
    return api([&] {
        cudaIpcGetMemHandle_v4010_params params{handle, devPtr};
        return device().runtimeCall("cudaIpcGetMemHandle", CUPTI_RUNTIME_TRACE_CBID_cudaIpcGetMemHandle_v4010,
                                    &params, [&] { return getHandle(handle, devPtr); });
    });
}

cudaError_t cudaIpcOpenMemHandle(void** devPtr, cudaIpcMemHandle_t handle, unsigned int flags) {
    return api([&] {
        cudaIpcOpenMemHandle_v4010_params params{devPtr, handle, flags};
        return device().runtimeCall("cudaIpcOpenMemHandle", CUPTI_RUNTIME_TRACE_CBID_cudaIpcOpenMemHandle_v4010,
                                    &params, [&] { return openHandle(devPtr, handle, flags); });
    });
}

cudaError_t cudaIpcGetEventHandle(cudaIpcEventHandle_t* handle, cudaEvent_t event) {
    return api([&] {
        cudaIpcGetEventHandle_v4010_params params{handle, event};
        return device().runtimeCall("cudaIpcGetEventHandle", CUPTI_RUNTIME_TRACE_CBID_cudaIpcGetEventHandle_v4010,
                                    &params, [&] { return getEventHandle(handle, event); });
    });
}

cudaError_t cudaIpcOpenEventHandle(cudaEvent_t* event, cudaIpcEventHandle_t handle) {
    return api([&] {
        cudaIpcOpenEventHandle_v4010_params params{event, handle};
        return device().runtimeCall("cudaIpcOpenEventHandle", CUPTI_RUNTIME_TRACE_CBID_cudaIpcOpenEventHandle_v4010,
                                    &params, [&] { return openEventHandle(event, handle); });
    });
}

cudaError_t cudaIpcCloseMemHandle(void* devPtr) {
    return api([&] {
        cudaIpcCloseMemHandle_v4010_params params{devPtr};
        return device().runtimeCall("cudaIpcCloseMemHandle", CUPTI_RUNTIME_TRACE_CBID_cudaIpcCloseMemHandle_v4010,
                                    &params, [&] { return closeHandle(devPtr); });
    });
}

}  // extern "C"
