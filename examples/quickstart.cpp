// The smallest vexol session: open a session, mark a phase, open nested
// scopes, shut down, and say where the logs went.
//
//   quickstart [LOG_DIR]
#include <vexol/vexol.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "vexol-quickstart";
    std::filesystem::create_directories(dir);

    vexol::InitOptions opts;
    opts.app_name = "quickstart";
    opts.log_path = dir + "/quickstart.log";
    opts.profiling_engine = vexol::ProfilingEngine::None;
    if (!vexol::init(opts)) {
        std::fprintf(stderr, "vexol: could not open a session at %s\n", opts.log_path.c_str());
        return 1;
    }

    vexol::systemStart("warmup");
    {
        vexol::ScopedMonitor train("train");
        for (int epoch = 0; epoch < 2; ++epoch) {
            vexol::ScopedMonitor e("epoch", "epoch=" + std::to_string(epoch));
            vexol::ScopedMonitor step("step");
        }
    }
    vexol::systemStop("warmup");
    vexol::shutdown();

    for (const char* ch : {"device", "scope", "system"})
        std::printf("%s/quickstart.%s.log\n", dir.c_str(), ch);
    return 0;
}
