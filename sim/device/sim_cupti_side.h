#pragma once
// The CUPTI side of the simulated device: the one subscriber and its
// enabled callbacks, the activity kinds, buffers and the worker that
// completes them, and the PC-sampling and SASS-metrics state with their
// scripts. Not part of the public API.
//
// Locks: bufMu guards the activity buffers, the completion queue and the
// worker; the subscriber and the profiler state are guarded by the
// device's mu (sim_device_impl.h). The buffer-request function runs under
// bufMu, so it must not call back into the device.

#include "sim/device/simulated_device.h"
#include "sim/device/cubin_lines.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexol::sim {

struct SimCuptiSide {
    struct Subscriber {
        CUpti_CallbackFunc fn = nullptr;
        void* userdata = nullptr;
        bool active = false;
        std::array<std::vector<bool>, CUPTI_CB_DOMAIN_SIZE> enabled;
        std::string name;
    };

    struct Buffer {
        uint8_t* data = nullptr;
        size_t size = 0;
        size_t used = 0;        // bytes up to the end of the last record
        size_t records = 0;
        size_t maxRecords = 0;  // 0: as many as fit
        uint64_t seq = 0;
    };

    // ----------------------------------------------------- subscriber
    std::condition_variable cbCv;       // with mu: in-flight callbacks
    std::string heldSubscriberSlot;  // another tool's name while it holds the slot; guarded by mu
    bool slotHeldByOther = false;    // guarded by mu
    std::unique_ptr<Subscriber> subscriber;   // kept after unsubscribe (stale handles)
    std::atomic<int> inflightCallbacks{0};
    std::atomic<bool> unsubscribing{false};  // an unsubscribe waits for in-flight callbacks

    // PC sampling
    SimPcSamplingScript pc;
    bool pcEnabled = false;
    bool pcRunning = false;
    bool pcStartStopControl = false;    // configured ENABLE_START_STOP_CONTROL = 1
    CUpti_PCSamplingData* pcDataBuffer = nullptr;  // configured SAMPLING_DATA_BUFFER
    int pcBufferFullLeft = 0;
    CUcontext pcCtx = nullptr;
    std::vector<CUpti_PCSamplingConfigurationInfo> pcConfig;
    std::deque<SimPcSample> pcPending;   // fetchable
    std::deque<SimPcSample> pcHeld;      // only Disable copies these
    // The names handed out since Enable, one malloc'ed copy per function.
    std::map<std::string, char*, std::less<>> pcNames;
    std::map<std::pair<std::string, uint32_t>, uint32_t> sourceLocatorIds;
    uint32_t nextSourceLocatorId = 1;

    // SASS metrics
    SimSassScript sass;
    std::map<uint32_t, std::vector<CUpti_SassMetrics_Config>> sassConfigs;  // per device
    bool sassEnabled = false;
    CUcontext sassCtx = nullptr;
    std::deque<SimSassRecord> sassPending;
    std::vector<SimSourceLine> sourceLines;
    CUptiResult sourceMissStatus = CUPTI_SUCCESS;
    // Line tables of the cubins SASS-to-source was asked about, by CRC (null:
    // the bytes were no ELF image).
    std::map<uint64_t, std::shared_ptr<const CubinLineTable>> lineTables;
    // The CRC of each cubin buffer SASS-to-source was asked about, by address
    // and size, with a fingerprint of its bytes (sim_sass.cpp): a profiler
    // asks once per sampled PC, always with the same buffer, and hashing the
    // whole image each time made a lookup cost as much as the cubin is long.
    struct ImageCrc {
        uint64_t fingerprint = 0;
        uint64_t crc = 0;
    };
    std::map<std::pair<const void*, size_t>, ImageCrc> imageCrcs;

    // activity
    std::array<std::atomic<bool>, CUPTI_ACTIVITY_KIND_COUNT> kindEnabled{};
    mutable std::mutex bufMu;
    std::condition_variable bufCv;      // with bufMu: queue and in-flight completions
    CUpti_BuffersCallbackRequestFunc requestFn = nullptr;
    CUpti_BuffersCallbackCompleteFunc completeFn = nullptr;
    Buffer current;
    std::deque<Buffer> fullQueue;       // waiting for the worker
    // Records of work not yet ended, by the GPU time it ends (then by write
    // order).
    std::multimap<uint64_t, std::vector<uint8_t>> unfinished;
    std::set<uint64_t> completing;      // seqs handed out and not yet completed
    uint64_t nextBufferSeq = 1;
    std::thread worker;
    bool stopWorker = false;
    // When the worker, waiting, looks at the clock again (UINT64_MAX: only
    // when woken). A record that ends before then wakes it; the others wait
    // for that look, so a launch loop does not wake it once per launch.
    uint64_t workerWakeAt = UINT64_MAX;
    // The worker moves finished records in batches this far apart at most
    // (a record waits in the buffer anyway until the buffer completes).
    static constexpr uint64_t kWorkerBatchNs = 200'000;
    size_t buffersRequested = 0;
    size_t buffersCompleted = 0;
    size_t buffersCompletedOnWorker = 0;
    size_t recordsWritten = 0;
    size_t recordsDropped = 0;
    size_t droppedSinceQuery = 0;       // for cuptiActivityGetNumDroppedRecords

    // --------------------------------------------------------- callbacks
    bool callbackEnabledLocked(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;
    static bool insideCallback();   // on this thread, inside a subscriber's callback

    // --------------------------------------------------------- activity
    bool kindOn(CUpti_ActivityKind kind) const {
        return size_t(kind) < kindEnabled.size() && kindEnabled[kind].load(std::memory_order_acquire);
    }
    // Wakes the worker so that it looks at the clock again.
    void clockMoved();
    void completeBuffer(const Buffer& buffer, bool onWorker);
    static size_t recordSize(CUpti_ActivityKind kind);
    // PC sampling stops: the script's samples become fetchable, but for the
    // ones left in the hardware buffer. Caller holds mu.
    void stopPcSamplingLocked();
    // Moves the first n samples of `from` into the records of `data`.
    // Caller holds mu.
    void copyPcRecordsLocked(std::deque<SimPcSample>& from, size_t n, CUpti_PCSamplingData* data);
};

}  // namespace vexol::sim
