// A CUDA program without vexol code that does what daemons, launchers and
// batch jobs do to their own process, for the launcher tests:
// `vexol-sim -- vexol-run OPTIONS -- hostile_probe SCENARIO ARGS`.
//
//   close-descriptors N      CUDA starts, every descriptor from 3 to 1023 is
//                            closed (closefrom(3)), then N kernels
//   daemonize DIR N          N kernels, chdir(DIR), descriptors 3 to 1023
//                            closed, N kernels more
//   file-size-limit BYTES N  the file-size limit (ulimit -f) set to BYTES,
//                            then N kernels; prints "SIGXFSZ blocked" or
//                            "SIGXFSZ unblocked" (the main thread's mask at
//                            the end)
//   touch FILE               creates FILE without touching CUDA
//
// Every scenario but touch synchronises at the end and returns 0.
#include <cuda_runtime.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __global__ void hostile_kernel() {}

namespace {

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "hostile_probe: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

void launch(long n) {
    for (long i = 0; i < n; ++i) hostile_kernel<<<1, 32>>>();
    check(cudaGetLastError(), "launch");
}

// Then a pause, as a daemon's set-up takes: whatever vexol does about it
// has happened before the kernels come.
void closeDescriptorsFrom3() {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::usleep(200'000);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "touch" && argc > 2) {
        std::ofstream(argv[2]) << "ran\n";
        return 0;
    }
    if (scenario == "close-descriptors" && argc > 2) {
        check(cudaFree(nullptr), "cudaFree");
        closeDescriptorsFrom3();
        launch(std::atol(argv[2]));
    } else if (scenario == "daemonize" && argc > 3) {
        check(cudaFree(nullptr), "cudaFree");
        launch(std::atol(argv[3]));
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        if (::chdir(argv[2]) != 0) return 1;
        closeDescriptorsFrom3();
        launch(std::atol(argv[3]));
    } else if (scenario == "file-size-limit" && argc > 3) {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(std::atoll(argv[2]));
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        launch(std::atol(argv[3]));
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        std::printf("SIGXFSZ %s\n", sigismember(&mask, SIGXFSZ) ? "blocked" : "unblocked");
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "hostile_probe: unknown scenario\n");
        return 2;
    }
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    return 0;
}
