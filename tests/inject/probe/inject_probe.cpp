// A stand-in for an unmodified CUDA program, for the launcher and injection
// tests: it has no vexol code of its own. Its GPU is the simulated device,
// and its "CUDA initialisation" does what the driver does at cuInit: load the
// library named by CUDA_INJECTION64_PATH and call its InitializeInjection.
//
//   inject_probe SCENARIO [ARG]
//     return        NVTX-ranged kernels, then return from main
//     late-cuda     CUDA starts inside an NVTX range opened before it
//     nvtx          nested NVTX ranges on two threads, a named domain, a
//                   start/end range ended on another thread
//     exit-thread   kernels, then exit(5) from a second thread
//     wait-signal   kernels, print "ready", wait to be signalled
//     own-handler   installs its own SIGTERM handler before CUDA starts, prints
//                   "ready", and when the handler has run launches one more
//                   kernel and returns
//     exec-child    kernels, then a forked child execs "inject_probe return"
//     touch FILE    create FILE (proves the program ran)
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nvtx3/nvToolsExt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "backends/nvidia/platform/gpu_platform.h"
#include "sim/device/simulated_device.h"

namespace {

volatile sig_atomic_t g_terminated = 0;

void onTerminate(int) { g_terminated = 1; }

vexol::sim::SimulatedDevice& gpu() {
    static vexol::sim::SimulatedDevice device;
    return device;
}

void cudaInit() {
    vexol::platform::setPlatform(&gpu());
    const char* path = std::getenv("CUDA_INJECTION64_PATH");
    if (path == nullptr) return;
    void* library = ::dlopen(path, RTLD_NOW);
    auto* entry = library != nullptr ? reinterpret_cast<int (*)()>(::dlsym(library, "InitializeInjection")) : nullptr;
    if (entry == nullptr || entry() != 1) std::fprintf(stderr, "inject_probe: injection failed\n");
}

void launch(const char* kernel) {
    vexol::sim::SimKernel k;
    k.name = kernel;
    gpu().launchKernel(k, dim3(4), dim3(64));
}

void rangedWork() {
    nvtxRangePushA("outer");
    launch("probe_outer");
    nvtxRangePushA("inner");
    launch("probe_inner");
    nvtxRangePop();
    nvtxRangePop();
}

void nvtxScenario() {
    nvtxDomainHandle_t domain = nvtxDomainCreateA("probe_domain");
    nvtxRangeId_t crossing = nvtxRangeStartA("crossing");
    std::thread worker([&] {
        nvtxRangePushA("worker");
        nvtxEventAttributes_t attributes{};
        attributes.version = NVTX_VERSION;
        attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
        attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
        attributes.message.ascii = "in_domain";
        nvtxDomainRangePushEx(domain, &attributes);
        launch("probe_worker");
        nvtxDomainRangePop(domain);
        nvtxRangePop();
        nvtxRangeEnd(crossing);
    });
    rangedWork();
    worker.join();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "return";
    if (scenario == "touch") {
        std::ofstream(argc > 2 ? argv[2] : "touched") << "ran\n";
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
    if (scenario == "late-cuda") {
        nvtxRangePushA("main");
        cudaInit();
        launch("probe_main");
        nvtxRangePop();
        return 0;
    }
    cudaInit();
    if (scenario == "nvtx") {
        nvtxScenario();
        return 0;
    }
    rangedWork();
    if (scenario == "exit-thread") {
        std::thread([] { std::exit(5); }).detach();
        for (;;) ::pause();
    }
    if (scenario == "own-handler") {
        std::printf("ready\n");
        std::fflush(stdout);
        while (g_terminated == 0) ::sigsuspend(&unblocked);
        launch("probe_after_signal");
        return 0;
    }
    if (scenario == "wait-signal") {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (scenario == "exec-child") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(argv[0], argv[0], "return", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        launch("probe_after_child");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 0;
}
