// A CUDA program with NVTX ranges and no vexol code, for the launcher tests:
// they run it as `vexol-sim -- vexol-run OPTIONS -- inject_probe SCENARIO`.
//
//   inject_probe SCENARIO [ARG]
//     return        NVTX-ranged kernels, then return from main
//     nvtx          nested NVTX ranges on two threads, a named domain, a
//                   start/end range ended on another thread
//     late-cuda     CUDA starts inside an NVTX range opened before it
//     exit-thread   kernels, then exit(5) from a second thread
//     wait-signal   kernels, print "ready", wait to be signalled
//     own-handler   installs its own SIGTERM handler before CUDA starts, prints
//                   "ready", and when the handler has run launches one more
//                   kernel and returns
//     exec-child    kernels, then a forked child execs "inject_probe return"
//     touch FILE    create FILE without touching CUDA
//     quick-exit    kernels; a forked child that calls _exit(0); then _exit(3)
//     quick-exit-no-cuda   _exit(4) without touching CUDA
//     thread-cuda   CUDA starts on a second thread, inside NVTX ranges
//                   opened on both threads
//     last-device   works on the last device CUDA shows it (cudaSetDevice)
//     early-ranges  nested NVTX ranges, a domain range and a start/end range
//                   that all end before CUDA starts, then a ranged kernel
//     nvtx-only     the same ranges without ever touching CUDA, and one range
//                   still open at exit
#include <cuda_runtime.h>
#include <nvtx3/nvToolsExt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern "C" __global__ void probe_outer() {}
extern "C" __global__ void probe_inner() {}
extern "C" __global__ void probe_worker() {}
extern "C" __global__ void probe_main() {}
extern "C" __global__ void probe_after_signal() {}
extern "C" __global__ void probe_after_child() {}

namespace {

volatile sig_atomic_t g_terminated = 0;

void onTerminate(int) { g_terminated = 1; }

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "inject_probe: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

void rangedWork() {
    nvtxRangePushA("outer");
    probe_outer<<<4, 64>>>();
    nvtxRangePushA("inner");
    probe_inner<<<4, 64>>>();
    nvtxRangePop();
    nvtxRangePop();
    check(cudaGetLastError(), "launch");
}

nvtxEventAttributes_t asciiAttributes(const char* message) {
    nvtxEventAttributes_t attributes{};
    attributes.version = NVTX_VERSION;
    attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
    attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
    attributes.message.ascii = message;
    return attributes;
}

void nvtxScenario() {
    nvtxDomainHandle_t domain = nvtxDomainCreateA("probe_domain");
    nvtxRangeId_t crossing = nvtxRangeStartA("crossing");
    std::thread worker([&] {
        nvtxRangePushA("worker");
        const nvtxEventAttributes_t attributes = asciiAttributes("in_domain");
        nvtxDomainRangePushEx(domain, &attributes);
        probe_worker<<<4, 64>>>();
        nvtxDomainRangePop(domain);
        nvtxRangePop();
        nvtxRangeEnd(crossing);
    });
    rangedWork();
    worker.join();
}

// Ranges that all end before CUDA starts (if it ever does).
void rangesBeforeCuda() {
    nvtxDomainHandle_t domain = nvtxDomainCreateA("setup_domain");
    nvtxRangeId_t loading = nvtxRangeStartA("loading");
    nvtxRangePushA("setup");
    nvtxRangePushA("parse");
    nvtxRangePop();
    const nvtxEventAttributes_t attributes = asciiAttributes("plan");
    nvtxDomainRangePushEx(domain, &attributes);
    nvtxDomainRangePop(domain);
    nvtxRangePop();
    nvtxRangeEnd(loading);
}

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "return";
    if (scenario == "touch") {
        std::ofstream(argc > 2 ? argv[2] : "touched") << "ran\n";
        return 0;
    }
    if (scenario == "quick-exit-no-cuda") ::_exit(4);
    if (scenario == "early-ranges" || scenario == "nvtx-only") {
        rangesBeforeCuda();
        if (scenario == "nvtx-only") {
            nvtxRangePushA("open_at_exit");
            return 0;
        }
        nvtxRangePushA("main");
        probe_main<<<4, 64>>>();  // CUDA starts here
        nvtxRangePop();
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        return 0;
    }
    if (scenario == "thread-cuda") {
        nvtxRangePushA("main");
        std::thread worker([] {
            nvtxRangePushA("worker");
            probe_worker<<<4, 64>>>();  // CUDA starts here
            nvtxRangePop();
            check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        });
        worker.join();
        probe_main<<<4, 64>>>();
        nvtxRangePop();
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        return 0;
    }
    if (scenario == "last-device") {
        int count = 0;
        check(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
        std::printf("%d\n", count);
        std::fflush(stdout);
        check(cudaSetDevice(count - 1), "cudaSetDevice");
        nvtxRangePushA("last");
        probe_main<<<4, 64>>>();
        nvtxRangePop();
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        return 0;
    }
    if (scenario == "late-cuda") {
        nvtxRangePushA("main");
        probe_main<<<4, 64>>>();  // CUDA starts here
        nvtxRangePop();
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        return 0;
    }
    sigset_t term, unblocked;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (scenario == "own-handler") {
        // Blocked everywhere but in the main thread's sigsuspend below, so
        // the wait cannot miss it (threads started later inherit the mask).
        ::signal(SIGTERM, onTerminate);
        pthread_sigmask(SIG_BLOCK, &term, &unblocked);
    }
    check(cudaFree(nullptr), "cudaFree");  // CUDA starts here
    if (scenario == "nvtx") {
        nvtxScenario();
        return 0;
    }
    rangedWork();
    if (scenario == "quick-exit") {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        ::_exit(3);
    }
    if (scenario == "exit-thread") {
        std::thread([] { std::exit(5); }).detach();
        for (;;) ::pause();
    }
    if (scenario == "wait-signal") {
        ready();
        for (;;) ::pause();
    }
    if (scenario == "own-handler") {
        ready();
        while (g_terminated == 0) ::sigsuspend(&unblocked);
        probe_after_signal<<<1, 32>>>();
        return 0;
    }
    if (scenario == "exec-child") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(argv[0], argv[0], "return", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        probe_after_child<<<1, 32>>>();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 0;
}
