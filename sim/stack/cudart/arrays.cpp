// CUDA arrays, and the texture and surface objects that read them. An
// array's elements are host memory here like all device memory, rows of
// width * element size bytes packed one after another; the memory table
// knows them as array memory, so copies to and from them report HtoA, AtoD
// and the rest. Texture and surface objects are handles to their resource
// descriptions (kernels do not execute, so nothing samples them).

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "sim/stack/cudart/arrays.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// Keeps CUDA arrays and texture and surface objects in one process-wide registry guarded by a
// mutex, and serves the runtime's array and object calls from it. Creating an array allocates
// zeroed host bytes, enters them in the device's memory table and publishes the handle; destroying
// it undoes this in reverse. The copy calls turn each side into an End (first byte, pitches, array
// or not), and copyRows checks the pair, moves the bytes at once and then hands the device a
// description of the copy. Texture and surface objects are numbered copies of a resource
// description, checked when they are created.
struct Array {
    cudaChannelFormatDesc desc{};
    cudaExtent extent{};  // height and depth 0 for fewer dimensions, as given
    unsigned int flags = 0;
    // Worked out from desc by createArray, which refuses 0, so the copy code can divide and take
    // remainders by it.
    size_t elementBytes = 0;
    // The memory table is given this address, so the buffer must stay where it is until
    // destroyArray has removed that entry.
    std::unique_ptr<char[]> bytes;
    // Rows have no padding, so this is also the array's pitch: 64 elements of 4 bytes make 256.
    size_t rowBytes() const { return extent.width * elementBytes; }
    // An extent given as {100, 0, 0} still holds one row in one slice, so sizes and bounds can be
    // multiplied and compared without a special case for 1D.
    size_t rows() const { return std::max<size_t>(extent.height, 1); }
    size_t slices() const { return std::max<size_t>(extent.depth, 1); }
};

// The mutex guards the three maps and the counter. It is not recursive, so code that holds it must
// not call findArray or anything that reaches it.
struct Objects {
    std::mutex mu;
    // The key is the address of the Array struct itself, not of its bytes, and that address is the
    // cudaArray_t callers hold. The entry owns the Array.
    std::map<const void*, std::unique_ptr<Array>> arrays;
    // Textures and surfaces live in separate maps but draw numbers from the same counter, so a
    // texture's handle is never also a live surface's.
    std::map<unsigned long long, cudaResourceDesc> textures, surfaces;
    // Starts at 1, which leaves 0 free to mean the null object in destroyObject.
    unsigned long long nextHandle = 1;
};
Objects& objects() {
    static Objects* const o = new Objects;  // used until the process ends
    return *o;
}

// The lock covers only the lookup. The pointer returned is used after it is released, so it stays
// good only until destroyArray is called for the handle. A null or unknown handle gives nullptr.
Array* findArray(cudaArray_const_t handle) {
    std::lock_guard lock(objects().mu);
    auto it = objects().arrays.find(handle);
    return it == objects().arrays.end() ? nullptr : it->second.get();
}

// Bytes per element: each channel's bits, whole bytes; none for a
// description CUDA refuses.
size_t elementBytesOf(const cudaChannelFormatDesc& d) {
    // Two 32-bit float channels, {32, 32, 0, 0}, give 8 bytes; three 8-bit channels give 0, which
    // callers read as a refusal.
    const int bits[] = {d.x, d.y, d.z, d.w};
    size_t total = 0;
    int channels = 0;
    for (int b : bits) {
        if (b < 0 || (b != 0 && b != 8 && b != 16 && b != 32)) return 0;
        if (b) ++channels, total += size_t(b) / 8;
    }
    if (channels == 0 || channels == 3) return 0;  // 1, 2 or 4 channels
    // Valid widths are not enough: a kind other than signed, unsigned or float also gives 0.
    return d.f == cudaChannelFormatKindSigned || d.f == cudaChannelFormatKindUnsigned ||
                   d.f == cudaChannelFormatKindFloat
               ? total
               : 0;
}

}  // namespace

// On failure nothing is registered and *out is left as it was, because the argument checks come
// before the allocation.
cudaError_t vexol::sim::cudart::createArray(cudaArray_t* out, const cudaChannelFormatDesc* desc, cudaExtent extent,
                                            unsigned int flags) {
    if (out == nullptr || desc == nullptr) return cudaErrorInvalidValue;
    const size_t elem = elementBytesOf(*desc);
    if (elem == 0 || extent.width == 0) return cudaErrorInvalidValue;
    // Depth without height is accepted only for a layered array, where depth counts the layers:
    // {64, 0, 4} is then four slices of one row each.
    if (extent.depth != 0 && extent.height == 0 && !(flags & cudaArrayLayered)) return cudaErrorInvalidValue;
    constexpr unsigned kKnown = cudaArrayLayered | cudaArraySurfaceLoadStore | cudaArrayCubemap |
                                cudaArrayTextureGather | cudaArraySparse | cudaArrayDeferredMapping;
    if (flags & ~kKnown) return cudaErrorInvalidValue;
    auto a = std::make_unique<Array>();
    a->desc = *desc;
    a->extent = extent;
    a->flags = flags;
    a->elementBytes = elem;
    // An extent of {64, 32, 0} with 4-byte elements gives 256 * 32 * 1 = 8192 bytes.
    const size_t total = a->rowBytes() * a->rows() * a->slices();
    // The trailing parentheses zero the buffer, so reading an array before anything is written to
    // it gives zeros.
    a->bytes.reset(new char[total]());
    // The table gets the address of the bytes while the caller gets the address of the Array, so
    // the two are different keys for the same array.
    device().addAllocation({a->bytes.get(), total, CUPTI_ACTIVITY_MEMORY_KIND_ARRAY, currentDevice()});
    *out = reinterpret_cast<cudaArray_t>(a.get());
    // The handle is read from a.get() before the move below empties a. Moving the unique_ptr does
    // not move the Array, so the key remains its real address.
    std::lock_guard lock(objects().mu);
    objects().arrays.emplace(*out, std::move(a));
    return cudaSuccess;
}

cudaError_t vexol::sim::cudart::destroyArray(cudaArray_t array) {
    // Takes ownership out of the map so the bytes outlive the lock. The order matters: the handle
    // stops being found, then the table forgets the range, and the memory is freed only when this
    // goes out of scope.
    std::unique_ptr<Array> doomed;
    {
        std::lock_guard lock(objects().mu);
        auto it = objects().arrays.find(array);
        // Null, an unknown handle and a second destroy of the same handle all end here.
        if (it == objects().arrays.end()) return cudaErrorInvalidValue;
        doomed = std::move(it->second);
        objects().arrays.erase(it);
    }
    device().removeAllocation(doomed->bytes.get());
    return cudaSuccess;
}

// Returns false and leaves *info untouched when the handle is unknown.
bool vexol::sim::cudart::arrayInfo(cudaArray_const_t array, ArrayInfo* info) {
    const Array* a = findArray(array);
    if (a == nullptr) return false;
    *info = {a->desc, a->extent, a->flags};
    return true;
}

namespace {

// One end of a copy: where its first byte is, the pitch of its rows and of
// its slices, and whether it is an array.
struct End {
    // Null doubles as the error mark: helpers return an End without a base, and copyRows turns
    // that into cudaErrorInvalidValue.
    char* base = nullptr;
    size_t pitch = 0;
    // May stay 0 for a linear end of a 2D copy, since with one slice it is only ever multiplied by
    // zero.
    size_t slicePitch = 0;
    const Array* array = nullptr;
};

// The end at `pos` (x in elements for an array, in bytes for memory) for a
// copy of rows x slices rows of `width` bytes; null base when out of range.
End arrayEndAt(const Array& a, size_t x, size_t y, size_t z, size_t width, size_t rows, size_t slices) {
    End e;
    e.array = &a;
    e.pitch = a.rowBytes();
    e.slicePitch = a.rowBytes() * a.rows();
    // The block must fit within a row, within a slice and within the array separately, so a copy
    // cannot run on into the next row. With 256-byte rows, x = 128 and width = 128 fit, while x =
    // 132 makes 260 and is refused.
    if (x + width > a.rowBytes() || y + rows > a.rows() || z + slices > a.slices()) return e;
    // In an array with 256-byte rows, x = 16, y = 2, z = 0 starts at byte 2 * 256 + 16 = 528.
    e.base = a.bytes.get() + z * e.slicePitch + y * e.pitch + x;
    return e;
}

// Only x changes unit, from elements to bytes; y and z already count rows and slices, and width is
// already in bytes.
End arrayEnd(const Array& a, cudaPos pos, size_t width, size_t rows, size_t slices) {
    return arrayEndAt(a, pos.x * a.elementBytes, pos.y, pos.z, width, rows, slices);
}

// The rows move, then the device reports and times one copy of their bytes.
cudaError_t copyRows(End dst, End src, size_t width, size_t rows, size_t slices, cudaMemcpyKind kind,
                     bool async, cudaStream_t stream, const char* function, CUpti_CallbackId cbid,
                     const void* params, bool driverApi = false) {
    // Callers must have dealt with empty copies first: rows and slices have to be at least 1, or
    // the subtractions in the spans below would wrap around.
    if (dst.base == nullptr || src.base == nullptr) return cudaErrorInvalidValue;
    // Relies on the kinds being consecutive values from cudaMemcpyHostToHost to cudaMemcpyDefault.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    // An array is device memory: the kind must say so for its end, and a
    // linear end the kind puts on the device must be device memory.
    const bool dstOnDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool srcOnDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // With cudaMemcpyDefault both flags above are false, so neither the direction test nor the
    // device range tests below apply.
    if (kind != cudaMemcpyDefault && ((dst.array && !dstOnDevice) || (src.array && !srcOnDevice)))
        return cudaErrorInvalidMemcpyDirection;
    // The last row counts only its width, not its full pitch, so a buffer that ends right after
    // the data is accepted. Pitch 256, width 100, 3 rows and 1 slice span 2 * 256 + 100 = 612
    // bytes.
    const size_t dstSpan = dst.slicePitch * (slices - 1) + dst.pitch * (rows - 1) + width;
    const size_t srcSpan = src.slicePitch * (slices - 1) + src.pitch * (rows - 1) + width;
    if (!dst.array && dstOnDevice && !isDeviceRange(dst.base, dstSpan)) return cudaErrorInvalidValue;
    if (!src.array && srcOnDevice && !isDeviceRange(src.base, srcSpan)) return cudaErrorInvalidValue;
    // Tested before any byte moves, so a copy refused during capture leaves the destination
    // unchanged.
    if (device().capturingGraph(stream)) return cudaErrorNotSupported;  // array copies are not captured here
    // The bytes move now even for an async copy; the async flag only travels on to the device.
    // memmove allows a source row and its destination row to overlap.
    for (size_t z = 0; z < slices; ++z)
        for (size_t y = 0; y < rows; ++y)
            std::memmove(dst.base + z * dst.slicePitch + y * dst.pitch,
                         src.base + z * src.slicePitch + y * src.pitch, width);
    SimMemcpy c;
    // Counts the bytes moved, without pitch padding: 3 rows of 100 bytes are 300, whatever span
    // they cover.
    c.bytes = width * rows * slices;
    c.kind = kind;
    c.async = async;
    c.stream = stream;
    c.dst = dst.base;
    c.src = src.base;
    // An array end states its kind directly, while a linear end is looked up by address.
    c.srcKind = src.array ? CUPTI_ACTIVITY_MEMORY_KIND_ARRAY : memoryKindOf(src.base);
    c.dstKind = dst.array ? CUPTI_ACTIVITY_MEMORY_KIND_ARRAY : memoryKindOf(dst.base);
    c.function = function;
    c.cbid = cbid;
    c.params = params;
    c.driverApi = driverApi;
    return device().memcpy(c);
}

// The const is cast away so one End type serves both sides; copyRows only reads through its
// source. A null pointer passes through as a null base and is refused there.
End linearEnd(const void* p, size_t pitch, size_t slicePitch = 0) {
    End e;
    e.base = static_cast<char*>(const_cast<void*>(p));
    e.pitch = pitch;
    e.slicePitch = slicePitch;
    return e;
}

cudaError_t toArray2D(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                      size_t width, size_t height, cudaMemcpyKind kind, bool async, cudaStream_t stream,
                      const char* function, CUpti_CallbackId cbid, const void* params) {
    const Array* a = findArray(dst);
    if (a == nullptr) return cudaErrorInvalidResourceHandle;
    // The pitch matters only when there is a second row to step to, so a single row may be wider
    // than it.
    if (width > spitch && height > 1) return cudaErrorInvalidPitchValue;
    // Comes after the handle and pitch checks, so an empty copy still reports those errors. It
    // returns without telling the device of a copy.
    if (width == 0 || height == 0) return cudaSuccess;
    // The offset must be a whole number of elements because it is divided here and multiplied back
    // in arrayEnd. With 16-byte elements, 32 becomes x = 2 and 20 is refused.
    if (wOffset % a->elementBytes) return cudaErrorInvalidValue;  // offsets in bytes here
    const End to = arrayEnd(*a, {wOffset / a->elementBytes, hOffset, 0}, width, height, 1);
    return copyRows(to, linearEnd(src, spitch), width, height, 1, kind, async, stream, function, cbid, params);
}

// The mirror of toArray2D, with the same order of checks; here the pitch belongs to the
// destination.
cudaError_t fromArray2D(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                        size_t width, size_t height, cudaMemcpyKind kind, bool async, cudaStream_t stream,
                        const char* function, CUpti_CallbackId cbid, const void* params) {
    const Array* a = findArray(src);
    if (a == nullptr) return cudaErrorInvalidResourceHandle;
    if (width > dpitch && height > 1) return cudaErrorInvalidPitchValue;
    if (width == 0 || height == 0) return cudaSuccess;
    if (wOffset % a->elementBytes) return cudaErrorInvalidValue;
    const End from = arrayEnd(*a, {wOffset / a->elementBytes, hOffset, 0}, width, height, 1);
    return copyRows(linearEnd(dst, dpitch), from, width, height, 1, kind, async, stream, function, cbid, params);
}

cudaError_t copy3D(const cudaMemcpy3DParms* p, bool async, cudaStream_t stream, const char* function,
                   CUpti_CallbackId cbid, const void* params) {
    if (p == nullptr) return cudaErrorInvalidValue;
    const Array* srcArray = p->srcArray ? findArray(p->srcArray) : nullptr;
    const Array* dstArray = p->dstArray ? findArray(p->dstArray) : nullptr;
    // A handle that was given but not found is an error, while a null one means that side is a
    // pointer.
    if ((p->srcArray && !srcArray) || (p->dstArray && !dstArray)) return cudaErrorInvalidResourceHandle;
    // A side may name an array or a pointer, not both. If it names neither, pitched returns an
    // empty End and copyRows refuses the copy.
    if ((p->srcArray && p->srcPtr.ptr) || (p->dstArray && p->dstPtr.ptr)) return cudaErrorInvalidValue;
    if (srcArray && dstArray && srcArray->elementBytes != dstArray->elementBytes) return cudaErrorInvalidValue;
    // The extent counts an array's elements when one takes part, else bytes.
    const size_t elem = srcArray ? srcArray->elementBytes : dstArray ? dstArray->elementBytes : 1;
    const size_t width = p->extent.width * elem, rows = p->extent.height, slices = p->extent.depth;
    if (width == 0 || rows == 0 || slices == 0) return cudaSuccess;
    // Here pos.x is in bytes, and ysize is the number of rows in a slice of the whole allocation,
    // not of the copy. Pitch 256, ysize 32 and position {8, 2, 1} start at 8192 + 512 + 8 = 8712.
    auto pitched = [&](const cudaPitchedPtr& ptr, cudaPos pos) {
        if (ptr.ptr == nullptr || width > ptr.pitch) return End{};
        const size_t slicePitch = ptr.pitch * ptr.ysize;
        return linearEnd(static_cast<char*>(ptr.ptr) + pos.z * slicePitch + pos.y * ptr.pitch + pos.x, ptr.pitch,
                         slicePitch);
    };
    const End src = srcArray ? arrayEnd(*srcArray, p->srcPos, width, rows, slices) : pitched(p->srcPtr, p->srcPos);
    const End dst = dstArray ? arrayEnd(*dstArray, p->dstPos, width, rows, slices) : pitched(p->dstPtr, p->dstPos);
    return copyRows(dst, src, width, rows, slices, p->kind, async, stream, function, cbid, params);
}

// A resource a texture or surface object may name.
cudaError_t checkResource(const cudaResourceDesc& r, bool surface) {
    // Looks arrays up through findArray, which takes the registry lock, so the caller must not
    // hold it.
    switch (r.resType) {
        case cudaResourceTypeArray: {
            const Array* a = findArray(r.res.array.array);
            if (a == nullptr) return cudaErrorInvalidValue;
            // A surface needs an array created with the load/store flag; the linear and pitched
            // cases below refuse surfaces altogether.
            if (surface && !(a->flags & cudaArraySurfaceLoadStore)) return cudaErrorInvalidValue;
            return cudaSuccess;
        }
        case cudaResourceTypeLinear:
            if (surface || elementBytesOf(r.res.linear.desc) == 0) return cudaErrorInvalidValue;
            return isDeviceRange(r.res.linear.devPtr, r.res.linear.sizeInBytes) ? cudaSuccess
                                                                                 : cudaErrorInvalidValue;
        case cudaResourceTypePitch2D: {
            const size_t elem = elementBytesOf(r.res.pitch2D.desc);
            // A row of texels must fit in the pitch: 100 texels of 4 bytes need 400, so a pitch of
            // 512 passes.
            if (surface || elem == 0 || r.res.pitch2D.width * elem > r.res.pitch2D.pitchInBytes)
                return cudaErrorInvalidValue;
            // Unlike the spans in copyRows, this counts the last row's padding too: pitch 512 and
            // 10 rows need 5120 bytes of device memory.
            const size_t span = r.res.pitch2D.pitchInBytes * r.res.pitch2D.height;
            return isDeviceRange(r.res.pitch2D.devPtr, span) ? cudaSuccess : cudaErrorInvalidValue;
        }
        default: return cudaErrorInvalidValue;  // mipmapped arrays are not simulated
    }
}

}  // namespace

// A texture or surface object: a new handle naming its resource.
cudaError_t vexol::sim::cudart::createObject(bool surface, unsigned long long* handle, const cudaResourceDesc* res) {
    if (handle == nullptr || res == nullptr) return cudaErrorInvalidValue;
    // Must run before the lock below, since checking an array takes the same mutex.
    if (auto st = checkResource(*res, surface); st != cudaSuccess) return st;
    // The object stores a copy of the description and no ownership: it does not keep the array or
    // memory it names alive.
    std::lock_guard lock(objects().mu);
    *handle = objects().nextHandle++;
    (surface ? objects().surfaces : objects().textures)[*handle] = *res;
    return cudaSuccess;
}

// Destroying the null object does nothing; an unknown one is refused.
cudaError_t vexol::sim::cudart::destroyObject(bool surface, unsigned long long handle) {
    std::lock_guard lock(objects().mu);
    auto& live = surface ? objects().surfaces : objects().textures;
    // erase returns how many entries it removed, so a second destroy of the same handle is
    // refused. 0 is never given out and passes through the second test.
    return live.erase(handle) || handle == 0 ? cudaSuccess : cudaErrorInvalidValue;
}

// Copies the description out under the lock, so the caller's copy stays usable if the object is
// destroyed later. An unknown handle leaves *res untouched.
bool vexol::sim::cudart::objectResource(bool surface, unsigned long long handle, cudaResourceDesc* res) {
    std::lock_guard lock(objects().mu);
    const auto& live = surface ? objects().surfaces : objects().textures;
    auto it = live.find(handle);
    if (it == live.end()) return false;
    *res = it->second;
    return true;
}

cudaError_t vexol::sim::cudart::copyBlock(const CopyEnd& dst, const CopyEnd& src, size_t widthBytes, size_t height,
                                          size_t depth, cudaMemcpyKind kind, bool async, cudaStream_t stream,
                                          const char* function, CUpti_CallbackId cbid, const void* params) {
    // Comes before the ends are looked at, so an empty block succeeds even with an unknown array
    // handle, unlike in toArray2D.
    if (widthBytes == 0 || height == 0 || depth == 0) return cudaSuccess;
    // Resolves one side to an End. Pointer offsets are checked against pitch and height here,
    // array offsets against the extent in arrayEndAt.
    auto end = [&](const CopyEnd& c, End* e) {
        if (c.array == nullptr) {
            if (c.ptr == nullptr) return cudaErrorInvalidValue;
            // A pitch narrower than the rows it holds is refused.
            if (c.pitch < c.xBytes + widthBytes && (height > 1 || depth > 1)) return cudaErrorInvalidPitchValue;
            const size_t slicePitch = c.pitch * c.height;
            // With several slices, each must hold the rows it is asked for: y = 4 and height = 8
            // need a slice height of at least 12. With one slice the height is never stepped over
            // and is not checked.
            if (depth > 1 && c.height < c.y + height) return cudaErrorInvalidValue;
            *e = linearEnd(static_cast<const char*>(c.ptr) + c.z * slicePitch + c.y * c.pitch + c.xBytes, c.pitch,
                           slicePitch);
            return cudaSuccess;
        }
        const Array* a = findArray(c.array);
        if (a == nullptr) return cudaErrorInvalidResourceHandle;
        // Both the offset and the width are in bytes and must be whole elements. An array end out
        // of range still returns success here, and its null base is refused in copyRows.
        if (c.xBytes % a->elementBytes || widthBytes % a->elementBytes) return cudaErrorInvalidValue;
        *e = arrayEndAt(*a, c.xBytes, c.y, c.z, widthBytes, height, depth);
        return cudaSuccess;
    };
    End to, from;
    // The destination is resolved first, so its error is the one returned when both sides are
    // wrong.
    if (auto st = end(dst, &to); st != cudaSuccess) return st;
    if (auto st = end(src, &from); st != cudaSuccess) return st;
    // The final true marks the copy as a driver API call; the other callers of copyRows leave it
    // false.
    return copyRows(to, from, widthBytes, height, depth, kind, async, stream, function, cbid, params, true);
}

extern "C" {

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
    return api([&] {
        cudaMallocArray_v3020_params params{array, desc, width, height, flags};
        // Depth 0 makes this a 1D or 2D array, and height 0 makes it 1D; rows() and slices() count
        // those as 1.
        return device().runtimeCall("cudaMallocArray", CUPTI_RUNTIME_TRACE_CBID_cudaMallocArray_v3020, &params,
                                    [&] { return createArray(array, desc, {width, height, 0}, flags); });
    });
}

cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                              unsigned int flags) {
    return api([&] {
        cudaMalloc3DArray_v3020_params params{array, desc, extent, flags};
        return device().runtimeCall("cudaMalloc3DArray", CUPTI_RUNTIME_TRACE_CBID_cudaMalloc3DArray_v3020,
                                    &params, [&] { return createArray(array, desc, extent, flags); });
    });
}

cudaError_t cudaFreeArray(cudaArray_t array) {
    return api([&] {
        cudaFreeArray_v3020_params params{array};
        return device().runtimeCall("cudaFreeArray", CUPTI_RUNTIME_TRACE_CBID_cudaFreeArray_v3020, &params, [&] {
            // Freeing null succeeds; it has to be caught here because destroyArray refuses a
            // handle it does not know.
            if (array == nullptr) return cudaSuccess;
            return destroyArray(array);
        });
    });
}

cudaError_t cudaArrayGetInfo(cudaChannelFormatDesc* desc, cudaExtent* extent, unsigned int* flags,
                             cudaArray_t array) {
    return api([&] {
        cudaArrayGetInfo_v4010_params params{desc, extent, flags, array};
        return device().runtimeCall("cudaArrayGetInfo", CUPTI_RUNTIME_TRACE_CBID_cudaArrayGetInfo_v4010, &params,
                                    [&] {
                                        const Array* a = findArray(array);
                                        if (a == nullptr) return cudaErrorInvalidResourceHandle;
                                        // Each output may be null and is then skipped, so a caller
                                        // can ask for just one of the three.
                                        if (desc) *desc = a->desc;
                                        if (extent) *extent = a->extent;
                                        if (flags) *flags = a->flags;
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, cudaArray_const_t array) {
    return api([&] {
        cudaGetChannelDesc_v3020_params params{desc, array};
        return device().runtimeCall("cudaGetChannelDesc", CUPTI_RUNTIME_TRACE_CBID_cudaGetChannelDesc_v3020,
                                    &params, [&] {
                                        const Array* a = findArray(array);
                                        if (a == nullptr) return cudaErrorInvalidResourceHandle;
                                        // Unlike in cudaArrayGetInfo the output is required, and a
                                        // bad handle is reported before a missing output.
                                        if (desc == nullptr) return cudaErrorInvalidValue;
                                        *desc = a->desc;
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpy2DToArray_v3020_params params{dst, wOffset, hOffset, src, spitch, width, height, kind};
        // There is no runtimeCall around the copy functions. The name, callback id and params go
        // down to copyRows, which hands them to the device with the copy, so a copy refused
        // earlier never gets that far.
        return toArray2D(dst, wOffset, hOffset, src, spitch, width, height, kind, false, nullptr,
                         "cudaMemcpy2DToArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArray_v3020, &params);
    });
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream) {
    return api([&] {
        cudaMemcpy2DToArrayAsync_v3020_params params{dst,   wOffset, hOffset, src, spitch,
                                                     width, height,  kind,    stream};
        return toArray2D(dst, wOffset, hOffset, src, spitch, width, height, kind, true, stream,
                         "cudaMemcpy2DToArrayAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArrayAsync_v3020,
                         &params);
    });
}

cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                  size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpy2DFromArray_v3020_params params{dst, dpitch, src, wOffset, hOffset, width, height, kind};
        return fromArray2D(dst, dpitch, src, wOffset, hOffset, width, height, kind, false, nullptr,
                           "cudaMemcpy2DFromArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DFromArray_v3020, &params);
    });
}

cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                       size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream) {
    return api([&] {
        cudaMemcpy2DFromArrayAsync_v3020_params params{dst,   dpitch, src,  wOffset, hOffset,
                                                       width, height, kind, stream};
        return fromArray2D(dst, dpitch, src, wOffset, hOffset, width, height, kind, true, stream,
                           "cudaMemcpy2DFromArrayAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DFromArrayAsync_v3020,
                           &params);
    });
}

// The deprecated 1D forms: `count` bytes starting at (wOffset, hOffset), in
// whole rows of the array.
cudaError_t cudaMemcpyToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t count,
                              cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpyToArray_v3020_params params{dst, wOffset, hOffset, src, count, kind};
        // The count serves as both pitch and width of a single row, so the pitch check cannot
        // fail.
        return toArray2D(dst, wOffset, hOffset, src, count, count, 1, kind, false, nullptr, "cudaMemcpyToArray",
                         CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToArray_v3020, &params);
    });
}

cudaError_t cudaMemcpyFromArray(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset, size_t count,
                                cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpyFromArray_v3020_params params{dst, src, wOffset, hOffset, count, kind};
        return fromArray2D(dst, count, src, wOffset, hOffset, count, 1, kind, false, nullptr,
                           "cudaMemcpyFromArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromArray_v3020, &params);
    });
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) {
    return api([&] {
        cudaMemcpy3D_v3020_params params{p};
        // p may be null here: params only stores the pointer, and copy3D checks it before reading.
        return copy3D(p, false, nullptr, "cudaMemcpy3D", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3D_v3020, &params);
    });
}

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
    return api([&] {
        cudaMemcpy3DAsync_v3020_params params{p, stream};
        return copy3D(p, true, stream, "cudaMemcpy3DAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3DAsync_v3020,
                      &params);
    });
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const cudaResourceViewDesc* pResViewDesc) {
    return api([&] {
        cudaCreateTextureObject_v5000_params params{pTexObject, pResDesc, pTexDesc, pResViewDesc};
        return device().runtimeCall(
            "cudaCreateTextureObject", CUPTI_RUNTIME_TRACE_CBID_cudaCreateTextureObject_v5000, &params, [&] {
                // The texture description must be present but is not kept; the object remembers
                // only its resource.
                if (pTexDesc == nullptr) return cudaErrorInvalidValue;
                return createObject(false, pTexObject, pResDesc);
            });
    });
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    return api([&] {
        cudaDestroyTextureObject_v5000_params params{texObject};
        return device().runtimeCall("cudaDestroyTextureObject",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaDestroyTextureObject_v5000, &params,
                                    [&] { return destroyObject(false, texObject); });
    });
}

cudaError_t cudaGetTextureObjectResourceDesc(cudaResourceDesc* pResDesc, cudaTextureObject_t texObject) {
    return api([&] {
        // Answers straight from the registry without a runtimeCall. 0 is never a key, so the null
        // object is refused here although destroying it succeeds.
        if (pResDesc == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(objects().mu);
        auto it = objects().textures.find(texObject);
        if (it == objects().textures.end()) return cudaErrorInvalidValue;
        *pResDesc = it->second;
        return cudaSuccess;
    });
}

cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* pSurfObject, const cudaResourceDesc* pResDesc) {
    return api([&] {
        cudaCreateSurfaceObject_v5000_params params{pSurfObject, pResDesc};
        // Passing true sends the object to the surface map and applies the stricter resource
        // check.
        return device().runtimeCall("cudaCreateSurfaceObject",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaCreateSurfaceObject_v5000, &params,
                                    [&] { return createObject(true, pSurfObject, pResDesc); });
    });
}

cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surfObject) {
    return api([&] {
        cudaDestroySurfaceObject_v5000_params params{surfObject};
        return device().runtimeCall("cudaDestroySurfaceObject",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaDestroySurfaceObject_v5000, &params,
                                    [&] { return destroyObject(true, surfObject); });
    });
}

}  // extern "C"
