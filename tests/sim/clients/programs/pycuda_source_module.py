# PyCUDA: a SourceModule compiled by nvcc and called with In/Out arguments.
import numpy as np
import pycuda.autoinit
import pycuda.driver as drv
from pycuda.compiler import SourceModule
mod = SourceModule("""
__global__ void scale(float *dest, const float *a, float s) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  dest[i] = s * a[i];
}
""")
scale = mod.get_function("scale")
a = np.random.randn(1024).astype(np.float32)
dest = np.zeros_like(a)
scale(drv.Out(dest), drv.In(a), np.float32(2.0), block=(256, 1, 1), grid=(4, 1))
print("launched scale, registers", scale.num_regs)
