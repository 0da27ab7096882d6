// Where the CUDA runtime and CUPTI are looked for, in which order, and what
// is said about it, on a loader that holds exactly the files a test gives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backends/nvidia/platform/cuda_libraries.h"
#include "backends/nvidia/platform/real_platform.h"
#include "core/debug_logger.h"

namespace vexol::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Libraries by path ("/dir/libx.so.13"), by loader-search name ("search:libx.so.13")
// or already loaded ("loaded:libx.so.13"); handles are the map's entries.
class FakeOpener final : public LibraryOpener {
public:
    // Keys come in the three spellings described above. A set keeps its elements at fixed
    // addresses, which is what lets an element's address serve as a handle; erasing or replacing
    // the contents ends every handle given out before.
    std::set<std::string> files;
    // Records hits and misses alike, in call order, so a test can check the order of the search as
    // well as its result.
    std::vector<std::string> asked;

    // The "loaded:" prefix keeps a copy already in the process apart from one the loader would
    // find by name, although both are asked for by the same soname.
    void* openLoaded(const std::string& soname) override { return lookup("loaded:" + soname); }
    void* open(const std::string& nameOrPath, std::string* error) override {
        // As with dlopen, a name without a slash is searched for and one with a slash is taken as
        // a path: "libcudart.so.13" becomes "search:libcudart.so.13", while
        // "/usr/local/cuda/lib64/libcudart.so.13" is looked up unchanged.
        void* handle = lookup(nameOrPath.find('/') == std::string::npos ? "search:" + nameOrPath : nameOrPath);
        // This text shows up in the debug output as "not there (no such file)". openLoaded has no
        // error argument, so its place is reported without a reason.
        if (handle == nullptr) *error = "no such file";
        return handle;
    }
    // The handle must come from lookup, since it is read back as the key string. A prefixed key
    // gets an invented directory: "loaded:libcudart.so.13" has its colon at 6 and gives
    // "/resolved/libcudart.so.13". A plain path has no colon and is returned as it is.
    std::string pathOf(void* handle) override {
        const std::string& key = *static_cast<const std::string*>(handle);
        const size_t colon = key.find(':');
        return colon == std::string::npos ? key : "/resolved/" + key.substr(colon + 1);
    }
    void* symbol(void*, const char*) override { return nullptr; }  // a library of no entry points

private:
    void* lookup(const std::string& key) {
        // Logged before the lookup, so a miss is recorded too.
        asked.push_back(key);
        auto it = files.find(key);
        // The address is that of the set's element, not of the argument, which may be a temporary.
        // The const_cast is there only because a handle is a plain void*; pathOf reads through it
        // and nothing writes.
        return it == files.end() ? nullptr : const_cast<std::string*>(&*it);
    }
};

const std::vector<std::string> kPython = {"/venv/lib/python3.12/site-packages/nvidia/cu13/lib"};

// With no file present neither search can stop early, so the log shows both lists from end to end:
// four places for the runtime, then five for CUPTI.
TEST(CudaLibrarySearch, TriesEachPlaceInOrderUntilOneHasIt) {
    FakeOpener opener;  // nothing anywhere
    CudaLibraries none = findCudaLibraries(opener, kPython);
    EXPECT_EQ(none.runtimeLibrary.handle, nullptr);
    EXPECT_EQ(none.cuptiLibrary.handle, nullptr);
    // ElementsAre compares the whole sequence, so a repeated or additional lookup fails the test
    // just as a missing one does.
    EXPECT_THAT(opener.asked,
                ElementsAre("loaded:libcudart.so.13", kPython[0] + "/libcudart.so.13", "search:libcudart.so.13",
                            "/usr/local/cuda/lib64/libcudart.so.13",
                            // no runtime, so nothing beside it
                            "loaded:libcupti.so.13", kPython[0] + "/libcupti.so.13", "search:libcupti.so.13",
                            "/usr/local/cuda/lib64/libcupti.so.13",
                            "/usr/local/cuda/extras/CUPTI/lib64/libcupti.so.13"));
    EXPECT_EQ(none.cupti.cuptiSubscribe, nullptr);
}

// Each case: the files present, and where the runtime and CUPTI in use come from.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> files;
    // Empty when the runtime is expected not to be found.
    std::string runtimePath;
    std::string cuptiPath;
};

class CudaLibraryOrder : public ::testing::TestWithParam<Case> {};

TEST_P(CudaLibraryOrder, TheFirstPlaceThatHasTheLibraryWins) {
    FakeOpener opener;
    opener.files.insert(GetParam().files.begin(), GetParam().files.end());
    CudaLibraries found = findCudaLibraries(opener, kPython);
    EXPECT_EQ(found.runtimeLibrary.path, GetParam().runtimePath);
    EXPECT_EQ(found.cuptiLibrary.path, GetParam().cuptiPath);
}

// Copied from kPython during static initialisation, which runs in order of definition within a
// file; this line has to stay below kPython.
const std::string kPip = kPython[0];
// An expected "/resolved/..." path stands for a copy that was already loaded or found by the
// loader's search, because pathOf gives both that directory. A runtime resolved there also makes
// "/resolved" the directory beside the runtime, which the second case uses by listing
// "/resolved/libcupti.so.13" as a file.
INSTANTIATE_TEST_SUITE_P(
    Places, CudaLibraryOrder,
    ::testing::Values(
        // The application's copies come before any other, even the toolkit's.
        Case{"LoadedCopiesFirst",
             {"loaded:libcudart.so.13", "loaded:libcupti.so.13", "/usr/local/cuda/lib64/libcupti.so.13",
              kPip + "/libcupti.so.13"},
             "/resolved/libcudart.so.13",
             "/resolved/libcupti.so.13"},
        // CUPTI beside the runtime the application loaded wins over the
        // Python environment's and the toolkit's.
        Case{"CuptiBesideTheLoadedRuntime",
             {"loaded:libcudart.so.13", "/resolved/libcupti.so.13", kPip + "/libcupti.so.13",
              "search:libcupti.so.13"},
             "/resolved/libcudart.so.13",
             "/resolved/libcupti.so.13"},
        Case{"PythonEnvironmentBeforeTheLoaderPath",
             {kPip + "/libcudart.so.13", kPip + "/libcupti.so.13", "search:libcudart.so.13",
              "search:libcupti.so.13"},
             kPip + "/libcudart.so.13",
             kPip + "/libcupti.so.13"},
        Case{"LoaderPathBeforeTheToolkit",
             {"search:libcudart.so.13", "search:libcupti.so.13", "/usr/local/cuda/lib64/libcudart.so.13",
              "/usr/local/cuda/lib64/libcupti.so.13"},
             "/resolved/libcudart.so.13",
             "/resolved/libcupti.so.13"},
        Case{"RuntimeFromTheToolkitLast",
             {"/usr/local/cuda/lib64/libcudart.so.13", "/usr/local/cuda/lib64/libcupti.so.13"},
             "/usr/local/cuda/lib64/libcudart.so.13",
             "/usr/local/cuda/lib64/libcupti.so.13"},
        Case{"CuptiFromTheToolkitsExtrasLast",
             {"search:libcudart.so.13", "/usr/local/cuda/extras/CUPTI/lib64/libcupti.so.13"},
             "/resolved/libcudart.so.13",
             "/usr/local/cuda/extras/CUPTI/lib64/libcupti.so.13"},
        // CUPTI without a runtime (a program with CUDA's runtime linked in statically).
        Case{"CuptiWithoutARuntime", {"loaded:libcupti.so.13"}, "", "/resolved/libcupti.so.13"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Here the runtime lives in the Python environment's own directory, so that directory qualifies
// twice: beside the runtime and as a Python place. It must be asked once, at the earlier position.
TEST(CudaLibrarySearch, TheRuntimeDirectoryIsTriedOnceAndBeforeThePythonEnvironment) {
    const std::vector<SearchPlace> places = cuptiSearchPlaces(kPip + "/libcudart.so.13", kPython);
    FakeOpener opener;
    findLibrary(kCuptiSoname, places, opener);
    EXPECT_THAT(opener.asked, ElementsAre("loaded:libcupti.so.13", kPip + "/libcupti.so.13", "search:libcupti.so.13",
                                          "/usr/local/cuda/lib64/libcupti.so.13",
                                          "/usr/local/cuda/extras/CUPTI/lib64/libcupti.so.13"));
    // Index 0 is the copy already loaded, so index 1 is the first real directory; its description
    // must give the reason that ranked it there.
    EXPECT_EQ(places[1].describe(), kPip + " (beside the runtime in use)");
}

// A toolkit of the older layout, CUPTI in extras/: the runtime's own
// toolkit is tried before any other place.
TEST(CudaLibrarySearch, CuptiInTheRuntimesToolkit) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directories.
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("vexol_toolkit_" + std::to_string(::getpid()));
    // FakeOpener never looks at the disk, so these real directories matter only to the code under
    // test. The tests with made-up runtime directories expect no extras place next to the runtime.
    std::filesystem::create_directories(root / "lib64");
    std::filesystem::create_directories(root / "extras/CUPTI/lib64");
    const std::string lib64 = (root / "lib64").string();
    FakeOpener opener;
    // The fake compares strings and does not resolve "..", so the key must be spelled exactly as
    // the search builds it. The second entry is the rival: had the loader's search come first, the
    // path would be "/resolved/libcupti.so.13".
    opener.files = {lib64 + "/../extras/CUPTI/lib64/libcupti.so.13", "search:libcupti.so.13"};
    const FoundLibrary cupti = findLibrary(kCuptiSoname, cuptiSearchPlaces(lib64 + "/libcudart.so.13", {}), opener);
    EXPECT_EQ(cupti.path, lib64 + "/../extras/CUPTI/lib64/libcupti.so.13");
    // Reached even when the check above fails, because EXPECT, unlike ASSERT, does not leave the
    // test.
    std::filesystem::remove_all(root);
}

// Four objects give two directories: libc lies in no Python environment, and the vexol and torch
// libraries share one site-packages, which is listed once. The order is that of first appearance,
// and Debian's dist-packages counts as well.
TEST(CudaLibrarySearch, PythonEnvironmentsOfTheLoadedObjects) {
    EXPECT_THAT(pythonLibraryDirsOf({"/usr/lib/x86_64-linux-gnu/libc.so.6",
                                     "/venv/lib/python3.12/site-packages/vexol/libvexol.so",
                                     "/venv/lib/python3.12/site-packages/torch/lib/libtorch.so",
                                     "/usr/lib/python3/dist-packages/numpy/core/_multiarray.so"}),
                ElementsAre("/venv/lib/python3.12/site-packages/nvidia/cu13/lib",
                            "/usr/lib/python3/dist-packages/nvidia/cu13/lib"));
    EXPECT_TRUE(pythonLibraryDirsOf({"/opt/app/bin/app", "/usr/local/cuda/lib64/libcudart.so.13"}).empty());
}

TEST(CudaLibrarySearch, SaysWhatIsMissingAndWhereItLooked) {
    FakeOpener opener;
    // Only the runtime is present, by the loader's search, so it resolves to
    // "/resolved/libcudart.so.13" and the list of places looked at for CUPTI includes "/resolved".
    opener.files = {"search:libcudart.so.13"};
    const MissingLibraries missing = findCudaLibraries(opener, kPython).missing();
    EXPECT_EQ(missing.count, 1u);
    EXPECT_THAT(missing.detail, HasSubstr("libcupti.so.13 (CUPTI: no kernel, memory or profiling records) not found"));
    EXPECT_THAT(missing.detail,
                HasSubstr("looked: already loaded by the process; /resolved (beside the runtime in use); " + kPip +
                          " (Python environment); the dynamic loader's search path; /usr/local/cuda/lib64 "
                          "(CUDA toolkit); /usr/local/cuda/extras/CUPTI/lib64 (CUDA toolkit)"));
    // A library that was found must not be named in the message at all.
    EXPECT_THAT(missing.detail, ::testing::Not(HasSubstr("libcudart")));

    // Clearing the set ends the earlier handles, which is fine here because the result they
    // belonged to is already gone.
    opener.files.clear();
    EXPECT_EQ(findCudaLibraries(opener, {}).missing().count, 2u);
    opener.files = {"loaded:libcudart.so.13", "loaded:libcupti.so.13"};
    EXPECT_EQ(findCudaLibraries(opener, {}).missing().detail, "");
}

TEST(CudaLibrarySearch, DebugOutputListsEachPlaceTried) {
    FakeOpener opener;
    opener.files = {kPip + "/libcudart.so.13"};
    // The switch is static and outlives this test, so it is turned off again below to keep later
    // tests quiet.
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    // The result is dropped on purpose; the printed lines are what is tested.
    findCudaLibraries(opener, kPython);
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_THAT(out, HasSubstr("[VEXOL] libcudart.so.13: already loaded by the process: not there\n"));
    EXPECT_THAT(out, HasSubstr("[VEXOL] libcudart.so.13: " + kPip + " (Python environment): found " + kPip +
                               "/libcudart.so.13\n"));
    EXPECT_THAT(out, HasSubstr("[VEXOL] libcupti.so.13: " + kPip +
                               " (beside the runtime in use): not there (no such file)\n"));
    // No line end in the expected text, so a reason in parentheses may follow.
    EXPECT_THAT(out, HasSubstr("[VEXOL] libcupti.so.13: /usr/local/cuda/extras/CUPTI/lib64 (CUDA toolkit): not there"));
}

// Without either library every operation reports a failure and nothing is
// called through a missing entry point.
TEST(CudaLibrarySearch, APlatformWithoutTheLibrariesFailsEachCall) {
    FakeOpener opener;
    const CudaLibraries none = findCudaLibraries(opener, {});
    // The platform is given a pointer to the search result, so the result is declared first and
    // thereby destroyed last.
    RealPlatform platform(&none);
    int count = -1;
    EXPECT_EQ(platform.getDeviceCount(&count), cudaErrorSharedObjectInitFailed);
    CUpti_SubscriberHandle subscriber = nullptr;
    std::string holder;
    EXPECT_EQ(platform.subscribeNamed(&subscriber, nullptr, nullptr, "vexol", &holder), CUPTI_ERROR_NOT_INITIALIZED);
    uint64_t ts = 0;
    EXPECT_EQ(platform.getTimestamp(&ts), CUPTI_ERROR_NOT_INITIALIZED);
    CUcontext ctx = nullptr;
    EXPECT_EQ(platform.ctxGetCurrent(&ctx), CUDA_ERROR_NOT_INITIALIZED);
    const char* text = nullptr;
    // The one call that succeeds: error text has to be available without CUPTI, since this is when
    // a caller needs it to explain the failure.
    EXPECT_EQ(platform.getResultString(CUPTI_ERROR_NOT_INITIALIZED, &text), CUPTI_SUCCESS);
    EXPECT_STREQ(text, "CUPTI library not found");
    EXPECT_EQ(platform.missingLibraries().count, 2u);
}

}  // namespace
}  // namespace vexol::platform
