// Opens a session on the simulated device, records a scope with a GPU-timed
// range around one kernel, and checks that the log files were written.
// With "real" after the prefix it opens the session on the real platform
// instead and prints the runtime's device count (under vexol-sim: the
// simulated stack's).

#include <vexol/sim.h>
#include <vexol/vexol.h>

#include <cuda_runtime_api.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "real")) {
        std::fprintf(stderr, "usage: %s LOG_PREFIX (no .log suffix) [real]\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        vexol::InitOptions options;
        options.app_name = "consumer";
        options.log_path = argv[1];
        if (!vexol::init(options)) return 1;
        int devices = 0;
        const cudaError_t status = cudaGetDeviceCount(&devices);
        vexol::shutdown();
        if (status != cudaSuccess) return 1;
        std::printf("devices: %d\n", devices);
        return 0;
    }
    vexol::sim::SimulatedDevice sim;
    vexol::platform::setPlatform(&sim);

    vexol::InitOptions options;
    options.app_name = "consumer";
    options.log_path = argv[1];
    if (!vexol::init(options)) return 1;
    {
        vexol::ScopedMonitor step("step");
        vexol::Monitor::PushRange("forward");
        vexol::sim::SimKernel kernel;
        kernel.name = "consumer_kernel";
        sim.launchKernel(kernel, dim3(4), dim3(128));
        vexol::Monitor::PopRange();
        sim.deviceSynchronize();
    }
    vexol::shutdown();
    vexol::platform::setPlatform(nullptr);

    const std::string base = argv[1];
    for (const char* channel : {"device", "scope", "system"}) {
        std::ifstream in(base + "." + channel + ".log");
        std::string first;
        if (!std::getline(in, first) || first.find("\"type\":\"init\"") == std::string::npos) {
            std::fprintf(stderr, "no init record in the %s channel\n", channel);
            return 1;
        }
    }
    std::puts("vexol consumer: ok");
    return 0;
}
