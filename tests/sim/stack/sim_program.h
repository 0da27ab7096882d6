#pragma once
// What the programs run on the simulated stack share: a session opened the
// way an application opens one (RealPlatform, the default), and a check
// that stops the program on a failing CUDA call, so the log checker sees a
// non-zero exit status instead of a partial log.
//
//   program LOG_PREFIX

#include <vexol/vexol.h>

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define SIM_CHECK(call)                                                              \
    do {                                                                             \
        const cudaError_t simCheckStatus = (call);                                   \
        if (simCheckStatus != cudaSuccess) {                                         \
            std::fprintf(stderr, "%s:%d: %s failed: %s\n", __FILE__, __LINE__, #call, \
                         cudaGetErrorName(simCheckStatus));                          \
            std::exit(1);                                                            \
        }                                                                            \
    } while (0)

namespace simprog {

inline void openSession(int argc, char** argv, const char* app,
                        vexol::ProfilingEngine engine = vexol::ProfilingEngine::None) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LOG_PREFIX\n", argv[0]);
        std::exit(2);
    }
    vexol::InitOptions options;
    options.app_name = app;
    options.log_path = std::string(argv[1]) + ".log";
    options.enable_kernel_details = true;
    options.profiling_engine = engine;
    if (!vexol::init(options)) {
        std::fprintf(stderr, "%s: no session at %s\n", argv[0], options.log_path.c_str());
        std::exit(1);
    }
}

}  // namespace simprog
