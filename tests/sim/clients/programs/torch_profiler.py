# torch.profiler, the most used CUPTI client besides vexol: a 20-op loop
# whose trace must hold every kernel with its time (in the profiler's own
# clock, which it registers with CUPTI).
import json
import os
import sys
import tempfile

import torch
from torch.profiler import ProfilerActivity, profile

x = torch.ones(1000, device="cuda")
torch.cuda.synchronize()
with profile(activities=[ProfilerActivity.CPU, ProfilerActivity.CUDA]) as prof:
    for _ in range(20):
        x = x * 1.5
    torch.cuda.synchronize()
path = os.path.join(tempfile.mkdtemp(), "trace.json")
prof.export_chrome_trace(path)
kernels = [e for e in json.load(open(path))["traceEvents"] if e.get("cat") == "kernel"]
timed = sum(1 for e in kernels if e.get("dur", 0) > 0)
print("kernels in trace", len(kernels), "timed", timed)
sys.exit(0 if len(kernels) == 20 and timed == 20 else 1)
