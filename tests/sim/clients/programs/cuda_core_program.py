# cuda.core: an NVRTC Program compiled to a cubin, loaded and launched.
import numpy as np
from cuda.core import Device, LaunchConfig, Program, ProgramOptions, launch

dev = Device()
dev.set_current()
stream = dev.create_stream()
code = r"""
extern "C" __global__ void twice(float* out, const float* in, size_t n) {
  const size_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = 2.f * in[i];
}
"""
arch = "".join(str(v) for v in dev.compute_capability)
prog = Program(code, code_type="c++", options=ProgramOptions(std="c++17", arch=f"sm_{arch}"))
kernel = prog.compile("cubin").get_kernel("twice")
n = 1024
src = dev.allocate(n * 4, stream=stream)
dst = dev.allocate(n * 4, stream=stream)
launch(stream, LaunchConfig(grid=n // 128, block=128), kernel, dst, src, np.uint64(n))
stream.sync()
print("launched twice on", n, "elements")
