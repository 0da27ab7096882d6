// The PC sampling engine on the simulated device: strategy choice, the
// reference-counted scope protocol, the configuration it sends, the drain
// loop, the records it produces and its failure paths.

#include "backends/nvidia/engine/pc_sampling_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"

namespace vexol::engine_testing {
namespace {

// Each pair in stalls is (stall reason index, sample count), so {{3, 5}} means five samples
// stalled for reason 3. The engine is expected to turn each pair with a nonzero count into one
// record. corr has a default because few tests look at the correlation id.
sim::SimPcSample pcSample(uint64_t crc, uint64_t pcOffset, const std::string& function,
                          std::vector<std::pair<uint32_t, uint32_t>> stalls, uint32_t corr = 7) {
    sim::SimPcSample s;
    s.cubinCrc = crc;
    s.pcOffset = pcOffset;
    s.functionName = function;
    s.correlationId = corr;
    s.stalls = std::move(stalls);
    return s;
}

// Tests change script and opts first and call startEngine afterwards, since that is where both are
// handed over. A test that edits script later has to pass it to the device again with
// setPcSamplingScript.
class PcSamplingEngineTest : public EngineTest {
protected:
    // The sampling-API path: the activity API reports 38 and the period is
    // one the device accepts unless a test says otherwise.
    void SetUp() override {
        // Overriding SetUp hides the base version, and GoogleTest calls just the override, so the
        // base set-up has to be invoked here by hand.
        EngineTest::SetUp();
        script.activityApiSupported = false;
        opts.sampling_period = 10;
    }

    // The script reaches the device before start(), because the engine has settled its mode by the
    // time start() returns and that choice depends on script.activityApiSupported. The caller owns
    // the engine, so it is destroyed when the test lets go of the pointer.
    std::unique_ptr<PcSamplingEngine> startEngine(bool withCubins = true) {
        sim.setPcSamplingScript(script);
        auto engine = std::make_unique<PcSamplingEngine>();
        engine->initialize(opts, engineContext(withCubins));
        engine->start();
        return engine;
    }

    // The count runs from the last sim.clearCalls(). A test that never clears also counts what
    // startEngine caused.
    size_t calls(const char* op) const { return sim.callCount(op); }

    sim::SimPcSamplingScript script;
    MonitorOptions opts;
};

// In activity mode the device collects by itself once the kind is enabled, so a scope begin and
// end must leave both the call log and the ring empty.
TEST_F(PcSamplingEngineTest, ActivityApiModeMakesNoSamplingCallsAtScopes) {
    script.activityApiSupported = true;
    auto engine = startEngine();
    EXPECT_EQ(engine->getMode(), PcSamplingMode::ActivityApi);
    EXPECT_TRUE(sim.activityKindEnabled(CUPTI_ACTIVITY_KIND_PC_SAMPLING));

    // Drops the calls made while the engine started, so that the empty log below speaks for the
    // two scope calls alone.
    sim.clearCalls();
    engine->onScopeStart("a");
    engine->onScopeStop("a");
    EXPECT_TRUE(sim.calls().empty());
    EXPECT_TRUE(drainRing().empty());
}

TEST_F(PcSamplingEngineTest, UnsupportedActivityApiFallsBackToSamplingApiClaimingNoFailedEnable) {
    // CUDA 13 refuses kinds 30 and 14 alike with status 38.
    Console c = captureConsole([&] {
        // The engine is local to the lambda, so its destruction falls inside the capture and the
        // "failed" check below covers that output too.
        auto engine = startEngine();
        EXPECT_EQ(engine->getMode(), PcSamplingMode::SamplingApi);
    });
    EXPECT_FALSE(sim.activityKindEnabled(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR));
    EXPECT_TRUE(c.has("[PC Sampling] Activity API not supported, using PC Sampling API..."));
    EXPECT_FALSE(c.has("[PC Sampling] Enabled SOURCE_LOCATOR for Sampling API."))
        << "no line claims an enable that failed";
    EXPECT_FALSE(c.has("failed")) << "status 38 is expected, not an error";
}

TEST_F(PcSamplingEngineTest, OtherActivityFailureDisablesTheEngine) {
    // The suffix narrows the injected status to activity kind 30, the PC sampling kind. A
    // privilege error differs from "not supported": it must not lead to the sampling API but leave
    // the engine in mode None.
    sim.setStatus("cuptiActivityEnable:30", CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
    // Declared outside the lambda so that the engine outlives the capture and can still be driven
    // through a scope below.
    std::unique_ptr<PcSamplingEngine> engine;
    Console c = captureConsole([&] { engine = startEngine(); });
    EXPECT_EQ(engine->getMode(), PcSamplingMode::None);
    EXPECT_TRUE(c.has("[PcSamplingEngine] cuptiActivityEnable(PC_SAMPLING) failed: "));
    EXPECT_TRUE(c.has("backends/nvidia/engine/pc_sampling_engine:"));

    sim.clearCalls();
    engine->onScopeStart("a");
    engine->onScopeStop("a");
    EXPECT_TRUE(sim.calls().empty());
}

// The reference count goes 0, 1, 2, 1, 0. Device calls belong to the steps 0 to 1 and 1 to 0; the
// inner pair changes the number and prints a line, nothing more.
TEST_F(PcSamplingEngineTest, NestedScopesEnableOnceAndCollectOnce) {
    script.samples = {pcSample(cubinCrc, 0x10, "k", {{3, 5}})};
    auto engine = startEngine();

    Console c = captureConsole([&] {
        engine->onScopeStart("outer");
        engine->onScopeStart("inner");
        EXPECT_EQ(engine->getRefCount(), 2);
        engine->onScopeStop("inner");
        // The inner end takes the count from 2 to 1. A stop here would cut off sampling for the
        // rest of the outer scope.
        EXPECT_EQ(calls("cuptiPCSamplingStop"), 0u);
        engine->onScopeStop("outer");
    });
    EXPECT_EQ(engine->getRefCount(), 0);
    // One call of each kind in total, although two scopes were opened and closed. The log is not
    // cleared beforehand, so a call made during engine start would show up here as well.
    for (const char* op : {"cuptiPCSamplingEnable", "cuptiPCSamplingSetConfigurationAttribute",
                           "cuptiPCSamplingStart", "cuptiPCSamplingStop", "cuptiPCSamplingGetData",
                           "cuptiPCSamplingDisable", "cudaDeviceSynchronize"}) {
        EXPECT_EQ(calls(op), 1u) << op;
    }
    EXPECT_TRUE(c.has("[PC Sampling] already active (RefCount=2)"));
    EXPECT_TRUE(c.has("[PC Sampling] still active (RefCount=1)"));
    EXPECT_TRUE(c.has("[PC Sampling] >>> STARTED (Scope Begin) <<<"));
    EXPECT_TRUE(c.has("[PC Sampling] <<< STOPPING (Scope End) >>>"));
    // The device keeps the last PCs in its hardware buffer until Disable.
    EXPECT_TRUE(c.has("[PC Sampling] Collected 0 PC records."));
    EXPECT_TRUE(c.has("[PC Sampling] Disable handed over 1 PC records."));
    // One PC with one stall reason gives one record, even though it came from Disable and not from
    // the fetch.
    EXPECT_EQ(drainRing().size(), 1u);
    EXPECT_FALSE(sim.pcSamplingEnabled());
}

// The count has to stay at 0 after a stray end. Were it to drop to -1, the next begin would raise
// it to 0 rather than 1, would not be taken for the outermost one, and sampling would never be
// enabled.
TEST_F(PcSamplingEngineTest, UnmatchedScopeEndUnderflowsAndNextBeginIsOutermost) {
    auto engine = startEngine();
    Console c = captureConsole([&] { engine->onScopeStop("stray"); });
    EXPECT_TRUE(c.has("[PC Sampling] RefCount underflow!"));
    EXPECT_EQ(engine->getRefCount(), 0);
    EXPECT_EQ(calls("cuptiPCSamplingStop"), 0u);

    engine->onScopeStart("a");
    EXPECT_EQ(engine->getRefCount(), 1);
    EXPECT_EQ(calls("cuptiPCSamplingEnable"), 1u);
    EXPECT_EQ(calls("cuptiPCSamplingStart"), 1u);
    engine->onScopeStop("a");
    EXPECT_EQ(calls("cuptiPCSamplingDisable"), 1u);
}

// Values up to 31 are read as exponents and raised to at least 5; from 32 on they are cycle counts
// and the exponent is capped at 31. So 31 stays 31 while 32, being 2^5, gives 5. "Nearest" is by
// ratio, not by distance: 6000 is 1.46 times 4096 but 8192 is just 1.37 times 6000, so it maps to
// 13, while 5000 is 1.22 times 4096 and maps to 12.
TEST(SamplingPeriod, OptionsMapIntoCuptisExponentRange) {
    struct Case {
        int64_t value;
        uint32_t exponent;
    };
    const Case cases[] = {
        {-1, 5}, {0, 5}, {4, 5}, {5, 5}, {10, 10}, {31, 31},  // an exponent already
        {32, 5}, {5000, 12}, {6000, 13}, {1 << 20, 20},      // cycles: nearest power of two
        {int64_t{1} << 31, 31}, {int64_t{1} << 40, 31},
    };
    for (const Case& c : cases) {
        // Names the option value in a failure message, since one loop runs through the whole
        // table.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SamplingPeriodExponent(c.value), c.exponent);
    }
}

// The scope is left open while the configuration is inspected, because attribute 5 carries a
// pointer into the engine's sample buffers. The closing onScopeStop comes after the last look at
// that block.
TEST_F(PcSamplingEngineTest, ConfigurationCarriesSevenAttributesInOrder) {
    opts.sampling_period = 5000;  // what init passes: 5000 cycles, 2^12
    auto engine = startEngine();
    Console c = captureConsole([&] { engine->onScopeStart("a"); });

    const auto cfg = sim.pcSamplingConfig();
    // ASSERT rather than EXPECT: the lines below index cfg up to 6 and would read past the end of
    // a shorter vector.
    ASSERT_EQ(cfg.size(), 7u);
    EXPECT_EQ(cfg[0].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE);
    EXPECT_EQ(cfg[0].attributeData.collectionModeData.collectionMode,
              CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED);
    EXPECT_EQ(cfg[1].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD);
    // The attribute takes the exponent, not the cycles: 5000 cycles become 12, meaning a sample
    // every 2^12 = 4096 cycles.
    EXPECT_EQ(cfg[1].attributeData.samplingPeriodData.samplingPeriod, 12u);
    EXPECT_EQ(cfg[2].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE);
    // 268435456 is 2^28 bytes, or 256 MiB; the hardware buffer below is given the same size.
    EXPECT_EQ(cfg[2].attributeData.scratchBufferSizeData.scratchBufferSize, 268435456u);
    EXPECT_EQ(cfg[3].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE);
    EXPECT_EQ(cfg[3].attributeData.hardwareBufferSizeData.hardwareBufferSize, 268435456u);
    EXPECT_EQ(cfg[4].attributeType,
              CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL);
    // With this control set to 1, sampling runs between explicit Start and Stop calls, which is
    // what the scope protocol relies on.
    EXPECT_EQ(cfg[4].attributeData.enableStartStopControlData.enableStartStopControl, 1u);
    EXPECT_EQ(cfg[5].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER);
    auto* block = static_cast<CUpti_PCSamplingData*>(
        cfg[5].attributeData.samplingDataBufferData.samplingDataBuffer);
    ASSERT_NE(block, nullptr);
    // CUPTI structs carry their own size, and the caller has to fill it in. The literal 80 here
    // and 64 for a PC record pin the values the engine reports.
    EXPECT_EQ(block->size, 80u);
    EXPECT_EQ(block->collectNumPcs, 65536u);
    ASSERT_NE(block->pPcData, nullptr);
    EXPECT_EQ(block->pPcData[0].size, 64u);
    // Index 65535 is the last of the 65536 records, so this shows that initialisation reached the
    // end of the array. Each record needs room for the whole stall table, as one PC may stall for
    // every reason in it.
    EXPECT_EQ(block->pPcData[65535].stallReasonCount, script.stallReasons.size());
    EXPECT_EQ(cfg[6].attributeType, CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT);
    EXPECT_EQ(cfg[6].attributeData.outputDataFormatData.outputDataFormat,
              CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED);
    // CUPTI reports a status per attribute, so one rejected setting can be told apart from the
    // others.
    for (const auto& info : cfg) EXPECT_EQ(info.attributeStatus, CUPTI_SUCCESS);
    EXPECT_FALSE(c.has("failed")) << "the default period is one CUPTI accepts";
    EXPECT_TRUE(sim.pcSamplingRunning());
    engine->onScopeStop("a");
}

// Three PCs carry five stall pairs. {7, 0} has no samples and is dropped, which leaves four
// records in the order of the script: reasons 3 and 9 from the first PC, 12 from the second, 1
// from the third.
TEST_F(PcSamplingEngineTest, SamplesBecomeOneRecordPerStallReason) {
    addSourceLine("train_kernel", 0x40, "train.cu", 42);
    // Registered under "unknown" because the sample at 0x80 has an empty function name. The engine
    // substitutes that word before it looks up the source line, so the lookup matches this entry.
    addSourceLine("unknown", 0x80, "anon.cu", 7);
    script.samples = {
        pcSample(cubinCrc, 0x40, "train_kernel", {{3, 5}, {7, 0}, {9, 2}}, 11),
        pcSample(cubinCrc, 0x80, "", {{12, 4}}, 12),
        pcSample(0xdead, 0x90, "elsewhere", {{1, 1}}, 13),
    };
    auto engine = startEngine();
    engine->onScopeStart("a");
    engine->onScopeStop("a");

    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 4u);
    const auto& stallNames = script.stallReasons;
    // Searches by the index field, not by position in the table, because stall indices need not be
    // contiguous. A reason that is absent gives an empty string.
    auto nameOf = [&](uint32_t idx) {
        for (const auto& s : stallNames)
            if (s.index == idx) return s.name;
        return std::string();
    };

    EXPECT_EQ(recs[0].type, TraceType::ProfileSample);
    EXPECT_STREQ(recs[0].sample_kind, "pc_sampling");
    EXPECT_EQ(recs[0].corr_id, 11u);
    EXPECT_EQ(recs[0].sample_count, 5u);
    EXPECT_EQ(recs[0].stall_reason, 3u);
    EXPECT_EQ(recs[0].reason_name, nameOf(3));
    EXPECT_STREQ(recs[0].function_name, "train_kernel");
    EXPECT_STREQ(recs[0].source_file, "train.cu");
    EXPECT_EQ(recs[0].source_line, 42u);
    EXPECT_GT(recs[0].start_ns, 0);
    // The offset was 0x40 in the sample but is not copied into the record; it shows up solely
    // through the file and line found for it.
    EXPECT_EQ(recs[0].pc_offset, 0u);
    EXPECT_STREQ(recs[0].metric_name, "");

    // This is the {9, 2} pair: the empty {7, 0} before it takes no slot. The second record repeats
    // the source file of the first, as both come from one PC.
    EXPECT_EQ(recs[1].sample_count, 2u);
    EXPECT_EQ(recs[1].stall_reason, 9u);
    EXPECT_EQ(recs[1].reason_name, nameOf(9));
    EXPECT_STREQ(recs[1].source_file, "train.cu");

    EXPECT_STREQ(recs[2].function_name, "unknown");
    EXPECT_STREQ(recs[2].source_file, "anon.cu");  // correlated with "unknown"
    EXPECT_EQ(recs[2].source_line, 7u);

    EXPECT_STREQ(recs[3].source_file, "");  // cubin not in the table
    EXPECT_EQ(recs[3].source_line, 0u);
}

// The table knows reasons 3 and 9, yet the device reports 12. The record must survive with its
// count of 6 and get the made-up name "Stall_12".
TEST_F(PcSamplingEngineTest, StallIndexMissingFromTableIsNamedByNumber) {
    script.stallReasons = {{3, "stall_three"}, {9, "stall_nine"}};
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}, {12, 6}})};
    auto engine = startEngine();
    engine->onScopeStart("a");
    engine->onScopeStop("a");
    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].reason_name, "stall_three");
    EXPECT_EQ(recs[1].reason_name, "Stall_12");
    EXPECT_EQ(recs[1].sample_count, 6u);
}

// Each case has five PCs with one stall each, so five records must arrive however the fetches are
// cut. What varies is how many fetches the drain loop makes before it gives up or is done.
TEST_F(PcSamplingEngineTest, DrainFollowsRemainingPcsEndsWithoutProgressAndIsBounded) {
    struct Case {
        const char* what;
        int bufferFullFetches;     // fetches answering status 8 with no PCs
        size_t perFetch;           // PCs one fetch hands over at most
        size_t fetches;            // cuptiPCSamplingGetData calls expected
    };
    // With two PCs per fetch the five arrive as 2, 2 and 1, hence three fetches. With the buffer
    // full for good, the second empty fetch in a row shows no progress and the loop ends at two,
    // instead of going round a million times.
    const Case cases[] = {
        {"all at once", 0, 512, 1},
        {"hardware-buffer-sized fetches", 0, 2, 3},
        {"hardware buffer full once, then the data", 1, 512, 2},
        // Disable still hands over what no fetch could.
        {"hardware buffer full for good: no progress ends the loop", 1'000'000, 512, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}}), pcSample(cubinCrc, 0x50, "k", {{3, 1}}),
                          pcSample(cubinCrc, 0x60, "k", {{3, 1}}), pcSample(cubinCrc, 0x70, "k", {{3, 1}}),
                          pcSample(cubinCrc, 0x80, "k", {{3, 1}})};
        script.hardwareBufferFullFetches = c.bufferFullFetches;
        script.pcsPerFetch = c.perFetch;
        // Nothing is held back for Disable, so in the first three cases the fetches alone have to
        // deliver all five PCs and the expected fetch counts hold.
        script.pcsLeftForDisable = 0;
        auto engine = startEngine();
        engine->onScopeStart("a");
        // Cleared after the begin, so the counts below belong to the end of the scope.
        sim.clearCalls();
        Console console = captureConsole([&] { engine->onScopeStop("a"); });
        EXPECT_EQ(calls("cuptiPCSamplingGetData"), c.fetches);
        EXPECT_EQ(drainRing().size(), 5u) << "no sample is lost";
        EXPECT_EQ(calls("cuptiPCSamplingDisable"), 1u);
        EXPECT_FALSE(console.has("cuptiPCSamplingGetData failed")) << "status 8 is not a failure";
        engine.reset();
    }
}

TEST_F(PcSamplingEngineTest, SharedFunctionNamesLiveUntilShutdownAndAreFreedOnce) {
    // The device hands every record of one function the same pointer, in
    // every fetch of a session and in the records Disable copies. Freeing it
    // per fetch would be read after free by the next fetch and freed twice
    // (the sanitizer builds catch both).
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}}), pcSample(cubinCrc, 0x48, "k", {{3, 2}}),
                      pcSample(cubinCrc, 0x50, "other", {{3, 3}}), pcSample(cubinCrc, 0x58, "k", {{3, 4}}),
                      pcSample(cubinCrc, 0x60, "k", {{3, 5}})};
    script.pcsPerFetch = 1;
    // Of the five PCs two are kept for Disable, so three remain for fetches of one PC each. That
    // way the same name pointer "k" passes through several fetches and through Disable within one
    // scope.
    script.pcsLeftForDisable = 2;
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        auto engine = startEngine();
        sim.clearCalls();
        for (int scope = 0; scope < 2; ++scope) {
            engine->onScopeStart("a");
            engine->onScopeStop("a");
        }
        // Two scopes with three fetches each. The two PCs left over in each scope come with
        // Disable and cost no fetch.
        EXPECT_EQ(calls("cuptiPCSamplingGetData"), 2u * 3u);
        const auto recs = drainRing();
        ASSERT_EQ(recs.size(), 10u);
        for (size_t i = 0; i < recs.size(); ++i) {
            // Records repeat in groups of five, one group per scope. Position 2 in a group is
            // "other", and the counts run from 1 to 5, so a lost, doubled or reordered record
            // shows at once.
            EXPECT_STREQ(recs[i].function_name, i % 5 == 2 ? "other" : "k") << i;
            EXPECT_EQ(recs[i].sample_count, i % 5 + 1) << i;
        }
        // Releases the names while the engine still exists; its destructor then runs on an engine
        // already shut down and must not free them again.
        engine->shutdown();
    }
}

TEST_F(PcSamplingEngineTest, ScopeEndingOnAnotherThreadStillStopsAndDisables) {
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 2}})};
    auto engine = startEngine();
    engine->onScopeStart("a");
    ASSERT_TRUE(sim.pcSamplingRunning());
    // Starts as a non-null dummy, so the nullptr expected below proves that ctxGetCurrent wrote
    // it. The thread fills it by reference, and it is read after join.
    CUcontext seenCurrent = reinterpret_cast<CUcontext>(1);
    std::thread ender([&] {
        // A fresh thread: no context is current on it.
        engine->onScopeStop("a");
        sim.ctxGetCurrent(&seenCurrent);
        detail::awaitPendingSamples();  // as this thread's next scope record would
    });
    ender.join();
    EXPECT_FALSE(sim.pcSamplingRunning());
    EXPECT_FALSE(sim.pcSamplingEnabled()) << "sampling (and serialisation) end with the scope";
    EXPECT_EQ(seenCurrent, nullptr) << "the thread's context stack is left as it was";
    EXPECT_EQ(calls("cudaDeviceSynchronize"), 1u);
    EXPECT_EQ(drainRing().size(), 1u);
}

// The first two samples share offset 0x40 and the third is at 0x50, which makes two distinct
// instructions over three scopes. The offset 0x50 has no source line, and the count of 2 shows
// that this empty result is remembered too.
TEST_F(PcSamplingEngineTest, SourceLinesAreLookedUpOncePerInstruction) {
    addSourceLine("k", 0x40, "k.cu", 3);
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}, {9, 1}}), pcSample(cubinCrc, 0x40, "k", {{5, 1}}),
                      pcSample(cubinCrc, 0x50, "k", {{3, 1}})};
    auto engine = startEngine();
    for (int scope = 0; scope < 3; ++scope) {
        engine->onScopeStart("a");
        engine->onScopeStop("a");
    }
    const auto recs = drainRing();
    EXPECT_EQ(calls("cuptiGetSassToSourceCorrelation"), 2u) << "one per (cubin, function, offset)";
    ASSERT_EQ(recs.size(), 12u);
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].source_line, i % 4 == 3 ? 0u : 3u) << i;
}

// Buffers are allocated in the first scope begin, after sampling has been enabled. When that
// fails, the begin has to disable sampling and take its count back; otherwise later scopes would
// count as nested and never start.
TEST_F(PcSamplingEngineTest, FailedBufferAllocationRollsBackSoLaterScopesWork) {
    script.reportedStallReasonCount = SIZE_MAX / 4;  // no allocation can hold it
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}})};
    auto engine = startEngine();
    Console c = captureConsole([&] { engine->onScopeStart("a"); });
    EXPECT_TRUE(c.has("could not allocate the sample buffers"));
    EXPECT_EQ(engine->getRefCount(), 0);
    EXPECT_FALSE(sim.pcSamplingEnabled()) << "rolled back";
    // The caller does not know that the begin failed and still sends its end. The count is already
    // 0, so this must change nothing.
    engine->onScopeStop("a");  // the matching end of the failed scope
    EXPECT_TRUE(drainRing().empty());

    // Clearing the override lets the device report the true table size, and the script must be set
    // again for that to take effect. The same engine then has to work without a restart.
    script.reportedStallReasonCount.reset();
    sim.setPcSamplingScript(script);
    engine->onScopeStart("b");
    EXPECT_TRUE(sim.pcSamplingRunning());
    engine->onScopeStop("b");
    EXPECT_EQ(drainRing().size(), 1u);
    EXPECT_EQ(engine->getRefCount(), 0);
}

// One fetch is still needed to learn that nothing is there, and Disable must run regardless, or
// sampling would stay on after the scope.
TEST_F(PcSamplingEngineTest, EmptyBatchEmitsNothingAndStillDisables) {
    auto engine = startEngine();
    engine->onScopeStart("a");
    engine->onScopeStop("a");
    EXPECT_EQ(calls("cuptiPCSamplingGetData"), 1u);
    EXPECT_EQ(calls("cuptiPCSamplingDisable"), 1u);
    EXPECT_TRUE(drainRing().empty());
}

TEST_F(PcSamplingEngineTest, SecondScopeReusesBuffersAndStallTable) {
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}, {9, 2}})};
    auto engine = startEngine();
    for (int i = 0; i < 2; ++i) {
        engine->onScopeStart("a");
        engine->onScopeStop("a");
    }
    // The stall table is read once and kept with the buffers, while Enable and Disable run once
    // per outermost scope.
    EXPECT_EQ(calls("cuptiPCSamplingGetNumStallReasons"), 1u);
    EXPECT_EQ(calls("cuptiPCSamplingGetStallReasons"), 1u);
    EXPECT_EQ(calls("cuptiPCSamplingEnable"), 2u);
    EXPECT_EQ(calls("cuptiPCSamplingDisable"), 2u);
    // Both scopes see the full stall table again (the first fetch does not
    // shrink what the second may write).
    EXPECT_EQ(drainRing().size(), 4u);
}

TEST_F(PcSamplingEngineTest, ShutdownReleasesBuffersAndLaterScopesReallocate) {
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}})};
    auto engine = startEngine();
    engine->onScopeStart("a");
    engine->onScopeStop("a");
    engine->stop();
    engine->shutdown();
    engine->shutdown();  // twice is harmless
    EXPECT_EQ(drainRing().size(), 1u);

    // No new initialize or start comes first: the chosen mode outlives shutdown and the buffers
    // are built again on demand. Hence the stall count is asked for a second time.
    engine->onScopeStart("b");
    engine->onScopeStop("b");
    EXPECT_EQ(calls("cuptiPCSamplingGetNumStallReasons"), 2u);
    EXPECT_EQ(drainRing().size(), 1u);
}

TEST_F(PcSamplingEngineTest, ShutdownClosesASessionLeftOpen) {
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 2}})};
    auto engine = startEngine();
    engine->onScopeStart("never ended");
    ASSERT_TRUE(sim.pcSamplingEnabled());
    // The scope is still open here, so shutdown has to do the work of the missing end: stop,
    // drain, disable, reset the count, and free the buffers last, since the device writes into
    // them until Disable.
    engine->shutdown();
    // The device no longer points into freed memory, and the samples are kept.
    EXPECT_FALSE(sim.pcSamplingEnabled());
    EXPECT_EQ(calls("cuptiPCSamplingStop"), 1u);
    EXPECT_EQ(calls("cuptiPCSamplingDisable"), 1u);
    EXPECT_EQ(engine->getRefCount(), 0);
    EXPECT_EQ(drainRing().size(), 1u);

    // A scope end arriving afterwards finds nothing open.
    engine->onScopeStop("never ended");
    EXPECT_EQ(calls("cuptiPCSamplingStop"), 1u);
}

TEST(PCSamplingDeleterTest, AcceptsNullAndPartlyBuiltBuffers) {
    PCSamplingDeleter del;
    del(nullptr);
    del(new PCSamplingBuffers());
    auto* partial = new PCSamplingBuffers();
    // calloc matters: the untouched records hold null stallReason pointers, which free ignores,
    // while malloc would leave garbage there. The array has the full fetch length, as in a real
    // buffer, and just its first record owns a stall array.
    partial->pcRecords = static_cast<CUpti_PCSamplingPCData*>(
        std::calloc(PcSamplingEngine::kPcRecordsPerFetch, sizeof(CUpti_PCSamplingPCData)));
    partial->pcRecords[0].stallReason =
        static_cast<CUpti_PCSamplingStallReason*>(std::calloc(4, sizeof(CUpti_PCSamplingStallReason)));
    del(partial);  // ASan reports a leak or a bad free here if any
}

// The stall names are a nicety: without them sampling goes on and reasons are named by number. The
// failure is therefore silent unless debug output is on.
TEST_F(PcSamplingEngineTest, StallReasonFailurePrintsOnlyWithDebugOutput) {
    script.samples = {pcSample(cubinCrc, 0x40, "k", {{3, 1}})};
    sim.setStatus("cuptiPCSamplingGetStallReasons", CUPTI_ERROR_INVALID_PARAMETER);
    auto engine = startEngine();
    Console quiet = captureConsole([&] { engine->onScopeStart("a"); }, /*debug=*/false);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    engine->onScopeStop("a");
    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].reason_name, "Stall_3");

    auto second = startEngine();
    Console loud = captureConsole([&] { second->onScopeStart("a"); });
    // The trailing newline is part of the match, so a longer code such as 12 would not pass for 1.
    EXPECT_NE(loud.out.find("error 1\n"), std::string::npos);
    second->onScopeStop("a");
    drainRing();
}

// Every failure row that changes what the engine does, one scope each.
struct FailureRow {
    const char* name;
    // Null when the row needs no injected status, as with the context rows.
    std::function<void(sim::SimulatedDevice&)> inject;
    bool nullContext;
    bool popContextBeforeEnd;  // the ending thread no longer has the context current
    const char* message;       // expected on the console ("" for none)
    // Expected calls of Start, Stop, GetData and Disable over one begin and end, in that order.
    size_t starts, stops, fetches, disables;
    size_t records;
    // Runs after the record count has been asserted, so a row expecting one record may use r[0]
    // directly.
    std::function<void(const std::vector<ActivityRecord>&)> check;
};

TEST_F(PcSamplingEngineTest, FailureRows) {
    script.samples = {pcSample(cubinCrc, 0x40, "train_kernel", {{3, 5}})};
    addSourceLine("train_kernel", 0x40, "train.cu", 42);
    // The five numbers in a row are starts, stops, fetches, disables and records. "enable fails"
    // with 1, 0, 0, 0, 0 means that Start is still attempted once, but the end finds no session
    // and makes no call.
    const std::vector<FailureRow> rows = {
        {"no context", nullptr, true, false, "[VEXOL] Cannot configure PC Sampling: cuda_ctx is NULL!",
         0, 0, 0, 0, 0, nullptr},
        {"enable fails",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiPCSamplingEnable", CUPTI_ERROR_NOT_SUPPORTED); },
         false, false, "[VEXOL] No PC sampling buffers allocated!", 1, 0, 0, 0, 0, nullptr},
        {"stall count unavailable",
         [](sim::SimulatedDevice& s) {
             // The session still runs through to Disable here, yet no record comes out although
             // the script holds a sample.
             s.setStatus("cuptiPCSamplingGetNumStallReasons", CUPTI_ERROR_INVALID_CONTEXT);
         },
         false, false, "", 1, 1, 1, 1, 0, nullptr},
        {"configuration fails",
         [](sim::SimulatedDevice& s) {
             s.setStatus("cuptiPCSamplingSetConfigurationAttribute", CUPTI_ERROR_INVALID_PARAMETER);
         },
         // Without start/stop control configured CUPTI refuses Start and
         // Stop: nothing is sampled.
         false, false, "cuptiPCSamplingSetConfigurationAttribute failed", 1, 1, 1, 1, 0, nullptr},
        // A start the device refused collects nothing, but the end still runs.
        {"start invalid operation",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiPCSamplingStart", CUPTI_ERROR_INVALID_OPERATION); },
         false, false, "[VEXOL] PC Sampling already active (Implicit Start).", 1, 1, 1, 1, 0, nullptr},
        {"start not supported",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiPCSamplingStart", CUPTI_ERROR_NOT_SUPPORTED); },
         false, false, "[VEXOL] PC Sampling not supported on this GPU/configuration.", 1, 1, 1, 1, 0,
         nullptr},
        {"start legacy not supported",
         [](sim::SimulatedDevice& s) {
             // This older-profiler error shares its message with the plain "not supported" status
             // above, so both rows expect the same text.
             s.setStatus("cuptiPCSamplingStart", CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
         },
         false, false, "[VEXOL] PC Sampling not supported on this GPU/configuration.", 1, 1, 1, 1, 0,
         nullptr},
        {"start other failure",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiPCSamplingStart", CUPTI_ERROR_HARDWARE); },
         false, false, "[PcSamplingEngine] cuptiPCSamplingStart failed", 1, 1, 1, 1, 0, nullptr},
        // The context is made current for the calls, and the samples kept.
        {"context not current at end", nullptr, false, true, "", 1, 1, 1, 1, 1, nullptr},
        {"fetch fails",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiPCSamplingGetData", CUPTI_ERROR_HARDWARE); },
         // Disable still hands over what the fetch could not.
         false, false, "[PcSamplingEngine] cuptiPCSamplingGetData failed", 1, 1, 1, 1, 1, nullptr},
        {"device id fails",
         [](sim::SimulatedDevice& s) { s.setStatus("cuptiGetDeviceId", CUPTI_ERROR_INVALID_CONTEXT); },
         false, false, "[PcSamplingEngine] cuptiGetDeviceId failed", 1, 1, 1, 1, 1,
         [](const std::vector<ActivityRecord>& r) { EXPECT_EQ(r[0].device_id, 0); }},
        {"correlation fails",
         [](sim::SimulatedDevice& s) {
             s.setStatus("cuptiGetSassToSourceCorrelation", CUPTI_ERROR_INVALID_PARAMETER);
         },
         false, false, "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ", 1, 1, 1, 1, 1,
         [](const std::vector<ActivityRecord>& r) {
             // A failed lookup costs the record its file and line, nothing else; the function name
             // comes with the sample itself.
             EXPECT_STREQ(r[0].source_file, "");
             EXPECT_EQ(r[0].source_line, 0u);
             EXPECT_STREQ(r[0].function_name, "train_kernel");
         }},
    };

    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row's injection; without this its failure would leak into the next
        // one. The new status is injected after this point and before the engine starts.
        sim.clearAllStatuses();
        // The row that pops the context leaves none current on this thread, so it is set anew for
        // each row.
        ASSERT_EQ(sim.ctxSetCurrent(cuCtx), CUDA_SUCCESS);
        sim.setPcSamplingScript(script);
        if (row.inject) row.inject(sim);
        auto engine = std::make_unique<PcSamplingEngine>();
        EngineContext ectx = engineContext();
        // Just the engine's copy is null; the thread still has a context current. The engine must
        // refuse on its own handle and not fall back on the thread's.
        if (row.nullContext) ectx.cuda_ctx = nullptr;
        engine->initialize(opts, ectx);
        engine->start();
        ASSERT_EQ(engine->getMode(), PcSamplingMode::SamplingApi);
        // Calls made by initialize and start are dropped, so the numbers in a row describe the
        // scope alone.
        sim.clearCalls();

        Console c = captureConsole([&] {
            engine->onScopeStart("a");
            if (row.popContextBeforeEnd) {
                CUcontext popped = nullptr;
                sim.ctxPopCurrent(&popped);
            }
            engine->onScopeStop("a");
            detail::awaitPendingSamples();  // the engine's thread reports what it met too
        });
        if (row.message[0] != '\0') {
            EXPECT_TRUE(c.has(row.message)) << c.out << c.err;
        }
        if (row.nullContext) {
            EXPECT_TRUE(c.has("[VEXOL] Cannot start PC Sampling: cuda_ctx is NULL!"));
            EXPECT_TRUE(c.has("[VEXOL] Aborting PC Sampling: Context invalid."));
        }
        EXPECT_EQ(calls("cuptiPCSamplingStart"), row.starts);
        EXPECT_EQ(calls("cuptiPCSamplingStop"), row.stops);
        EXPECT_EQ(calls("cuptiPCSamplingGetData"), row.fetches);
        EXPECT_EQ(calls("cuptiPCSamplingDisable"), row.disables);
        EXPECT_EQ(engine->getRefCount(), 0);
        if (row.popContextBeforeEnd) {
            // A non-null dummy again, so that nullptr below can come from nothing but the query.
            CUcontext current = reinterpret_cast<CUcontext>(1);
            sim.ctxGetCurrent(&current);
            EXPECT_EQ(current, nullptr) << "the pushed context is popped again";
        }
        const auto recs = drainRing();
        ASSERT_EQ(recs.size(), row.records);
        if (row.check) row.check(recs);

        // Leave the device clean for the next row.
        if (sim.pcSamplingEnabled()) {
            CUpti_PCSamplingDisableParams p{};
            p.size = CUpti_PCSamplingDisableParamsSize;
            p.ctx = cuCtx;
            // Cleared first, as a status still injected could make this clean-up call fail too and
            // leave sampling enabled for the next row.
            sim.clearAllStatuses();
            sim.pcSamplingDisable(&p);
        }
    }
}

}  // namespace
}  // namespace vexol::engine_testing
