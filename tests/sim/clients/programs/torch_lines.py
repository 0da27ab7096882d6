# Launches from known Python lines, through an nn.Module (whose call passes
# through C code into Python again) and from a second thread; the marks name
# the lines check_python_lines.py expects in each launch's call stack.
import threading

import torch


class Scale(torch.nn.Module):
    def forward(self, x):
        return x * 3  # mark:forward


def fill():
    return torch.ones(256, device="cuda")  # mark:fill


def step(model, x):
    return model(x)  # mark:step


def add_in_thread(x, out):
    out.append(x + 2)  # mark:thread_add


x = fill()  # mark:call_fill
y = step(Scale(), x)  # mark:call_step
a = x + 1  # mark:add_a
b = x + 1  # mark:add_b
out = []
worker = threading.Thread(target=add_in_thread, args=(x, out))
worker.start()
worker.join()
torch.cuda.synchronize()
print("done")
