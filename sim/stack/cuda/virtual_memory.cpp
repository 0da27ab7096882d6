// Virtual memory management through the driver: address ranges reserved
// (cuMemAddressReserve), physical allocations (cuMemCreate) mapped into
// them (cuMemMap), made accessible (cuMemSetAccess), and shared with other
// processes as POSIX file descriptors. Generic compression is kept as the
// allocation's property and changes nothing else.
//
// An allocation is a memfd of its size, so a mapping is a real shared
// mapping of it: a process that imports the descriptor (sent over a
// socket, say) maps the same bytes, and copies in either process see what
// the other wrote. A reserved range is anonymous memory without access; a
// range becomes device memory in the memory table (copies, memsets and
// pointer attributes take it) once cuMemSetAccess gives the device access,
// and stops being so when unmapped.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "sim/stack/cuda/driver_api.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// What devices report as both the minimum and the recommended granularity
// (observed on NVIDIA's GPUs; no header gives a figure).
constexpr size_t kGranularity = 2u << 20;

struct Allocation {
    int fd = -1;
    size_t size = 0;
    CUmemAllocationProp prop{};
    int handles = 1;   // cuMemCreate / import, and each cuMemRetainAllocationHandle
    int mappings = 0;  // the memory lives while either count is above 0
};

struct Mapping {
    size_t size = 0;
    CUmemGenericAllocationHandle handle = 0;
};

struct Ranges {
    std::mutex mu;
    std::map<CUmemGenericAllocationHandle, Allocation> allocations;
    CUmemGenericAllocationHandle nextHandle = 1;
    std::map<uintptr_t, size_t> reserved;     // base -> size
    std::map<uintptr_t, Mapping> mappings;    // base -> mapping
    std::map<uintptr_t, size_t> accessible;   // ranges in the memory table, base -> size
    std::map<uintptr_t, unsigned long long> access;  // mapping base -> access flags
};
Ranges& ranges() {
    static Ranges* const r = new Ranges;  // used until the process ends
    return *r;
}

void* asPointer(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

bool validDevice(int dev) { return runtime().properties(dev) != nullptr; }

// A property block the simulated driver can allocate: pinned device memory,
// with no handle type or a POSIX file descriptor.
CUresult checkProp(const CUmemAllocationProp* prop) {
    if (prop == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (prop->type != CU_MEM_ALLOCATION_TYPE_PINNED) return CUDA_ERROR_INVALID_VALUE;
    if (prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_NOT_SUPPORTED;
    if (!validDevice(prop->location.id)) return CUDA_ERROR_INVALID_DEVICE;
    if (prop->requestedHandleTypes & ~CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR) return CUDA_ERROR_NOT_SUPPORTED;
    // Compression is a property the allocation keeps (its bytes are plain).
    const unsigned compression = prop->allocFlags.compressionType;
    if (compression != CU_MEM_ALLOCATION_COMP_NONE && compression != CU_MEM_ALLOCATION_COMP_GENERIC)
        return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
}

// The reservation holding [p, p+size), under mu.
bool reservedLocked(uintptr_t p, size_t size) {
    auto& r = ranges().reserved;
    auto it = r.upper_bound(p);
    if (it == r.begin()) return false;
    --it;
    return p >= it->first && p + size <= it->first + it->second && p + size >= p;
}

// Takes [p, p+size) out of the memory table, under mu.
void forgetAccessLocked(uintptr_t p, size_t size) {
    auto& a = ranges().accessible;
    for (auto it = a.begin(); it != a.end();) {
        if (it->first < p + size && p < it->first + it->second) {
            device().removeAllocation(reinterpret_cast<void*>(it->first));
            it = a.erase(it);
        } else {
            ++it;
        }
    }
}

void dropIfUnusedLocked(std::map<CUmemGenericAllocationHandle, Allocation>::iterator it) {
    if (it->second.handles > 0 || it->second.mappings > 0) return;
    close(it->second.fd);
    ranges().allocations.erase(it);
}

// A live handle (not yet released as often as it was given out).
Allocation* handleLocked(CUmemGenericAllocationHandle handle) {
    auto it = ranges().allocations.find(handle);
    return it == ranges().allocations.end() || it->second.handles == 0 ? nullptr : &it->second;
}

// Back to reserved memory without access.
void unmapBytes(uintptr_t p, size_t size) {
    mmap(reinterpret_cast<void*>(p), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* prop,
                                                           CUmemAllocationGranularity_flags option) {
    cuMemGetAllocationGranularity_params params{granularity, prop, option};
    return call("cuMemGetAllocationGranularity", CUPTI_DRIVER_TRACE_CBID_cuMemGetAllocationGranularity, &params,
                [&] {
                    if (granularity == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    if (option != CU_MEM_ALLOC_GRANULARITY_MINIMUM && option != CU_MEM_ALLOC_GRANULARITY_RECOMMENDED)
                        return CUDA_ERROR_INVALID_VALUE;
                    if (CUresult r = checkProp(prop); r != CUDA_SUCCESS) return r;
                    *granularity = kGranularity;
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAddressReserve(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                                 unsigned long long flags) {
    cuMemAddressReserve_params params{ptr, size, alignment, addr, flags};
    return call("cuMemAddressReserve", CUPTI_DRIVER_TRACE_CBID_cuMemAddressReserve, &params, [&] {
        // "flags - Currently unused, must be zero"; the size a multiple of
        // the granularity, the alignment a power of two.
        if (ptr == nullptr || size == 0 || flags != 0 || size % kGranularity) return CUDA_ERROR_INVALID_VALUE;
        if (alignment & (alignment - 1)) return CUDA_ERROR_INVALID_VALUE;
        const size_t align = std::max(alignment, kGranularity);
        const size_t span = size + align;
        if (span < size) return CUDA_ERROR_OUT_OF_MEMORY;
        // The address asked for is a hint: another is given when it is taken.
        void* p = MAP_FAILED;
        if (addr != 0 && addr % align == 0)
            p = mmap(asPointer(addr), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        uintptr_t base = 0;
        if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) == addr) {
            base = addr;
        } else {
            if (p != MAP_FAILED) munmap(p, size);
            p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
            const uintptr_t start = reinterpret_cast<uintptr_t>(p);
            base = (start + align - 1) / align * align;
            if (base > start) munmap(p, base - start);
            if (start + span > base + size) munmap(asPointer(base + size), start + span - base - size);
        }
        std::lock_guard lock(ranges().mu);
        ranges().reserved[base] = size;
        *ptr = CUdeviceptr(base);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAddressFree(CUdeviceptr ptr, size_t size) {
    cuMemAddressFree_params params{ptr, size};
    return call("cuMemAddressFree", CUPTI_DRIVER_TRACE_CBID_cuMemAddressFree, &params, [&] {
        std::lock_guard lock(ranges().mu);
        auto it = ranges().reserved.find(uintptr_t(ptr));
        if (it == ranges().reserved.end() || it->second != size) return CUDA_ERROR_INVALID_VALUE;
        // A range still mapped cannot be freed.
        auto m = ranges().mappings.lower_bound(uintptr_t(ptr));
        if (m != ranges().mappings.end() && m->first < ptr + size) return CUDA_ERROR_INVALID_VALUE;
        munmap(asPointer(ptr), size);
        ranges().reserved.erase(it);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size,
                                         const CUmemAllocationProp* prop, unsigned long long flags) {
    cuMemCreate_params params{handle, size, prop, flags};
    return call("cuMemCreate", CUPTI_DRIVER_TRACE_CBID_cuMemCreate, &params, [&] {
        if (handle == nullptr || flags != 0 || size == 0 || size % kGranularity) return CUDA_ERROR_INVALID_VALUE;
        if (CUresult r = checkProp(prop); r != CUDA_SUCCESS) return r;
        const int fd = memfd_create("vexol-sim-device-memory", MFD_CLOEXEC);
        if (fd < 0) return CUDA_ERROR_OUT_OF_MEMORY;
        if (ftruncate(fd, off_t(size)) != 0) {
            close(fd);
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        std::lock_guard lock(ranges().mu);
        *handle = ranges().nextHandle++;
        ranges().allocations[*handle] = {fd, size, *prop, 1, 0};
        return CUDA_SUCCESS;
    });
}

// "The memory allocation will be freed when all outstanding mappings to the
// memory are unmapped and when all outstanding references to the handle
// ... are also released" (cuda.h, cuMemRelease).
VEXOL_DRIVER_EXPORT CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
    cuMemRelease_params params{handle};
    return call("cuMemRelease", CUPTI_DRIVER_TRACE_CBID_cuMemRelease, &params, [&] {
        std::lock_guard lock(ranges().mu);
        auto it = ranges().allocations.find(handle);
        if (it == ranges().allocations.end() || it->second.handles == 0) return CUDA_ERROR_INVALID_VALUE;
        --it->second.handles;
        dropIfUnusedLocked(it);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                                      unsigned long long flags) {
    cuMemMap_params params{ptr, size, offset, handle, flags};
    return call("cuMemMap", CUPTI_DRIVER_TRACE_CBID_cuMemMap, &params, [&] {
        if (flags != 0 || size == 0 || size % kGranularity || offset % kGranularity || ptr % kGranularity)
            return CUDA_ERROR_INVALID_VALUE;
        std::lock_guard lock(ranges().mu);
        Allocation* a = handleLocked(handle);
        if (a == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        if (offset + size > a->size || offset + size < size) return CUDA_ERROR_INVALID_VALUE;
        if (!reservedLocked(uintptr_t(ptr), size)) return CUDA_ERROR_INVALID_VALUE;
        // No two mappings overlap.
        auto next = ranges().mappings.lower_bound(uintptr_t(ptr));
        if (next != ranges().mappings.end() && next->first < ptr + size) return CUDA_ERROR_INVALID_VALUE;
        if (next != ranges().mappings.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second.size > ptr) return CUDA_ERROR_INVALID_VALUE;
        }
        void* p = mmap(asPointer(ptr), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, a->fd, off_t(offset));
        if (p == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
        ++a->mappings;
        ranges().mappings[uintptr_t(ptr)] = {size, handle};
        return CUDA_SUCCESS;
    });
}

// "The range must be the entire contiguous address range that was mapped
// to": one or more whole mappings.
VEXOL_DRIVER_EXPORT CUresult cuMemUnmap(CUdeviceptr ptr, size_t size) {
    cuMemUnmap_params params{ptr, size};
    return call("cuMemUnmap", CUPTI_DRIVER_TRACE_CBID_cuMemUnmap, &params, [&] {
        std::lock_guard lock(ranges().mu);
        auto& maps = ranges().mappings;
        auto first = maps.find(uintptr_t(ptr));
        if (first == maps.end()) return CUDA_ERROR_INVALID_VALUE;
        uintptr_t end = ptr;
        auto last = first;
        while (last != maps.end() && last->first == end && end < ptr + size) end += (last++)->second.size;
        if (end != ptr + size) return CUDA_ERROR_INVALID_VALUE;
        forgetAccessLocked(uintptr_t(ptr), size);
        for (auto it = first; it != last;) {
            unmapBytes(it->first, it->second.size);
            ranges().access.erase(it->first);
            auto a = ranges().allocations.find(it->second.handle);
            if (a != ranges().allocations.end()) {
                --a->second.mappings;
                dropIfUnusedLocked(a);
            }
            it = maps.erase(it);
        }
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) {
    cuMemSetAccess_params params{ptr, size, desc, count};
    return call("cuMemSetAccess", CUPTI_DRIVER_TRACE_CBID_cuMemSetAccess, &params, [&] {
        if (desc == nullptr || count == 0 || size == 0) return CUDA_ERROR_INVALID_VALUE;
        unsigned long long flags = CU_MEM_ACCESS_FLAGS_PROT_NONE;
        int dev = 0;
        for (size_t i = 0; i < count; ++i) {
            if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_NOT_SUPPORTED;
            if (!validDevice(desc[i].location.id)) return CUDA_ERROR_INVALID_DEVICE;
            if (desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_NONE && desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_READ &&
                desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_READWRITE)
                return CUDA_ERROR_INVALID_VALUE;
            flags = desc[i].flags;
            dev = desc[i].location.id;
        }
        std::lock_guard lock(ranges().mu);
        // The whole range must be mapped.
        auto& maps = ranges().mappings;
        auto it = maps.upper_bound(uintptr_t(ptr));
        if (it == maps.begin()) return CUDA_ERROR_INVALID_VALUE;
        --it;
        uintptr_t covered = it->first;
        std::vector<uintptr_t> bases;
        for (; it != maps.end() && it->first == covered && covered < ptr + size; ++it) {
            bases.push_back(it->first);
            covered += it->second.size;
        }
        if (bases.empty() || bases.front() > ptr || covered < ptr + size) return CUDA_ERROR_INVALID_VALUE;
        for (uintptr_t b : bases) ranges().access[b] = flags;
        forgetAccessLocked(uintptr_t(ptr), size);
        if (flags != CU_MEM_ACCESS_FLAGS_PROT_NONE) {
            device().addAllocation({asPointer(ptr), size, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, dev});
            ranges().accessible[uintptr_t(ptr)] = size;
        }
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemGetAccess(unsigned long long* flags, const CUmemLocation* location, CUdeviceptr ptr) {
    cuMemGetAccess_params params{flags, location, ptr};
    return call("cuMemGetAccess", CUPTI_DRIVER_TRACE_CBID_cuMemGetAccess, &params, [&] {
        if (flags == nullptr || location == nullptr) return CUDA_ERROR_INVALID_VALUE;
        if (location->type != CU_MEM_LOCATION_TYPE_DEVICE || !validDevice(location->id))
            return CUDA_ERROR_INVALID_VALUE;
        std::lock_guard lock(ranges().mu);
        auto it = ranges().mappings.upper_bound(uintptr_t(ptr));
        if (it == ranges().mappings.begin()) return CUDA_ERROR_INVALID_VALUE;
        --it;
        if (ptr >= it->first + it->second.size) return CUDA_ERROR_INVALID_VALUE;
        auto a = ranges().access.find(it->first);
        *flags = a == ranges().access.end() ? (unsigned long long)CU_MEM_ACCESS_FLAGS_PROT_NONE : a->second;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemExportToShareableHandle(void* shareableHandle, CUmemGenericAllocationHandle handle,
                                                          CUmemAllocationHandleType handleType,
                                                          unsigned long long flags) {
    cuMemExportToShareableHandle_params params{shareableHandle, handle, handleType, flags};
    return call("cuMemExportToShareableHandle", CUPTI_DRIVER_TRACE_CBID_cuMemExportToShareableHandle, &params, [&] {
        if (shareableHandle == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
        if (handleType != CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR) return CUDA_ERROR_NOT_SUPPORTED;
        std::lock_guard lock(ranges().mu);
        Allocation* a = handleLocked(handle);
        if (a == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Only a handle type asked for at creation can be exported.
        if (!(a->prop.requestedHandleTypes & handleType)) return CUDA_ERROR_INVALID_VALUE;
        const int fd = fcntl(a->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return CUDA_ERROR_OUT_OF_MEMORY;
        *static_cast<int*>(shareableHandle) = fd;
        return CUDA_SUCCESS;
    });
}

// A POSIX descriptor is an int ("(int)", cuda.h, CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR)
// passed in the pointer, as NVIDIA's memMapIPCDrv passes it.
VEXOL_DRIVER_EXPORT CUresult cuMemImportFromShareableHandle(CUmemGenericAllocationHandle* handle, void* osHandle,
                                                            CUmemAllocationHandleType shHandleType) {
    cuMemImportFromShareableHandle_params params{handle, osHandle, shHandleType};
    return call("cuMemImportFromShareableHandle", CUPTI_DRIVER_TRACE_CBID_cuMemImportFromShareableHandle, &params,
                [&] {
                    if (handle == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    if (shHandleType != CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR) return CUDA_ERROR_NOT_SUPPORTED;
                    const int given = int(reinterpret_cast<intptr_t>(osHandle));
                    struct stat st {};
                    if (fstat(given, &st) != 0 || st.st_size <= 0 || size_t(st.st_size) % kGranularity)
                        return CUDA_ERROR_INVALID_VALUE;
                    const int fd = fcntl(given, F_DUPFD_CLOEXEC, 0);
                    if (fd < 0) return CUDA_ERROR_OUT_OF_MEMORY;
                    CUmemAllocationProp prop{};
                    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
                    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
                    prop.location.id = 0;  // the exporter's device is not in the descriptor
                    prop.requestedHandleTypes = CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR;
                    std::lock_guard lock(ranges().mu);
                    *handle = ranges().nextHandle++;
                    ranges().allocations[*handle] = {fd, size_t(st.st_size), prop, 1, 0};
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuMemGetAllocationPropertiesFromHandle(CUmemAllocationProp* prop,
                                                                    CUmemGenericAllocationHandle handle) {
    cuMemGetAllocationPropertiesFromHandle_params params{prop, handle};
    return call("cuMemGetAllocationPropertiesFromHandle",
                CUPTI_DRIVER_TRACE_CBID_cuMemGetAllocationPropertiesFromHandle, &params, [&] {
                    if (prop == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    std::lock_guard lock(ranges().mu);
                    Allocation* a = handleLocked(handle);
                    if (a == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    *prop = a->prop;
                    return CUDA_SUCCESS;
                });
}

// "The returned handle must be released with corresponding number of calls
// to cuMemRelease" (cuda.h): a new reference to the allocation at `addr`.
VEXOL_DRIVER_EXPORT CUresult cuMemRetainAllocationHandle(CUmemGenericAllocationHandle* handle, void* addr) {
    cuMemRetainAllocationHandle_params params{handle, addr};
    return call("cuMemRetainAllocationHandle", CUPTI_DRIVER_TRACE_CBID_cuMemRetainAllocationHandle, &params, [&] {
        if (handle == nullptr) return CUDA_ERROR_INVALID_VALUE;
        const uintptr_t p = reinterpret_cast<uintptr_t>(addr);
        std::lock_guard lock(ranges().mu);
        auto it = ranges().mappings.upper_bound(p);
        if (it == ranges().mappings.begin()) return CUDA_ERROR_INVALID_VALUE;
        --it;
        if (p >= it->first + it->second.size) return CUDA_ERROR_INVALID_VALUE;
        auto a = ranges().allocations.find(it->second.handle);
        if (a == ranges().allocations.end()) return CUDA_ERROR_INVALID_VALUE;
        ++a->second.handles;
        *handle = it->second.handle;
        return CUDA_SUCCESS;
    });
}
