#pragma once
// Per-scope PC sampling: warp stall reasons per sampled instruction, resolved
// to source lines through the backend's cubin table.
//
// Where the GPU supports it, samples come as activity records through the
// backend's buffers and the scope hooks do nothing. Otherwise the engine
// drives CUPTI's PC sampling API itself: the outermost scope begin enables,
// configures and starts sampling; the outermost scope end (on whichever
// thread) stops it, drains the samples into the ring buffer, disables it and
// reads the records Disable copies into the configured buffer. Function
// names CUPTI hands over may be shared by records of later fetches: each
// distinct one is kept and freed once, when the engine shuts down.

#include <cupti_pcsampling.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/engine/sample_emitter.h"
#include "backends/nvidia/engine/sample_pusher.h"
#include "backends/nvidia/engine/source_line_cache.h"
#include "core/monitor_types.h"

namespace vexol {

enum class PcSamplingMode : int32_t { None = 0, ActivityApi = 1, SamplingApi = 2 };

// The two blocks CUPTI's sampling API fills: the sampling-data header and the
// per-PC record array it points at (each record owns its stall-reason array).
struct PCSamplingBuffers {
    CUpti_PCSamplingData* samplingData = nullptr;
    CUpti_PCSamplingPCData* pcRecords = nullptr;
};

// Frees everything a PCSamplingBuffers owns, then the object itself.
struct PCSamplingDeleter {
    void operator()(PCSamplingBuffers* buffers) const noexcept;
};

// CUPTI's sampling period is an exponent n (2^n cycles) from 5 to 31. The
// options' value maps into that range: 5..31 is taken as the exponent, a
// larger value as a period in cycles (the nearest power of two, at most
// 2^31), a smaller one as 2^5.
constexpr uint32_t kMinSamplingExponent = 5;
constexpr uint32_t kMaxSamplingExponent = 31;
uint32_t SamplingPeriodExponent(int64_t value);

class PcSamplingEngine : public IProfilingEngine {
public:
    // Fetches a scope end makes at most while draining.
    static constexpr int kMaxFetches = 4096;
    static constexpr size_t kPcRecordsPerFetch = 65536;
    static constexpr size_t kScratchBufferBytes = 268435456;
    static constexpr size_t kHardwareBufferBytes = 268435456;
    static constexpr size_t kStallReasonNameBytes = 128;

    PcSamplingEngine() = default;
    ~PcSamplingEngine() override { shutdown(); }
    PcSamplingEngine(const PcSamplingEngine&) = delete;
    PcSamplingEngine& operator=(const PcSamplingEngine&) = delete;

    const char* name() const override { return "PcSamplingEngine"; }
    bool initialize(const MonitorOptions& options, const EngineContext& ctx) override;
    void start() override;
    void stop() override {}
    void shutdown() override;
    void onScopeStart(const char* name) override;
    void onScopeStop(const char* name) override;

    PcSamplingMode getMode() const { return mode; }
    int32_t getRefCount() const { return refCount.load(); }

private:
    void StartPcSampling_();
    void StopAndCollectPcSampling_();
    // False when the buffers could not be allocated (the engine is rolled
    // back to a clean state).
    bool EnableSamplingFeatures_();
    void AllocateBuffersAndStallReasons_();
    void ConfigureSampling_();
    // One sampled instruction as a fetch gave it, copied out of CUPTI's
    // buffer for the emitter (the function name lives until shutdown).
    struct CollectedPc {
        uint64_t cubinCrc = 0;
        uint64_t pcOffset = 0;
        const char* functionName = nullptr;
        uint32_t correlationId = 0;
        std::vector<CUpti_PCSamplingStallReason> stalls;
    };
    struct CollectionCounts {
        int fetches = 0;
        size_t pcs = 0;  // handed to the emitter
    };
    // Stop, fetch until CUPTI has nothing more, Disable, and the records
    // Disable copied; the samples are made on the emitter's thread. Called
    // with scopeMutex held and sampling enabled.
    CollectionCounts StopCollectAndDisable_();
    // Returns the number of fetches made.
    int DrainSamples_(std::vector<CollectedPc>& collected);
    void CopyBatch_(size_t numPcs, std::vector<CollectedPc>& collected) const;
    // On the emitter's thread.
    void EmitSamples_(const std::vector<CollectedPc>& collected, int32_t deviceId);
    void ReleaseBatch_(size_t numPcs);
    void FreeFunctionNames_();
    std::string StallReasonName_(uint32_t index);

    MonitorOptions opts{};
    EngineContext ctx{};
    PcSamplingMode mode = PcSamplingMode::None;
    std::atomic<int32_t> refCount{0};
    std::unique_ptr<PCSamplingBuffers, PCSamplingDeleter> buffers;
    std::mutex stallReasonMutex;
    std::unordered_map<uint32_t, std::string> stallReasonNames;
    size_t allocatedStallReasons_ = 0;    // entries in each PC record's stall array
    std::unordered_set<char*> functionNames_;  // every distinct name CUPTI handed over
    nvidia::SourceLineCache sourceLines_;
    uint64_t droppedSamples_ = 0;         // reported by CUPTI, per collection
    uint64_t bufferFullFetches_ = 0;      // fetches answering "hardware buffer full", per collection
    // Turns collected PCs into samples off the application thread; drained
    // before anything it reads (names, source lines) is released.
    SampleEmitter emitter_;
    // Held across a whole scope begin or scope end so an outermost begin on
    // one thread (enable, first allocation, start) never interleaves with an
    // outermost end on another (stop, drain, disable).
    std::mutex scopeMutex;
};

}  // namespace vexol
