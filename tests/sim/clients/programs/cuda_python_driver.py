# cuda-python's driver API: NVRTC to a cubin, cuModuleLoadData, cuLaunchKernel and copies.
import numpy as np
from cuda.bindings import driver as cu, nvrtc

def check(r):
    err = r[0]
    if isinstance(err, cu.CUresult) and err != cu.CUresult.CUDA_SUCCESS:
        raise RuntimeError(f"CUDA error {err}")
    if isinstance(err, nvrtc.nvrtcResult) and err != nvrtc.nvrtcResult.NVRTC_SUCCESS:
        raise RuntimeError(f"NVRTC error {err}")
    return r[1:] if len(r) > 2 else (r[1] if len(r) == 2 else None)

src = b"""
extern "C" __global__ void saxpy(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
"""
check(cu.cuInit(0))
dev = check(cu.cuDeviceGet(0))
major = check(cu.cuDeviceGetAttribute(cu.CUdevice_attribute.CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev))
minor = check(cu.cuDeviceGetAttribute(cu.CUdevice_attribute.CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev))
ctx = check(cu.cuDevicePrimaryCtxRetain(dev))
check(cu.cuCtxSetCurrent(ctx))
prog = check(nvrtc.nvrtcCreateProgram(src, b"saxpy.cu", 0, [], []))
opts = [f"--gpu-architecture=sm_{major}{minor}".encode()]
check(nvrtc.nvrtcCompileProgram(prog, len(opts), opts))
size = check(nvrtc.nvrtcGetCUBINSize(prog))
cubin = b" " * size
check(nvrtc.nvrtcGetCUBIN(prog, cubin))
mod = check(cu.cuModuleLoadData(cubin))
fn = check(cu.cuModuleGetFunction(mod, b"saxpy"))
n = 1 << 16
x = np.random.rand(n).astype(np.float32)
y = np.random.rand(n).astype(np.float32)
dx = check(cu.cuMemAlloc(x.nbytes)); dy = check(cu.cuMemAlloc(y.nbytes))
stream = check(cu.cuStreamCreate(0))
check(cu.cuMemcpyHtoDAsync(dx, x.ctypes.data, x.nbytes, stream))
check(cu.cuMemcpyHtoDAsync(dy, y.ctypes.data, y.nbytes, stream))
a = np.array([2.0], dtype=np.float32); nn = np.array([n], dtype=np.int32)
pdx = np.array([int(dx)], dtype=np.uint64); pdy = np.array([int(dy)], dtype=np.uint64)
args = np.array([a.ctypes.data, pdx.ctypes.data, pdy.ctypes.data, nn.ctypes.data], dtype=np.uint64)
check(cu.cuLaunchKernel(fn, n // 256, 1, 1, 256, 1, 1, 0, stream, args.ctypes.data, 0))
out = np.empty_like(y)
check(cu.cuMemcpyDtoHAsync(out.ctypes.data, dy, y.nbytes, stream))
check(cu.cuStreamSynchronize(stream))
regs = check(cu.cuFuncGetAttribute(cu.CUfunction_attribute.CU_FUNC_ATTRIBUTE_NUM_REGS, fn))
print("launched saxpy, registers", regs, "copied back", out.nbytes, "bytes")
check(cu.cuMemFree(dx)); check(cu.cuMemFree(dy)); check(cu.cuModuleUnload(mod))
check(cu.cuStreamDestroy(stream)); check(cu.cuDevicePrimaryCtxRelease(dev))
