// Sustained load on the whole record path: THREADS application threads each
// make RATE GPU operations a second (kernel launches and small async copies
// in turn, each on a stream of its own) on the simulated device for SECONDS,
// beside BUSY busy loops competing for the cores, under a full session: CUPTI
// callbacks and buffers, the ring and its spill, the collector, the device
// channel's rotation at 64 MiB and gzip of every rotated file.
//
//   record_stress [--seconds 60] [--threads 8] [--rate 25000] [--busy 2] [--dir DIR]
//                 [--unmonitored]
//
// Afterwards it counts the records in every device file (rotated and
// compressed ones too) and the losses the diagnostic records count, and
// prints the resident set over the run. Exit status 1 when the two do not
// add up to the operations made: under load records may be dropped, but
// never without a count. Timing is reported, never judged, so a short run
// (--seconds 2 --busy 0) can serve as a test of the accounting.
// --unmonitored runs the same load without a session: the resident set the
// simulated device and the threads take on their own.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexol/vexol.h"
#include "resident_memory.h"
#include "sim/device/simulated_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexol::bench::residentMiB;
using vexol::sim::SimulatedDevice;

struct Options {
    double seconds = 60;
    int threads = 8;
    long rate = 25'000;  // operations per second and thread
    int busy = 2;
    std::string dir;
    bool monitored = true;  // false: the same load without a session, the baseline
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--unmonitored") {
            o.monitored = false;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--seconds") o.seconds = std::atof(value);
        else if (arg == "--threads") o.threads = std::atoi(value);
        else if (arg == "--rate") o.rate = std::atol(value);
        else if (arg == "--busy") o.busy = std::atoi(value);
        else if (arg == "--dir") o.dir = value;
        else return false;
    }
    return o.seconds > 0 && o.threads > 0 && o.rate > 0 && o.busy >= 0;
}

// `sh -c 'while :; do :; done'`: a process that only burns a core, and dies
// with this one however it ends.
pid_t startBusyLoop() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// One application thread: kernel launches and copies in turn, paced to
// `rate` a second (catching up after it was kept off the core).
long applicationThread(SimulatedDevice& sim, int index, long rate, Clock::time_point end) {
    cudaStream_t stream = nullptr;
    sim.streamCreate(&stream);
    vexol::sim::SimKernel kernel;
    kernel.name = "stress_step_" + std::to_string(index);
    kernel.durationNs = 2'000;
    long made = 0;
    const Clock::time_point start = Clock::now();
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
        const auto due = long(double(rate) * std::chrono::duration<double>(now - start).count());
        for (; made < due; ++made) {
            const cudaError_t status = made % 2 == 0 ? sim.launchKernel(kernel, dim3(64), dim3(256), 0, stream)
                                                     : sim.memcpyAsync(256, cudaMemcpyHostToDevice, stream);
            if (status != cudaSuccess) {
                std::fprintf(stderr, "record_stress: a call failed (%d)\n", int(status));
                std::exit(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sim.streamSynchronize(stream);
    return made;
}

struct LogCount {
    long records = 0;          // kernel and copy records in the device files
    long countedLost = 0;      // records the diagnostics count as lost
    long rotatedOut = 0;       // device lines in rotated files the file limit deleted
    int rotatedCompressed = 0;
    int rotatedPlain = 0;
    std::map<std::string, long> diagnostics;  // kind -> sum of counts
};

long numberAfter(const std::string& line, std::string_view key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + key.size());
}

std::string textAfter(const std::string& line, std::string_view key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
}

// Calls onLine for every line of a plain or gzip file.
template <class F>
void forEachLine(const fs::path& path, F onLine) {
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (file == nullptr) return;
    ::gzbuffer(file, 1 << 20);
    std::string line;
    char chunk[1 << 16];
    while (::gzgets(file, chunk, sizeof chunk) != nullptr) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') {
            onLine(line);
            line.clear();
        }
    }
    if (!line.empty()) onLine(line);
    ::gzclose(file);
}

LogCount countLog(const fs::path& dir) {
    LogCount count;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("stress.device.", 0) == 0) {
            if (name != "stress.device.log") (name.ends_with(".gz") ? count.rotatedCompressed : count.rotatedPlain)++;
            forEachLine(entry.path(), [&](const std::string& line) {
                if (line.find("\"type\":\"kernel_event\"") != std::string::npos ||
                    line.find("\"type\":\"memcpy_event\"") != std::string::npos) {
                    ++count.records;
                }
            });
        } else if (name.rfind("stress.system.", 0) == 0) {
            forEachLine(entry.path(), [&](const std::string& line) {
                if (line.find("\"type\":\"diagnostic\"") == std::string::npos) return;
                const std::string kind = textAfter(line, "\"kind\":\"");
                const long n = numberAfter(line, "\"count\":");
                count.diagnostics[kind] += n;
                if (kind == "records_dropped" || kind == "cupti_records_dropped") count.countedLost += n;
                // Lines the device channel could not write: the count is of
                // bytes, the detail names the lines.
                if (kind == "bytes_unwritten" && line.find("\"detail\":\"device channel: ") != std::string::npos)
                    count.countedLost += numberAfter(line, "\"detail\":\"device channel: ");
                // Device-channel lines in rotated files the limit deleted: most
                // are kernel and copy records, a few the session's own.
                if (kind == "log_files_rotated_out" && line.find("\"detail\":\"device channel: ") != std::string::npos)
                    count.rotatedOut += n;
            });
        }
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: record_stress [--seconds S] [--threads N] [--rate PER_THREAD] [--busy N] [--dir DIR] "
                     "[--unmonitored]\n");
        return 2;
    }
    const fs::path dir = o.dir.empty() ? fs::temp_directory_path() / ("vexol-stress-" + std::to_string(::getpid()))
                                       : fs::path(o.dir);
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::vector<pid_t> busy;
    for (int i = 0; i < o.busy; ++i) busy.push_back(startBusyLoop());

    vexol::sim::SimOptions simOptions;
    simOptions.maxCallLog = 0;  // the device's own call log would grow with the run
    SimulatedDevice sim({vexol::sim::SimDeviceProps{}}, simOptions);
    vexol::platform::setPlatform(&sim);
    vexol::InitOptions init;
    init.app_name = "stress";
    init.log_path = (dir / "stress.log").string();
    init.profiling_engine = vexol::ProfilingEngine::None;
    if (o.monitored && !vexol::init(init)) {
        std::fprintf(stderr, "record_stress: no session\n");
        return 2;
    }

    const double baseMiB = residentMiB();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o.seconds));
    std::atomic<bool> running{true};
    std::vector<double> residentBySecond;
    // What the heap holds in use, beside the resident set: the difference is
    // memory the allocator keeps after it was freed.
    std::vector<double> heapBySecond;
    std::thread sampler([&] {
        for (auto next = start + std::chrono::seconds(1); running.load(); next += std::chrono::seconds(1)) {
            std::this_thread::sleep_until(next);
            residentBySecond.push_back(residentMiB());
            heapBySecond.push_back(double(::mallinfo2().uordblks) / (1024.0 * 1024.0));
        }
    });
    std::vector<long> made(size_t(o.threads), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t)
        threads.emplace_back([&, t] { made[size_t(t)] = applicationThread(sim, t, o.rate, end); });
    for (auto& t : threads) t.join();
    const double appSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (o.monitored) vexol::shutdown();
    const double sessionSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    sampler.join();
    vexol::platform::setPlatform(nullptr);
    for (pid_t pid : busy) {
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    double load = 0;
    ::getloadavg(&load, 1);

    long total = 0;
    for (long n : made) total += n;
    std::printf("%s, %d threads x %ld/s for %.0f s beside %d busy loops: %ld records made (%.0f/s) in %.1f s, "
                "closed after %.1f s\n",
                o.monitored ? "monitored" : "unmonitored", o.threads, o.rate, o.seconds, o.busy, total,
                double(total) / appSeconds, appSeconds, sessionSeconds);
    const LogCount log = countLog(dir);
    if (o.monitored) {
        std::printf("device log: %ld records, %d rotated files compressed, %d left plain\n", log.records,
                    log.rotatedCompressed, log.rotatedPlain);
        std::printf("diagnostics:");
        for (const auto& [kind, n] : log.diagnostics) std::printf(" %s=%ld", kind.c_str(), n);
        std::printf("%s\n", log.diagnostics.empty() ? " none" : "");
    }
    std::printf("resident MiB at the start %.1f; by second, resident/heap in use:", baseMiB);
    for (size_t s = 0; s < residentBySecond.size(); ++s) {
        if (s % 5 == 4 || s + 1 == residentBySecond.size())
            std::printf(" %zus:%.0f/%.0f", s + 1, residentBySecond[s], heapBySecond[s]);
    }
    const size_t warm = std::min<size_t>(10, residentBySecond.size());
    const auto peakOf = [&](size_t from, size_t to) {
        return from < to ? *std::max_element(residentBySecond.begin() + long(from), residentBySecond.begin() + long(to))
                         : 0.0;
    };
    const double warmPeak = peakOf(0, warm);
    const double steadyPeak = peakOf(warm, residentBySecond.size());
    std::printf("\npeak resident MiB: %.1f in the first %zu s, %.1f after; load average at the end %.2f\n", warmPeak,
                warm, steadyPeak, load);
    fs::remove_all(dir);

    if (!o.monitored) return 0;
    // Lines the file limit deleted are counted as lines, not as records: the
    // deleted files held a few lines besides kernel and copy records.
    const long accounted = log.records + log.countedLost;
    if (log.rotatedOut != 0 && accounted <= total && accounted + log.rotatedOut >= total) {
        std::printf("accounted: %ld written + %ld counted lost + %ld of %ld lines in rotated files deleted by "
                    "the file limit = %ld made\n",
                    log.records, log.countedLost, total - accounted, log.rotatedOut, total);
        return 0;
    }
    if (log.records + log.countedLost != total) {
        std::printf("FAULT: %ld records made, %ld written + %ld counted lost\n", total, log.records, log.countedLost);
        return 1;
    }
    std::printf("accounted: %ld written + %ld counted lost = %ld made\n", log.records, log.countedLost, total);
    return 0;
}
