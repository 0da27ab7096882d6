// CUDA arrays, their copies, and texture and surface objects through the
// driver: the runtime's arrays and objects (cudart/arrays.h), so an array
// one library made is known to the other. The driver describes elements by
// format and channel count, the runtime by channel bits and kind; the two
// are converted both ways.

#include <cstring>

#include "sim/stack/cuda/driver_api.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// One row ties a driver format to its bits per channel and its runtime kind. The table is searched
// both ways: by `format` in formatOf, by `bits` and `kind` together in fromChannels. No pair of
// bits and kind may appear in two rows, or the way back would yield whichever came first.
struct Format {
    CUarray_format format;
    int bits;
    cudaChannelFormatKind kind;
};
// The formats with a runtime channel description; the others (normalised,
// block-compressed, video) are not simulated.
constexpr Format kFormats[] = {
    {CU_AD_FORMAT_UNSIGNED_INT8, 8, cudaChannelFormatKindUnsigned},
    {CU_AD_FORMAT_UNSIGNED_INT16, 16, cudaChannelFormatKindUnsigned},
    {CU_AD_FORMAT_UNSIGNED_INT32, 32, cudaChannelFormatKindUnsigned},
    {CU_AD_FORMAT_SIGNED_INT8, 8, cudaChannelFormatKindSigned},
    {CU_AD_FORMAT_SIGNED_INT16, 16, cudaChannelFormatKindSigned},
    {CU_AD_FORMAT_SIGNED_INT32, 32, cudaChannelFormatKindSigned},
    {CU_AD_FORMAT_HALF, 16, cudaChannelFormatKindFloat},
    {CU_AD_FORMAT_FLOAT, 32, cudaChannelFormatKindFloat},
};

// The result points into the static table, so it stays valid and must not be freed. Null means the
// format has no row, which toChannels turns into CUDA_ERROR_NOT_SUPPORTED.
const Format* formatOf(CUarray_format f) {
    for (const Format& k : kFormats)
        if (k.format == f) return &k;
    return nullptr;
}

// CUDA_ERROR_NOT_SUPPORTED for a format the simulation lacks; the channel
// count "may be 1, 2, or 4" (cuda.h, cuArrayCreate).
CUresult toChannels(CUarray_format format, unsigned channels, cudaChannelFormatDesc* desc) {
    // The count is judged before the format, so three channels of an unlisted format give
    // CUDA_ERROR_INVALID_VALUE. Both checks come before the first write, so a refusal leaves
    // `desc` as it was.
    if (channels != 1 && channels != 2 && channels != 4) return CUDA_ERROR_INVALID_VALUE;
    const Format* f = formatOf(format);
    if (f == nullptr) return CUDA_ERROR_NOT_SUPPORTED;
    *desc = {};
    desc->f = f->kind;
    desc->x = f->bits;
    // Unused channels keep the zero from the reset, and fromChannels counts channels by that zero.
    // CU_AD_FORMAT_HALF with two channels becomes x = 16, y = 16, z = 0, w = 0 with the float
    // kind.
    if (channels >= 2) desc->y = f->bits;
    if (channels == 4) desc->z = desc->w = f->bits;
    return CUDA_SUCCESS;
}

// The reverse of toChannels: the non-zero widths give the channel count, then x and the kind pick
// the row. Widths 8, 8, 8, 8 of the unsigned kind give CU_AD_FORMAT_UNSIGNED_INT8 and 4. Only x is
// compared, which is enough for what toChannels builds, as its used channels share one width. When
// no row fits, the result is false and `format` is not written, though `channels` already is.
bool fromChannels(const cudaChannelFormatDesc& d, CUarray_format* format, unsigned* channels) {
    *channels = (d.x != 0) + (d.y != 0) + (d.z != 0) + (d.w != 0);
    for (const Format& k : kFormats)
        if (k.bits == d.x && k.kind == d.f) {
            *format = k.format;
            return true;
        }
    return false;
}

// Shared by both array-creating entry points, which differ only in the extent and flags they
// supply. The checks run in a fixed order that decides which error wins: null output, then no
// current context, then the channel count and the format.
CUresult create(CUarray* out, CUarray_format format, unsigned channels, cudaExtent extent, unsigned flags) {
    if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    cudaChannelFormatDesc desc;
    if (CUresult r = toChannels(format, channels, &desc); r != CUDA_SUCCESS) return r;
    // A CUarray and a cudaArray_t are the same handle under two names, so the runtime writes its
    // result straight into the caller's variable. Its status is translated to a CUresult on the
    // way out.
    return toDriver(runtime().createArray(reinterpret_cast<cudaArray_t*>(out), &desc, extent, flags));
}

// Looks the array up in the runtime and restates its description in driver terms. `depth` and
// `flags` may be null when the caller has no use for them; the other outputs must be valid. A
// failure can come after `channels` is written, so callers pass fields of a local descriptor, not
// the program's own.
CUresult describe(CUarray array, size_t* width, size_t* height, size_t* depth, CUarray_format* format,
                  unsigned* channels, unsigned* flags) {
    cudart::ArrayInfo info;
    if (!runtime().arrayInfo(reinterpret_cast<cudaArray_const_t>(array), &info)) return CUDA_ERROR_INVALID_HANDLE;
    // The array is known at this point, but its elements match no driver format in the table, so
    // the error concerns support and not the handle.
    if (!fromChannels(info.desc, format, channels)) return CUDA_ERROR_NOT_SUPPORTED;
    *width = info.extent.width;
    *height = info.extent.height;
    if (depth) *depth = info.extent.depth;
    if (flags) *flags = info.flags;
    return CUDA_SUCCESS;
}

// One end of a 2D or 3D copy as its memory type names it. Arrays are device
// memory, unified memory is whatever the address is.
struct End {
    // The address or array, with offsets and pitch, in the form copyBlock takes.
    cudart::CopyEnd end;
    // Read by kindOf to name the direction of the copy. With both flags false the end is host
    // memory.
    bool onDevice = false;
    // Overrides `onDevice` in kindOf: the address alone does not say here which side it is on.
    bool unified = false;
};

// A memory type as the program wrote it: any value, read without assuming
// it is one of the enum's.
unsigned rawType(const CUmemorytype& t) {
    // The copy takes exactly sizeof(unsigned) bytes, so it relies on the enum being stored at that
    // width. A value outside the enum then reaches the default case of endOf as a plain number and
    // is refused there.
    unsigned v = 0;
    std::memcpy(&v, &t, sizeof v);
    return v;
}

// Fills one end of a copy from a descriptor's fields. Of `host`, `dev` and `array`, only the one
// that `type` selects is read, so the others may hold anything. `end` is reset here but the two
// flags are not, so each call needs a freshly made End. After an error the End is partly filled
// and must not be used.
CUresult endOf(unsigned type, const void* host, CUdeviceptr dev, CUarray array, size_t x, size_t y, size_t z,
               size_t pitch, size_t height, End* e) {
    e->end = {};
    e->end.xBytes = x;
    e->end.y = y;
    e->end.z = z;
    e->end.pitch = pitch;
    e->end.height = height;
    switch (type) {
        // Neither flag is set, which is how kindOf recognises a host end.
        case CU_MEMORYTYPE_HOST:
            e->end.ptr = host;
            return CUDA_SUCCESS;
        case CU_MEMORYTYPE_DEVICE:
            e->end.ptr = reinterpret_cast<const void*>(static_cast<uintptr_t>(dev));
            e->onDevice = true;
            return CUDA_SUCCESS;
        // A unified address arrives in the device field, not the host one, even when it refers to
        // host memory.
        case CU_MEMORYTYPE_UNIFIED:
            e->end.ptr = reinterpret_cast<const void*>(static_cast<uintptr_t>(dev));
            e->unified = true;
            return CUDA_SUCCESS;
        // The array goes in its own field and `ptr` keeps the null from the reset. This is the one
        // memory type whose handle is checked for null here.
        case CU_MEMORYTYPE_ARRAY:
            if (array == nullptr) return CUDA_ERROR_INVALID_VALUE;
            e->end.array = reinterpret_cast<cudaArray_const_t>(array);
            e->onDevice = true;
            return CUDA_SUCCESS;
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

// One unified end is enough to make the whole copy cudaMemcpyDefault, even if the other end is
// plainly host or device. Otherwise the two `onDevice` flags decide: host memory into an array is
// cudaMemcpyHostToDevice, since endOf marks arrays as on the device.
cudaMemcpyKind kindOf(const End& dst, const End& src) {
    if (dst.unified || src.unified) return cudaMemcpyDefault;
    if (src.onDevice) return dst.onDevice ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
    return dst.onDevice ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost;
}

// The one way into the runtime for the 1D, 2D and 3D copies. `width` is in bytes, `height` in rows
// and `depth` in slices, and the destination comes before the source. The entry point's name,
// callback id and parameter block travel along to copyBlock, so a copy refused before this point
// never hands them on.
CUresult copyBetween(const End& dst, const End& src, size_t width, size_t height, size_t depth, bool async,
                     CUstream stream, const char* name, CUpti_CallbackId cbid, const void* params) {
    return toDriver(runtime().copyBlock(dst.end, src.end, width, height, depth, kindOf(dst, src), async,
                                        runtimeStream(stream), name, cbid, params));
}

// Builds both ends from the descriptor, then copies. The context is checked before the descriptor
// pointer, so a null descriptor without a context reports CUDA_ERROR_INVALID_CONTEXT.
CUresult copy2D(const CUDA_MEMCPY2D* p, bool async, CUstream stream, const char* name, CUpti_CallbackId cbid,
                const void* params) {
    return guarded([&]() -> CUresult {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        if (p == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Made anew for each copy, so both flags start out false as endOf requires.
        End src, dst;
        // A 2D descriptor has no slice and no slice height, so both are given as 0.
        if (CUresult r = endOf(rawType(p->srcMemoryType), p->srcHost, p->srcDevice, p->srcArray, p->srcXInBytes,
                               p->srcY, 0, p->srcPitch, 0, &src);
            r != CUDA_SUCCESS)
            return r;
        if (CUresult r = endOf(rawType(p->dstMemoryType), p->dstHost, p->dstDevice, p->dstArray, p->dstXInBytes,
                               p->dstY, 0, p->dstPitch, 0, &dst);
            r != CUDA_SUCCESS)
            return r;
        // A 2D copy is a block one slice deep. WidthInBytes of 64 with Height of 16 asks for 16
        // rows of 64 bytes, 1024 bytes in all, whatever the pitches are.
        return copyBetween(dst, src, p->WidthInBytes, p->Height, 1, async, stream, name, cbid, params);
    });
}

// Follows copy2D, with the slice offset, the slice height and the depth taken from the descriptor
// as well.
CUresult copy3D(const CUDA_MEMCPY3D* p, bool async, CUstream stream, const char* name, CUpti_CallbackId cbid,
                const void* params) {
    return guarded([&]() -> CUresult {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        // The reserved fields have to be null, so a descriptor that was not cleared before being
        // filled in can be refused here.
        if (p == nullptr || p->reserved0 != nullptr || p->reserved1 != nullptr) return CUDA_ERROR_INVALID_VALUE;
        if (p->srcLOD != 0 || p->dstLOD != 0) return CUDA_ERROR_INVALID_VALUE;  // no mipmapped arrays here
        End src, dst;
        // The source height is the number of rows in a whole slice of the source, not the number
        // copied. With a pitch of 256 and a height of 8, one slice spans 2048 bytes even if the
        // copy takes only three rows of it.
        if (CUresult r = endOf(rawType(p->srcMemoryType), p->srcHost, p->srcDevice, p->srcArray, p->srcXInBytes,
                               p->srcY, p->srcZ, p->srcPitch, p->srcHeight, &src);
            r != CUDA_SUCCESS)
            return r;
        if (CUresult r = endOf(rawType(p->dstMemoryType), p->dstHost, p->dstDevice, p->dstArray, p->dstXInBytes,
                               p->dstY, p->dstZ, p->dstPitch, p->dstHeight, &dst);
            r != CUDA_SUCCESS)
            return r;
        return copyBetween(dst, src, p->WidthInBytes, p->Height, p->Depth, async, stream, name, cbid, params);
    });
}

// The 1D copies: `bytes` from an offset into the array's first row.
CUresult copy1D(unsigned dstType, const void* dstPtr, CUarray dstArray, size_t dstOffset, unsigned srcType,
                const void* srcPtr, CUarray srcArray, size_t srcOffset, size_t bytes, bool async, CUstream stream,
                const char* name, CUpti_CallbackId cbid, const void* params) {
    // Each entry point fixes the two memory types itself, so no raw type has to be read from the
    // program as in the 2D and 3D copies.
    return guarded([&]() -> CUresult {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        End src, dst;
        // endOf takes a host pointer and a device address separately and reads the one its type
        // selects. Giving it the same value in both forms lets one parameter serve for either kind
        // of memory.
        const auto dev = [](const void* p) { return CUdeviceptr(reinterpret_cast<uintptr_t>(p)); };
        // A single row starting at row 0 of slice 0. Its pitch is simply the byte count, and the
        // slice height is 0 as there is no second slice to reach.
        if (CUresult r = endOf(srcType, srcPtr, dev(srcPtr), srcArray, srcOffset, 0, 0, bytes, 0, &src);
            r != CUDA_SUCCESS)
            return r;
        if (CUresult r = endOf(dstType, dstPtr, dev(dstPtr), dstArray, dstOffset, 0, 0, bytes, 0, &dst);
            r != CUDA_SUCCESS)
            return r;
        // One row in one slice: 100 bytes go down as a block of 100 by 1 by 1.
        return copyBetween(dst, src, bytes, 1, 1, async, stream, name, cbid, params);
    });
}

// The runtime's resource description of a driver one.
CUresult toRuntime(const CUDA_RESOURCE_DESC& d, cudaResourceDesc* r) {
    if (d.flags != 0) return CUDA_ERROR_INVALID_VALUE;  // "Flags (must be zero)"
    *r = {};
    // The resource type says which member of the union is meaningful, so only that member is read.
    // After an error `r` may be partly filled, and createObject then drops it.
    switch (d.resType) {
        case CU_RESOURCE_TYPE_ARRAY:
            r->resType = cudaResourceTypeArray;
            r->res.array.array = reinterpret_cast<cudaArray_t>(d.res.array.hArray);
            return CUDA_SUCCESS;
        case CU_RESOURCE_TYPE_LINEAR:
            r->resType = cudaResourceTypeLinear;
            // The driver's address is an integer and the runtime's a pointer, so it passes through
            // uintptr_t.
            r->res.linear.devPtr = reinterpret_cast<void*>(static_cast<uintptr_t>(d.res.linear.devPtr));
            r->res.linear.sizeInBytes = d.res.linear.sizeInBytes;
            // The conversion of the elements comes last and its status is the result, so a bad
            // channel count or an unlisted format refuses the whole resource.
            return toChannels(d.res.linear.format, d.res.linear.numChannels, &r->res.linear.desc);
        case CU_RESOURCE_TYPE_PITCH2D:
            r->resType = cudaResourceTypePitch2D;
            r->res.pitch2D.devPtr = reinterpret_cast<void*>(static_cast<uintptr_t>(d.res.pitch2D.devPtr));
            r->res.pitch2D.width = d.res.pitch2D.width;
            r->res.pitch2D.height = d.res.pitch2D.height;
            r->res.pitch2D.pitchInBytes = d.res.pitch2D.pitchInBytes;
            return toChannels(d.res.pitch2D.format, d.res.pitch2D.numChannels, &r->res.pitch2D.desc);
        // A valid resource type that the simulation does not offer, kept apart from the default
        // case, where the value is no resource type at all.
        case CU_RESOURCE_TYPE_MIPMAPPED_ARRAY:
            return CUDA_ERROR_NOT_SUPPORTED;
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

// The way back from toRuntime, for reporting an object's resource to the program.
void toDriverDesc(const cudaResourceDesc& r, CUDA_RESOURCE_DESC* d) {
    // Clears the whole structure, including `flags` and the parts of the union that the chosen
    // member does not cover, so the program gets zeros there and not leftovers of its own buffer.
    std::memset(d, 0, sizeof(*d));
    switch (r.resType) {
        case cudaResourceTypeArray:
            d->resType = CU_RESOURCE_TYPE_ARRAY;
            d->res.array.hArray = reinterpret_cast<CUarray>(r.res.array.array);
            break;
        case cudaResourceTypeLinear:
            d->resType = CU_RESOURCE_TYPE_LINEAR;
            d->res.linear.devPtr = CUdeviceptr(reinterpret_cast<uintptr_t>(r.res.linear.devPtr));
            d->res.linear.sizeInBytes = r.res.linear.sizeInBytes;
            // Restores the format and channel count that toChannels had spread over the channel
            // widths.
            fromChannels(r.res.linear.desc, &d->res.linear.format, &d->res.linear.numChannels);
            break;
        case cudaResourceTypePitch2D:
            d->resType = CU_RESOURCE_TYPE_PITCH2D;
            d->res.pitch2D.devPtr = CUdeviceptr(reinterpret_cast<uintptr_t>(r.res.pitch2D.devPtr));
            d->res.pitch2D.width = r.res.pitch2D.width;
            d->res.pitch2D.height = r.res.pitch2D.height;
            d->res.pitch2D.pitchInBytes = r.res.pitch2D.pitchInBytes;
            fromChannels(r.res.pitch2D.desc, &d->res.pitch2D.format, &d->res.pitch2D.numChannels);
            break;
        default:
            break;
    }
}

// Serves textures and surfaces alike, with `surface` telling the runtime which one to make. Both
// handle types are unsigned long long, so one pointer type fits both. The driver description is
// converted into a local first, and nothing is asked of the runtime if that fails.
CUresult createObject(bool surface, unsigned long long* handle, const CUDA_RESOURCE_DESC* res) {
    if (handle == nullptr || res == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    cudaResourceDesc r;
    if (CUresult st = toRuntime(*res, &r); st != CUDA_SUCCESS) return st;
    return toDriver(runtime().createObject(surface, handle, &r));
}

// Finds the object's runtime description and converts it for the program. An unknown handle
// returns before the conversion, so `res` keeps its old content. No current context is required
// here, unlike in createObject.
CUresult objectResource(bool surface, unsigned long long handle, CUDA_RESOURCE_DESC* res) {
    if (res == nullptr) return CUDA_ERROR_INVALID_VALUE;
    cudaResourceDesc r;
    if (!runtime().objectResource(surface, handle, &r)) return CUDA_ERROR_INVALID_HANDLE;
    toDriverDesc(r, res);
    return CUDA_SUCCESS;
}

// Lets the 1D copies pass a device address through the same pointer parameter as a host one.
// copy1D turns it back into a CUdeviceptr with the same value.
const void* devicePointer(CUdeviceptr p) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(p)); }

}  // namespace

// ---- arrays ------------------------------------------------------------------

// "the CUDA array is one-dimensional if height is 0, two-dimensional
// otherwise" (cuArrayCreate); a 3D descriptor's zero extents likewise.
VEXOL_DRIVER_EXPORT CUresult cuArrayCreate_v2(CUarray* pHandle, const CUDA_ARRAY_DESCRIPTOR* pAllocateArray) {
    // The arguments are packed in the layout CUPTI defines for this function. The parameter type,
    // the name and the callback id must all belong to the same entry point, because a tool uses
    // the id to decide how to read the block. The other entry points follow the same pattern.
    cuArrayCreate_v2_params params{pHandle, pAllocateArray};
    return call("cuArrayCreate_v2", CUPTI_DRIVER_TRACE_CBID_cuArrayCreate_v2, &params, [&] {
        // The check sits inside the lambda, so a refused call still goes through call() like a
        // successful one.
        if (pAllocateArray == nullptr) return CUDA_ERROR_INVALID_VALUE;
        const CUDA_ARRAY_DESCRIPTOR& d = *pAllocateArray;
        // Depth is fixed at 0 and the height is passed as given: a width of 64 with height 0
        // becomes {64, 0, 0}, a one-dimensional array.
        return create(pHandle, d.Format, d.NumChannels, {d.Width, d.Height, 0}, 0);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuArray3DCreate_v2(CUarray* pHandle, const CUDA_ARRAY3D_DESCRIPTOR* pAllocateArray) {
    cuArray3DCreate_v2_params params{pHandle, pAllocateArray};
    return call("cuArray3DCreate_v2", CUPTI_DRIVER_TRACE_CBID_cuArray3DCreate_v2, &params, [&] {
        if (pAllocateArray == nullptr) return CUDA_ERROR_INVALID_VALUE;
        const CUDA_ARRAY3D_DESCRIPTOR& d = *pAllocateArray;
        // Depth and flags go on unchanged, so the flag bits must mean the same to the driver's
        // callers as to createArray.
        return create(pHandle, d.Format, d.NumChannels, {d.Width, d.Height, d.Depth}, d.Flags);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuArrayDestroy(CUarray hArray) {
    cuArrayDestroy_params params{hArray};
    return call("cuArrayDestroy", CUPTI_DRIVER_TRACE_CBID_cuArrayDestroy, &params, [&] {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        if (hArray == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        // Whatever reason the runtime gives for refusing, the program sees
        // CUDA_ERROR_INVALID_HANDLE; toDriver is deliberately not used to pass the reason on.
        return runtime().destroyArray(reinterpret_cast<cudaArray_t>(hArray)) == cudaSuccess ? CUDA_SUCCESS
                                                                                            : CUDA_ERROR_INVALID_HANDLE;
    });
}

// The 1D/2D descriptor cannot hold a depth: a layered or 3D array is refused.
VEXOL_DRIVER_EXPORT CUresult cuArrayGetDescriptor_v2(CUDA_ARRAY_DESCRIPTOR* pArrayDescriptor, CUarray hArray) {
    cuArrayGetDescriptor_v2_params params{pArrayDescriptor, hArray};
    return call("cuArrayGetDescriptor_v2", CUPTI_DRIVER_TRACE_CBID_cuArrayGetDescriptor_v2, &params, [&] {
        if (pArrayDescriptor == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Filled locally and copied out only at the end, so a bad handle or an array with depth
        // leaves the program's descriptor untouched.
        CUDA_ARRAY_DESCRIPTOR d{};
        size_t depth = 0;
        if (CUresult r = describe(hArray, &d.Width, &d.Height, &depth, &d.Format, &d.NumChannels, nullptr);
            r != CUDA_SUCCESS)
            return r;
        if (depth != 0) return CUDA_ERROR_INVALID_VALUE;
        *pArrayDescriptor = d;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuArray3DGetDescriptor_v2(CUDA_ARRAY3D_DESCRIPTOR* pArrayDescriptor, CUarray hArray) {
    cuArray3DGetDescriptor_v2_params params{pArrayDescriptor, hArray};
    return call("cuArray3DGetDescriptor_v2", CUPTI_DRIVER_TRACE_CBID_cuArray3DGetDescriptor_v2, &params, [&] {
        if (pArrayDescriptor == nullptr) return CUDA_ERROR_INVALID_VALUE;
        CUDA_ARRAY3D_DESCRIPTOR d{};
        // With room for depth and flags, this descriptor needs no check on the array's shape. It
        // too is filled locally first and copied out on success.
        if (CUresult r = describe(hArray, &d.Width, &d.Height, &d.Depth, &d.Format, &d.NumChannels, &d.Flags);
            r != CUDA_SUCCESS)
            return r;
        *pArrayDescriptor = d;
        return CUDA_SUCCESS;
    });
}

// ---- copies --------------------------------------------------------------------

VEXOL_DRIVER_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
    // The copies do not go through call(). The block, name and id are passed down to copyBlock
    // instead, and copy2D supplies the guard.
    cuMemcpy2D_v2_params params{pCopy};
    return copy2D(pCopy, false, nullptr, "cuMemcpy2D_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2D_v2, &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) {
    cuMemcpy2DUnaligned_v2_params params{pCopy};
    // Takes the same path as cuMemcpy2D_v2; only the name, id and parameter block differ, so a
    // tool can tell the two apart.
    return copy2D(pCopy, false, nullptr, "cuMemcpy2DUnaligned_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DUnaligned_v2,
                  &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
    cuMemcpy2DAsync_v2_params params{pCopy, hStream};
    // Only the async flag and the stream set this apart from the synchronous copy, which passes
    // false and a null stream.
    return copy2D(pCopy, true, hStream, "cuMemcpy2DAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DAsync_v2, &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpy3D_v2(const CUDA_MEMCPY3D* pCopy) {
    cuMemcpy3D_v2_params params{pCopy};
    return copy3D(pCopy, false, nullptr, "cuMemcpy3D_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy3D_v2, &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpy3DAsync_v2(const CUDA_MEMCPY3D* pCopy, CUstream hStream) {
    cuMemcpy3DAsync_v2_params params{pCopy, hStream};
    return copy3D(pCopy, true, hStream, "cuMemcpy3DAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy3DAsync_v2, &params);
}

VEXOL_DRIVER_EXPORT CUresult cuMemcpyHtoA_v2(CUarray dstArray, size_t dstOffset, const void* srcHost,
                                             size_t ByteCount) {
    cuMemcpyHtoA_v2_params params{dstArray, dstOffset, srcHost, ByteCount};
    // The array end has no pointer and the host end no array. The offset applies to the array
    // alone, so the host side starts at 0.
    return copy1D(CU_MEMORYTYPE_ARRAY, nullptr, dstArray, dstOffset, CU_MEMORYTYPE_HOST, srcHost, nullptr, 0, ByteCount,
                  false, nullptr, "cuMemcpyHtoA_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoA_v2, &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyAtoH_v2(void* dstHost, CUarray srcArray, size_t srcOffset, size_t ByteCount) {
    cuMemcpyAtoH_v2_params params{dstHost, srcArray, srcOffset, ByteCount};
    // The mirror of cuMemcpyHtoA_v2: the offset now belongs to the source, and the destination
    // starts at 0.
    return copy1D(CU_MEMORYTYPE_HOST, dstHost, nullptr, 0, CU_MEMORYTYPE_ARRAY, nullptr, srcArray, srcOffset, ByteCount,
                  false, nullptr, "cuMemcpyAtoH_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoH_v2, &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyDtoA_v2(CUarray dstArray, size_t dstOffset, CUdeviceptr srcDevice,
                                             size_t ByteCount) {
    cuMemcpyDtoA_v2_params params{dstArray, dstOffset, srcDevice, ByteCount};
    // The device address already points at the first byte, so its own offset is 0 and `dstOffset`
    // counts only within the array.
    return copy1D(CU_MEMORYTYPE_ARRAY, nullptr, dstArray, dstOffset, CU_MEMORYTYPE_DEVICE, devicePointer(srcDevice),
                  nullptr, 0, ByteCount, false, nullptr, "cuMemcpyDtoA_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoA_v2,
                  &params);
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyAtoD_v2(CUdeviceptr dstDevice, CUarray srcArray, size_t srcOffset,
                                             size_t ByteCount) {
    cuMemcpyAtoD_v2_params params{dstDevice, srcArray, srcOffset, ByteCount};
    return copy1D(CU_MEMORYTYPE_DEVICE, devicePointer(dstDevice), nullptr, 0, CU_MEMORYTYPE_ARRAY, nullptr, srcArray,
                  srcOffset, ByteCount, false, nullptr, "cuMemcpyAtoD_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoD_v2,
                  &params);
}

// ---- texture and surface objects ---------------------------------------------

VEXOL_DRIVER_EXPORT CUresult cuTexObjectCreate(CUtexObject* pTexObject, const CUDA_RESOURCE_DESC* pResDesc,
                                               const CUDA_TEXTURE_DESC* pTexDesc,
                                               const CUDA_RESOURCE_VIEW_DESC* pResViewDesc) {
    cuTexObjectCreate_params params{pTexObject, pResDesc, pTexDesc, pResViewDesc};
    return call("cuTexObjectCreate", CUPTI_DRIVER_TRACE_CBID_cuTexObjectCreate, &params, [&] {
        if (pTexDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
        return createObject(false, pTexObject, pResDesc);
    });
}
VEXOL_DRIVER_EXPORT CUresult cuTexObjectDestroy(CUtexObject texObject) {
    cuTexObjectDestroy_params params{texObject};
    // `false` selects textures throughout this section and `true` surfaces. It has to match the
    // flag the object was created with.
    return call("cuTexObjectDestroy", CUPTI_DRIVER_TRACE_CBID_cuTexObjectDestroy, &params,
                [&] { return toDriver(runtime().destroyObject(false, texObject)); });
}
VEXOL_DRIVER_EXPORT CUresult cuTexObjectGetResourceDesc(CUDA_RESOURCE_DESC* pResDesc, CUtexObject texObject) {
    cuTexObjectGetResourceDesc_params params{pResDesc, texObject};
    return call("cuTexObjectGetResourceDesc", CUPTI_DRIVER_TRACE_CBID_cuTexObjectGetResourceDesc, &params,
                [&] { return objectResource(false, texObject, pResDesc); });
}

VEXOL_DRIVER_EXPORT CUresult cuSurfObjectCreate(CUsurfObject* pSurfObject, const CUDA_RESOURCE_DESC* pResDesc) {
    cuSurfObjectCreate_params params{pSurfObject, pResDesc};
    // A surface is described by its resource alone, so there is no further descriptor to check
    // before createObject.
    return call("cuSurfObjectCreate", CUPTI_DRIVER_TRACE_CBID_cuSurfObjectCreate, &params,
                [&] { return createObject(true, pSurfObject, pResDesc); });
}
VEXOL_DRIVER_EXPORT CUresult cuSurfObjectDestroy(CUsurfObject surfObject) {
    cuSurfObjectDestroy_params params{surfObject};
    return call("cuSurfObjectDestroy", CUPTI_DRIVER_TRACE_CBID_cuSurfObjectDestroy, &params,
                [&] { return toDriver(runtime().destroyObject(true, surfObject)); });
}
VEXOL_DRIVER_EXPORT CUresult cuSurfObjectGetResourceDesc(CUDA_RESOURCE_DESC* pResDesc, CUsurfObject surfObject) {
    cuSurfObjectGetResourceDesc_params params{pResDesc, surfObject};
    return call("cuSurfObjectGetResourceDesc", CUPTI_DRIVER_TRACE_CBID_cuSurfObjectGetResourceDesc, &params,
                [&] { return objectResource(true, surfObject, pResDesc); });
}
