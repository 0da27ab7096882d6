# numba-cuda: a @cuda.jit kernel on device arrays.
import numpy as np
from numba import cuda
print("available", cuda.is_available())
@cuda.jit
def add(x, y, out):
    i = cuda.grid(1)
    if i < x.size:
        out[i] = x[i] + y[i]
n = 4096
x = np.arange(n, dtype=np.float32); y = np.ones(n, dtype=np.float32)
dx = cuda.to_device(x); dy = cuda.to_device(y); dout = cuda.device_array_like(x)
add[n // 128, 128](dx, dy, dout)
cuda.synchronize()
out = dout.copy_to_host()
print("launched add on", n, "elements")
