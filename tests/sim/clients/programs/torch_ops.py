# PyTorch's common paths: elementwise ops, a reduction, host-device copies,
# randn, two streams, a captured and replayed CUDA graph, NVTX ranges.
import torch

print("available", torch.cuda.is_available(), torch.cuda.device_count())
x = torch.ones(1000, device="cuda")           # fill
y = (x * 2 + 1).sum()                          # mul, add, reduce
print("sum", y.item())                         # copy back
a = torch.randn(64, 64, device="cuda")         # normal distribution
s1, s2 = torch.cuda.Stream(), torch.cuda.Stream()
with torch.cuda.stream(s1):
    b = a * 3
with torch.cuda.stream(s2):
    c = a + 1
torch.cuda.synchronize()
with torch.cuda.nvtx.range("copies"):
    h = c.cpu()
    d = h.cuda()
static = torch.zeros(256, device="cuda")
torch.cuda.synchronize()
g = torch.cuda.CUDAGraph()
with torch.cuda.graph(g):
    static.mul_(2).add_(1)
for _ in range(3):
    g.replay()
torch.cuda.synchronize()
print("done")
