# The torch loop benchmark's program: x.add_(1) in a loop on the GPU, timed
# after a warm-up (so CUDA's and the tracer's start-up stay out of it).
# Prints the host CPU and wall time per op of the timed loop.
#
#   add_loop.py plain|profiler OPS
# profiler: the loop runs inside torch.profiler with CUDA activities.
import sys
import time

import torch

mode, ops = sys.argv[1], int(sys.argv[2])
warmup = max(200, ops // 10)
x = torch.zeros(1024, device="cuda")


def loop(n):
    for _ in range(n):
        x.add_(1)
    torch.cuda.synchronize()


def timed():
    loop(warmup)
    cpu, wall = time.thread_time_ns(), time.perf_counter_ns()
    loop(ops)
    return (time.thread_time_ns() - cpu) / ops / 1000, (time.perf_counter_ns() - wall) / ops / 1000


if mode == "profiler":
    from torch.profiler import ProfilerActivity, profile

    with profile(activities=[ProfilerActivity.CUDA]):
        cpu_us, wall_us = timed()
else:
    cpu_us, wall_us = timed()
print(f"{cpu_us:.3f} us CPU per op, {wall_us:.3f} us wall per op")
