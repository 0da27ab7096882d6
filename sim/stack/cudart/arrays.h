#pragma once
// The runtime's CUDA arrays and texture/surface objects, for the driver's
// calls on them (cuArrayCreate, cuMemcpy2D/3D, cuTexObjectCreate...): one
// set of arrays and objects, whichever library made them.

#include <cuda_runtime_api.h>
#include <cupti_callbacks.h>

namespace vexol::sim::cudart {

// An array as created: its channels, extent (height and depth 0 for fewer
// dimensions) and flags.
struct ArrayInfo {
    cudaChannelFormatDesc desc{};
    cudaExtent extent{};
    unsigned int flags = 0;
};

cudaError_t createArray(cudaArray_t* out, const cudaChannelFormatDesc* desc, cudaExtent extent, unsigned int flags);
// cudaErrorInvalidValue for an array that does not exist.
cudaError_t destroyArray(cudaArray_t array);
bool arrayInfo(cudaArray_const_t array, ArrayInfo* info);

// One end of a block copy: an array (x in bytes, a multiple of its element
// size) or memory at ptr with rows of `pitch` bytes and slices of `height`
// rows.
struct CopyEnd {
    cudaArray_const_t array = nullptr;
    const void* ptr = nullptr;
    size_t xBytes = 0, y = 0, z = 0;
    size_t pitch = 0, height = 0;
};

// depth slices of height rows of widthBytes, reported as the driver call
// `function` (a literal) with its callback id and parameter block.
cudaError_t copyBlock(const CopyEnd& dst, const CopyEnd& src, size_t widthBytes, size_t height, size_t depth,
                      cudaMemcpyKind kind, bool async, cudaStream_t stream, const char* function,
                      CUpti_CallbackId cbid, const void* params);

// Texture (surface false) and surface objects.
cudaError_t createObject(bool surface, unsigned long long* handle, const cudaResourceDesc* res);
cudaError_t destroyObject(bool surface, unsigned long long handle);
bool objectResource(bool surface, unsigned long long handle, cudaResourceDesc* res);

}  // namespace vexol::sim::cudart
