// The simulated libcudart.so.13, loaded the way a program's loader binds it:
// by version node, symbol by symbol. Memory that really moves bytes, the
// memory kinds it reports, the host-stub interface, driver entry points,
// stream capture and the calls it only stubs.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/stack/process_device.h"

namespace {

// Exercises a simulated CUDA runtime through its exported symbols: the suite opens the library
// once, and runtime calls are looked up by name and version node and cast to the header's types. A
// typical test allocates its own objects, calls, compares status codes and bytes, and releases
// what it made, because the device behind the library is shared by the whole process. Some tests
// also ask that process device directly, to see the same state from the inside. Results of stream
// work are read after a synchronize. The two interprocess tests form a pair, in which one starts
// this program again to run the other.
constexpr const char* kVersionNode = "libcudart.so.13";

// The host-stub interface (declared by nvcc's generated code, not by the
// runtime's headers).
using RegisterFatBinary = void** (*)(void*);
using RegisterFunction = void (*)(void**, const char*, char*, const char*, int, uint3*, uint3*,
                                  dim3*, dim3*, int*);
using RegisterVar = void (*)(void**, char*, char*, const char*, int, size_t, int, int);
using PushConfiguration = unsigned (*)(dim3, dim3, size_t, CUstream_st*);
using PopConfiguration = cudaError_t (*)(dim3*, dim3*, size_t*, void*);
using GetKernel = cudaError_t (*)(cudaKernel_t*, const void*);
using StubLaunch = cudaError_t (*)(cudaKernel_t, dim3, dim3, void**, size_t, cudaStream_t);

// Shares one library handle among the tests. No teardown closes it, so looked-up function pointers
// and the kernel module kept in a function-local static stay valid from one test to the next.
class CudartLibraryTest : public ::testing::Test {
protected:
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and RTLD_LOCAL
    // keeps the library's names out of the global scope, so tests must go through the handle.
    static void SetUpTestSuite() {
        const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    // Uses dlvsym, so a symbol exported without the expected version node counts as missing. A
    // gtest ASSERT cannot be used in a function that returns a value; a miss therefore records a
    // failure naming the symbol and still returns a null pointer.
    template <typename Fn>
    static Fn fn(const char* name) {
        void* sym = dlvsym(handle_, name, kVersionNode);
        EXPECT_NE(sym, nullptr) << name << "@" << kVersionNode;
        return reinterpret_cast<Fn>(sym);
    }

    // The runtime call `name` with the signature of the header's declaration.
#define RT(name) fn<decltype(&::name)>(#name)

    // Tests run on one thread and the last error sticks to the thread, so an error provoked on
    // purpose by one test would still be there in the next. Reading it clears it.
    void SetUp() override { (void)RT(cudaGetLastError)(); }

    // Static because the suite's setup runs before any fixture object exists.
    static void* handle_;
};

void* CudartLibraryTest::handle_ = nullptr;

// One kernel registered the way nvcc's static constructors do, from a fat
// binary whose image this runtime cannot read (so the kernel gets defaults).
struct RegisteredKernel {
    char hostStub = 0;  // its address is the kernel's host function
    // Returned by the fat binary registration; each later function registration for this kernel
    // has to pass it.
    void** module = nullptr;
};

// Registers the module once per process and returns the same object every time. The function
// itself is registered by the callers, because its host address must be that of the hostStub
// inside the static object, which is complete only after the initializer returns.
RegisteredKernel& registeredKernel() {
    static RegisteredKernel k = [] {
        RegisteredKernel r;
        // Static, so that the pointer handed to the runtime stays valid after the lambda has
        // returned.
        static int notAFatBinary[4] = {};
        // RTLD_NOLOAD yields a handle only if the library is already loaded, so the first call
        // must come after the suite's setup. This free function has no access to the fixture's
        // protected handle and looks the library up again by path.
        auto registerFatBinary = reinterpret_cast<RegisterFatBinary>(
            dlvsym(dlopen((std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13").c_str(),
                          RTLD_NOW | RTLD_NOLOAD),
                   "__cudaRegisterFatBinary", kVersionNode));
        r.module = registerFatBinary(notAFatBinary);
        return r;
    }();
    return k;
}

// Takes a sample of names from different parts of the interface and asks three things of each: it
// is there under the expected node, absent under the older one, and defined by this very library.
TEST_F(CudartLibraryTest, ExportsCarryTheToolkitsVersionNodeAndAreTheReplacements) {
    for (const char* name : {"__cudaRegisterFatBinary", "__cudaLaunchKernel", "__cudaLaunchKernel_ptsz",
                             "cudaMalloc", "cudaMemcpyAsync", "cudaGraphAddMemcpyNode",
                             "cudaGetDriverEntryPointByVersion", "cudaMallocArray"}) {
        SCOPED_TRACE(name);
        void* versioned = dlvsym(handle_, name, kVersionNode);
        ASSERT_NE(versioned, nullptr);
        // A versioned lookup must not fall back to another node: the same name under the previous
        // major version has to yield null.
        EXPECT_EQ(dlvsym(handle_, name, "libcudart.so.12"), nullptr);
        Dl_info info{};
        // A lookup through a handle also searches the library's dependencies, so finding the
        // symbol does not prove who defines it. dladdr names the object that holds the address;
        // unlike most calls here, it returns 0 on failure.
        ASSERT_NE(dladdr(versioned, &info), 0);
        EXPECT_EQ(std::string(info.dli_fname), std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13");
    }
    // Internal functions stay hidden.
    EXPECT_EQ(dlsym(handle_, "_ZN5vexol3sim6cudart6recordE9cudaError"), nullptr);
}

TEST_F(CudartLibraryTest, CallsOutsideTheSimulationAreNotSupportedAndRecorded) {
    cudaMipmappedArray_t array = nullptr;
    cudaChannelFormatDesc desc{};
    EXPECT_EQ(RT(cudaMallocMipmappedArray)(&array, &desc, cudaExtent{16, 16, 0}, 2, 0), cudaErrorNotSupported);
    // The std::string on the right makes this compare the text. Two plain C strings would be
    // compared by address.
    EXPECT_EQ(RT(cudaGetErrorName)(cudaErrorNotSupported), std::string("cudaErrorNotSupported"));
    EXPECT_EQ(RT(cudaGetErrorString)(cudaErrorNotSupported), std::string("operation not supported"));
}

TEST_F(CudartLibraryTest, LastErrorIsPerThreadStickyUntilReadAndNotReadyIsNoError) {
    void* p = nullptr;
    // The null output pointer leaves an error behind. The successful allocation after it must not
    // overwrite that error, peeking must keep it, the first read must return and clear it, and the
    // second read must find success.
    EXPECT_EQ(RT(cudaMalloc)(nullptr, 16), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaMalloc)(&p, 16), cudaSuccess);
    EXPECT_EQ(RT(cudaPeekAtLastError)(), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaGetLastError)(), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaGetLastError)(), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(p), cudaSuccess);
}

TEST_F(CudartLibraryTest, CopiesAndMemsetsMoveBytes) {
    std::array<uint8_t, 256> in{}, out{};
    // Each byte holds its own index, so a byte copied to the wrong position shows up as a wrong
    // value.
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, in.size()), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpy)(dev, in.data(), in.size(), cudaMemcpyHostToDevice), cudaSuccess);
    // Changes offsets 16 to 23 only. After the copy back, out[15] is 15, out[16] and out[23] are
    // 0xAB, and out[24] is 24 again.
    ASSERT_EQ(RT(cudaMemset)(static_cast<char*>(dev) + 16, 0xAB, 8), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpyAsync)(out.data(), dev, out.size(), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    // The copy back was queued on a stream, so out may be read only after this returns.
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i], i >= 16 && i < 24 ? 0xAB : uint8_t(i));
    }
    // A 2D copy: two rows of 4 bytes out of a pitch of 8.
    std::array<uint8_t, 8> rows{};
    // The arguments are destination pitch 4, source pitch 8, width 4 and height 2. The rows start
    // at device offsets 0 and 8, which gives bytes 0 to 3 and 8 to 11, all below the range the
    // memset changed.
    ASSERT_EQ(RT(cudaMemcpy2D)(rows.data(), 4, dev, 8, 4, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(rows, (std::array<uint8_t, 8>{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

TEST_F(CudartLibraryTest, CopiesWhoseDeviceSideIsNotDeviceMemoryFailWithoutTouchingBytes) {
    std::array<uint8_t, 16> host{}, other{};
    // The source differs from the zeroed host array, so a refused copy that had moved even one
    // byte into host would be noticed.
    other.fill(7);
    void* dev = nullptr;
    // Only 8 bytes, so that the 16-byte copy in the second case starts inside the allocation and
    // runs past its end.
    ASSERT_EQ(RT(cudaMalloc)(&dev, 8), cudaSuccess);
    // One refused copy per row. The last row uses a direction value outside the enum and must be
    // refused for its direction, with an error code different from that for bad pointers.
    struct Case {
        const char* name;
        void* dst;
        const void* src;
        size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t expected;
    } cases[] = {
        {"host pointer as device destination", host.data(), other.data(), 16, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"beyond the allocation", dev, other.data(), 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host pointer as device source", host.data(), other.data(), 16, cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {"unknown direction", host.data(), other.data(), 16, cudaMemcpyKind(7),
         cudaErrorInvalidMemcpyDirection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RT(cudaMemcpy)(c.dst, c.src, c.bytes, c.kind), c.expected);
        // Checked after each case, so a copy that reports an error after having written is traced
        // to its row.
        EXPECT_EQ(host, (std::array<uint8_t, 16>{}));
    }
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaErrorInvalidValue);  // freed twice
}

TEST_F(CudartLibraryTest, MemoryKindsAreReportedAsAllocated) {
    void *dev = nullptr, *pinned = nullptr, *managed = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, 64), cudaSuccess);
    ASSERT_EQ(RT(cudaMallocHost)(&pinned, 64), cudaSuccess);
    ASSERT_EQ(RT(cudaMallocManaged)(&managed, 64, cudaMemAttachGlobal), cudaSuccess);
    // Two vectors made the same way; only the first is registered, so any difference in what is
    // reported comes from the registration.
    std::vector<char> registered(64), pageable(64);
    ASSERT_EQ(RT(cudaHostRegister)(registered.data(), registered.size(), 0), cudaSuccess);
    // A range that is already registered is refused with its own error code, and the first
    // registration must survive it, as the lookups below show.
    EXPECT_EQ(RT(cudaHostRegister)(registered.data(), registered.size(), 0),
              cudaErrorHostMemoryAlreadyRegistered);

    // The second view of the same memory: pointer attributes come through the library, while the
    // allocation record comes straight from the process device. Both must know each pointer.
    auto& device = vexol::sim::processDevice();
    // One row per way of obtaining memory, with the type the runtime reports and the activity kind
    // the device keeps. The row for registered memory passes a pointer 10 bytes into the range, so
    // the lookup has to match by range and not only by base address.
    struct Case {
        const char* name;
        const void* ptr;
        cudaMemoryType type;
        CUpti_ActivityMemoryKind kind;
    } cases[] = {
        {"cudaMalloc", dev, cudaMemoryTypeDevice, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE},
        {"cudaMallocHost", pinned, cudaMemoryTypeHost, CUPTI_ACTIVITY_MEMORY_KIND_PINNED},
        {"cudaMallocManaged", managed, cudaMemoryTypeManaged, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED},
        {"cudaHostRegister", registered.data() + 10, cudaMemoryTypeHost, CUPTI_ACTIVITY_MEMORY_KIND_PINNED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cudaPointerAttributes attr{};
        ASSERT_EQ(RT(cudaPointerGetAttributes)(&attr, c.ptr), cudaSuccess);
        EXPECT_EQ(attr.type, c.type);
        auto a = device.findAllocation(c.ptr);
        // Fatal, because the optional is dereferenced on the next line.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->kind, c.kind);
    }
    cudaPointerAttributes attr{};
    // Ordinary host memory is not an error here: the call succeeds and the type says that the
    // pointer is unregistered.
    ASSERT_EQ(RT(cudaPointerGetAttributes)(&attr, pageable.data()), cudaSuccess);
    EXPECT_EQ(attr.type, cudaMemoryTypeUnregistered);

    // Must happen while the vector still owns its storage. The second attempt fails, and the
    // device must have dropped its record of the range too.
    EXPECT_EQ(RT(cudaHostUnregister)(registered.data()), cudaSuccess);
    EXPECT_EQ(RT(cudaHostUnregister)(registered.data()), cudaErrorHostMemoryNotRegistered);
    EXPECT_FALSE(device.findAllocation(registered.data()).has_value());
    EXPECT_EQ(RT(cudaFree)(pinned), cudaErrorInvalidValue);  // pinned memory is cudaFreeHost's
    EXPECT_EQ(RT(cudaFreeHost)(pinned), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(managed), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

// Follows the path of nvcc's host stub: register the function, push the launch configuration, pop
// it again, turn the stub's address into a kernel handle, and launch by that handle. Each stage
// uses what the stage before it produced.
TEST_F(CudartLibraryTest, StubLaunchRunsThroughConfigurationKernelHandleAndDevice) {
    RegisteredKernel& k = registeredKernel();
    // Three tests register this same stub under this same name in the same module, so repeating
    // the registration must be harmless whichever of them runs first.
    fn<RegisterFunction>("__cudaRegisterFunction")(k.module, &k.hostStub, nullptr, "_Z9stubKerneli",
                                                   -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto push = fn<PushConfiguration>("__cudaPushCallConfiguration");
    auto pop = fn<PopConfiguration>("__cudaPopCallConfiguration");
    dim3 grid, block;
    size_t shmem = 1;
    // A non-null start value, so that the null found after the pop can only have been written by
    // it.
    cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x1);
    // Nothing has been pushed yet, so the pop must report a missing configuration. This relies on
    // each earlier push in the process having been popped.
    EXPECT_EQ(pop(&grid, &block, &shmem, &stream), cudaErrorMissingConfiguration);
    // Returns a plain unsigned, with 0 for success. The pop that follows must hand back the same
    // grid of 4 by 2, the block of 128 and the null stream.
    ASSERT_EQ(push(dim3(4, 2), dim3(128), 0, nullptr), 0u);
    ASSERT_EQ(pop(&grid, &block, &shmem, &stream), cudaSuccess);
    EXPECT_EQ(grid.x, 4u);
    EXPECT_EQ(grid.y, 2u);
    EXPECT_EQ(block.x, 128u);
    EXPECT_EQ(stream, nullptr);

    cudaKernel_t handle = nullptr;
    ASSERT_EQ(fn<GetKernel>("__cudaGetKernel")(&handle, &k.hostStub), cudaSuccess);
    // The handle is an object of its own and not the stub's address under another type, so the two
    // may not be mixed up in code that maps one to the other.
    EXPECT_NE(static_cast<const void*>(handle), static_cast<const void*>(&k.hostStub));
    auto& device = vexol::sim::processDevice();
    // The device counts calls for the whole process, so the test compares with the count before
    // its launch instead of expecting 1.
    const size_t before = device.callCount("__cudaLaunchKernel");
    int n = 1;
    void* args[] = {&n};
    EXPECT_EQ(fn<StubLaunch>("__cudaLaunchKernel")(handle, grid, block, args, 0, nullptr), cudaSuccess);
    EXPECT_EQ(device.callCount("__cudaLaunchKernel"), before + 1);
    // Finds the kernel record by the handle just launched, which ties the stub's address to the
    // name given at registration.
    const vexol::sim::SimKernel* kernel = device.kernelFor(handle);
    // Fatal, since the name is read through this pointer next.
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->name, "_Z9stubKerneli");  // the mangled name records carry

    // No readable cubin: the per-kernel defaults.
    cudaFuncAttributes attr{};
    ASSERT_EQ(RT(cudaFuncGetAttributes)(&attr, &k.hostStub), cudaSuccess);
    EXPECT_EQ(attr.numRegs, 32);
    EXPECT_EQ(attr.sharedSizeBytes, 0u);
    // The address of a local that was not registered, and so not a known host function. Both the
    // attribute query and the launch must refuse it with the same error.
    char unknown = 0;
    EXPECT_EQ(RT(cudaFuncGetAttributes)(&attr, &unknown), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(RT(cudaLaunchKernel)(&unknown, dim3(1), dim3(1), nullptr, 0, nullptr),
              cudaErrorInvalidDeviceFunction);
    // The stub is valid here and only the block is too large, at 2048 threads, so the error must
    // be about the configuration and not about the function.
    EXPECT_EQ(RT(cudaLaunchKernel)(&k.hostStub, dim3(1), dim3(2048), args, 0, nullptr),
              cudaErrorInvalidConfiguration);
}

// CUDA versions are written as major * 1000 + minor * 10, so 12000 asks for 12.0 and 11000 for
// 11.0. The same symbol can be found, too new for the version asked, or unknown.
TEST_F(CudartLibraryTest, DriverEntryPointsFollowTheRequestedVersion) {
    auto get = RT(cudaGetDriverEntryPointByVersion);
    // The cuLaunchKernelEx rows differ only in the version asked for, so the version alone must
    // decide between a pointer and a refusal.
    struct Case {
        const char* symbol;
        unsigned version;
        cudaDriverEntryPointQueryResult status;
        bool found;
    } cases[] = {
        {"cuCtxGetCurrent", 12000, cudaDriverEntryPointSuccess, true},
        {"cuLaunchKernelEx", 12000, cudaDriverEntryPointSuccess, true},
        {"cuLaunchKernelEx", 11000, cudaDriverEntryPointVersionNotSufficent, false},
        {"cuNoSuchFunction", 12000, cudaDriverEntryPointSymbolNotFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol + std::string("@") + std::to_string(c.version));
        // Not null at the start, so the rows that find nothing prove that the call writes null
        // instead of leaving the variable alone.
        void* fnPtr = reinterpret_cast<void*>(0x1);
        cudaDriverEntryPointQueryResult status{};
        // The call succeeds in every row, even when no entry point is found; the outcome is in the
        // status and the pointer.
        ASSERT_EQ(get(c.symbol, &fnPtr, c.version, cudaEnableDefault, &status), cudaSuccess);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fnPtr != nullptr, c.found);
    }
    void* fnPtr = nullptr;
    // A version above the driver's is refused.
    const unsigned newer = unsigned(vexol::sim::simulatedDriverVersion()) + 10;
    EXPECT_EQ(get("cuCtxGetCurrent", &fnPtr, newer, cudaEnableDefault, nullptr), cudaErrorInvalidValue);

    // CUDA 13 gave cuCtxGetDevice a second argument: 12000 still yields the
    // one-argument form.
    void *v12 = nullptr, *v13 = nullptr;
    ASSERT_EQ(get("cuCtxGetDevice", &v12, 12000, cudaEnableDefault, nullptr), cudaSuccess);
    ASSERT_EQ(get("cuCtxGetDevice", &v13, 13000, cudaEnableDefault, nullptr), cudaSuccess);
    ASSERT_NE(v12, nullptr);
    EXPECT_NE(v12, v13);
    CUdevice one = -1, two = -1;
    // Freeing null releases nothing. It is called for its side effect of bringing up the runtime's
    // context on this thread, which the two driver calls below need.
    ASSERT_EQ(RT(cudaFree)(nullptr), cudaSuccess);  // the primary context, current
    // Each pointer must be cast to the argument list of its own version; calling one form through
    // the other's type would be undefined behaviour. Both start from -1, so device 0 has to be
    // written by the call.
    EXPECT_EQ(reinterpret_cast<CUresult (*)(CUdevice*)>(v12)(&one), CUDA_SUCCESS);
    EXPECT_EQ(reinterpret_cast<CUresult (*)(CUdevice*, CUcontext)>(v13)(&two, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(one, 0);
    EXPECT_EQ(two, 0);
}

TEST_F(CudartLibraryTest, HostFunctionsRunBeforeSynchronizeReturns) {
    // Static so that the lambda can reach it without a capture: only a lambda without captures
    // converts to the plain function pointer the runtime takes.
    static std::atomic<int> calls{0};
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreateWithFlags)(&stream, cudaStreamNonBlocking), cudaSuccess);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RT(cudaLaunchHostFunc)(stream, [](void*) { calls.fetch_add(1); }, nullptr), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    // All three queued functions must have finished, not merely started, by the time the
    // synchronize returned.
    EXPECT_EQ(calls.load(), 3);
    // A missing function is refused when it is queued, so no null is left for the stream to call
    // later.
    EXPECT_EQ(RT(cudaLaunchHostFunc)(stream, nullptr, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

TEST_F(CudartLibraryTest, CapturedWorkRunsOnlyWhenTheGraphLaunches) {
    RegisteredKernel& k = registeredKernel();
    fn<RegisterFunction>("__cudaRegisterFunction")(k.module, &k.hostStub, nullptr, "_Z9stubKerneli",
                                                   -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Starts at zero and is the target of the captured copy, so it tells whether the captured work
    // has run: zeros before the launch, 0x5A after it.
    std::array<uint8_t, 32> host{};
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, host.size()), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);

    // From here to the end of the capture, calls on this stream add nodes to a graph instead of
    // running. Their order on the stream becomes the order of the nodes, so the memset comes
    // before the copy that reads its result.
    ASSERT_EQ(RT(cudaStreamBeginCapture)(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(RT(cudaMemsetAsync)(dev, 0x5A, host.size(), stream), cudaSuccess);
    ASSERT_EQ(RT(cudaLaunchKernel)(&k.hostStub, dim3(2), dim3(64), nullptr, 0, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpyAsync)(host.data(), dev, host.size(), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaStreamEndCapture)(stream, &graph), cudaSuccess);
    EXPECT_EQ(host, (std::array<uint8_t, 32>{}));  // nothing ran yet

    size_t count = 0;
    // With a null array the call reports only how many nodes there are. Here it is 3: the memset,
    // the kernel and the copy.
    ASSERT_EQ(RT(cudaGraphGetNodes)(graph, nullptr, &count), cudaSuccess);
    EXPECT_EQ(count, 3u);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
    // The stream that was captured is an ordinary stream again, and the graph can be launched on
    // it.
    ASSERT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    std::array<uint8_t, 32> expected;
    expected.fill(0x5A);
    EXPECT_EQ(host, expected);

    // Waiting on a capturing stream is illegal and spoils the capture.
    ASSERT_EQ(RT(cudaStreamBeginCapture)(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    // The refused wait has a lasting effect: the capture stays open but is marked invalid, which
    // shows when it is ended.
    EXPECT_EQ(RT(cudaStreamSynchronize)(stream), cudaErrorStreamCaptureUnsupported);
    // Starts as a non-null marker, since the failing call must still overwrite it with null.
    // Ending the spoiled capture also releases the stream from it, so the stream can be destroyed
    // below.
    cudaGraph_t spoiled = reinterpret_cast<cudaGraph_t>(0x1);
    EXPECT_EQ(RT(cudaStreamEndCapture)(stream, &spoiled), cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(spoiled, nullptr);

    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

// Stream-ordered memory under capture makes allocation and free nodes: the
// bytes belong to the graph, stay at one address for every launch and are
// released only when nothing holds the graph any more.
TEST_F(CudartLibraryTest, CapturedStreamOrderedMemoryBelongsToTheGraph) {
    std::array<uint8_t, 4096> in{}, out{};
    // Keeps the low byte of i * 7: in[36] is 252 and in[37] is 259 - 256 = 3. Neighbouring bytes
    // differ, so a shifted copy is noticed.
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    // An allocation made outside the capture, used below to show that a captured free does not
    // accept it.
    void* plain = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&plain, 64), cudaSuccess);

    ASSERT_EQ(RT(cudaStreamBeginCapture)(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    void* buf = nullptr;
    // The address is handed out during the capture, before any launch, so that the copies and the
    // free captured after it can name it.
    ASSERT_EQ(RT(cudaMallocAsync)(&buf, in.size(), stream), cudaSuccess);
    ASSERT_NE(buf, nullptr);
    // The node holds pointers to these host arrays, so both must stay alive until the last launch
    // has finished.
    ASSERT_EQ(RT(cudaMemcpyAsync)(buf, in.data(), in.size(), cudaMemcpyHostToDevice, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpyAsync)(out.data(), buf, out.size(), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaFreeAsync)(buf, stream), cudaSuccess);
    // Neither refused free may spoil the capture or leave a node behind: the capture still ends
    // with success, and the count is the allocation, two copies and one free.
    EXPECT_EQ(RT(cudaFreeAsync)(buf, stream), cudaErrorInvalidValue) << "freed twice in one graph";
    EXPECT_EQ(RT(cudaFreeAsync)(plain, stream), cudaErrorInvalidValue)
        << "under capture only a graph allocation can be freed";
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaStreamEndCapture)(stream, &graph), cudaSuccess);
    size_t count = 0;
    ASSERT_EQ(RT(cudaGraphGetNodes)(graph, nullptr, &count), cudaSuccess);
    EXPECT_EQ(count, 4u);

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);  // the instantiated graph keeps the memory
    for (int launch = 0; launch < 2; ++launch) {
        // Cleared before each launch, so the second round passes only if the graph allocates,
        // copies and frees all over again.
        out.fill(0);
        ASSERT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
        ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
        EXPECT_EQ(out, in) << "launch " << launch;
    }
    // The graph has already freed the memory at the end of the last launch, so there is no live
    // allocation at this address for the program to free.
    EXPECT_EQ(RT(cudaFree)(buf), cudaErrorInvalidValue) << "freed in its own graph";
    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(plain), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

// An allocation node its graph does not free: after a launch it outlives the
// graph's execution until freed outside (cudaFree, cudaFreeAsync, another
// graph's free node), and the next launch makes it again at the same address.
TEST_F(CudartLibraryTest, GraphAllocationsNotFreedInTheirGraphAreFreedOutsideIt) {
    cudaMemAllocNodeParams alloc{};
    alloc.poolProps.allocType = cudaMemAllocationTypePinned;
    alloc.poolProps.location = {cudaMemLocationTypeDevice, 0};
    alloc.bytesize = 1024;
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaGraphCreate)(&graph, 0), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    // Differs from the good parameters only in the device number, so the refusal can only come
    // from the location.
    cudaMemAllocNodeParams bad = alloc;
    bad.poolProps.location.id = 99;
    EXPECT_EQ(RT(cudaGraphAddMemAllocNode)(&node, graph, nullptr, 0, &bad), cudaErrorInvalidValue);
    ASSERT_EQ(RT(cudaGraphAddMemAllocNode)(&node, graph, nullptr, 0, &alloc), cudaSuccess);
    // The call writes the address back into the parameters it was given. It is fixed when the node
    // is added, before any launch, and is the same for all three launches below.
    void* const p = alloc.dptr;
    ASSERT_NE(p, nullptr);
    // A host variable stands for an address that no allocation node produced.
    int probe = 0;
    EXPECT_EQ(RT(cudaGraphAddMemFreeNode)(&node, graph, nullptr, 0, &probe), cudaErrorInvalidValue)
        << "not an allocation node's address";
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);

    cudaGraph_t freeGraph = nullptr;
    cudaGraphExec_t freeExec = nullptr;
    ASSERT_EQ(RT(cudaGraphCreate)(&freeGraph, 0), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    std::array<uint8_t, 1024> host{};
    // Each round launches the same graph and then frees its memory in a different way: cudaFree,
    // then cudaFreeAsync, then a free node in a second graph. The next launch depends on the free
    // of the round before it.
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        ASSERT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
        unsigned long long used = 0;
        ASSERT_EQ(RT(cudaDeviceGetGraphMemAttribute)(0, cudaGraphMemAttrUsedMemCurrent, &used), cudaSuccess);
        // Exactly one allocation of 1024 bytes in each round. If a free had not been counted, the
        // second round would show 2048.
        EXPECT_EQ(used, 1024u);
        EXPECT_EQ(RT(cudaMemcpy)(host.data(), p, host.size(), cudaMemcpyDeviceToHost), cudaSuccess)
            << "usable after the graph ran";
        if (launch == 0) {
            ASSERT_EQ(RT(cudaFree)(p), cudaSuccess);
        } else if (launch == 1) {
            ASSERT_EQ(RT(cudaFreeAsync)(p, stream), cudaSuccess);
        } else {
            // Added only in the last round: the second graph stays empty until then and is
            // instantiated with this single node.
            ASSERT_EQ(RT(cudaGraphAddMemFreeNode)(&node, freeGraph, nullptr, 0, p), cudaSuccess);
            ASSERT_EQ(RT(cudaGraphInstantiate)(&freeExec, freeGraph, 0), cudaSuccess);
            ASSERT_EQ(RT(cudaGraphLaunch)(freeExec, stream), cudaSuccess);
        }
        // None of the three ways of freeing is followed by a synchronize, so the address must
        // become invalid as soon as the freeing call or launch has returned.
        EXPECT_EQ(RT(cudaMemcpy)(host.data(), p, host.size(), cudaMemcpyDeviceToHost), cudaErrorInvalidValue)
            << "freed";
        EXPECT_EQ(RT(cudaFree)(p), cudaErrorInvalidValue) << "freed twice";
    }
    // Set only in the third round, so it can be destroyed here but not inside the loop.
    EXPECT_EQ(RT(cudaGraphExecDestroy)(freeExec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(freeGraph), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

// A stream that waits for an event recorded in a capture joins it: its work
// is part of the graph, not run at once, and the capture ends only on the
// stream that began it, taking the joined streams with it.
TEST_F(CudartLibraryTest, StreamsJoinedThroughEventsAreCapturedIntoTheSameGraph) {
    std::array<uint8_t, 64> host{};
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, host.size()), cudaSuccess);
    // One stream begins the capture; the other takes part only through the events. The fork event
    // leads from the first to the second, and the join event leads back.
    cudaStream_t origin = nullptr, forked = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&origin), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamCreate)(&forked), cudaSuccess);
    cudaEvent_t fork = nullptr, join = nullptr;
    ASSERT_EQ(RT(cudaEventCreate)(&fork), cudaSuccess);
    ASSERT_EQ(RT(cudaEventCreate)(&join), cudaSuccess);

    ASSERT_EQ(RT(cudaStreamBeginCapture)(origin, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(RT(cudaMemsetAsync)(dev, 0x33, host.size(), origin), cudaSuccess);
    // Recorded during the capture, the event marks a point in the graph, here just after the
    // memset. The wait on it pulls the other stream into the capture and makes its work depend on
    // the memset.
    ASSERT_EQ(RT(cudaEventRecord)(fork, origin), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamWaitEvent)(forked, fork, 0), cudaSuccess);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    ASSERT_EQ(RT(cudaStreamIsCapturing)(forked, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    ASSERT_EQ(RT(cudaMemcpyAsync)(host.data(), dev, host.size(), cudaMemcpyDeviceToHost, forked), cudaSuccess);
    ASSERT_EQ(RT(cudaEventRecord)(join, forked), cudaSuccess);
    // Closes the diamond: whatever the first stream captured after this would depend on the copy
    // made by the second.
    ASSERT_EQ(RT(cudaStreamWaitEvent)(origin, join, 0), cudaSuccess);
    cudaGraph_t graph = nullptr;
    // The refused attempt must leave the capture going, because the first stream ends it with
    // success right after.
    EXPECT_EQ(RT(cudaStreamEndCapture)(forked, &graph), cudaErrorStreamCaptureUnmatched);
    ASSERT_EQ(RT(cudaStreamEndCapture)(origin, &graph), cudaSuccess);
    EXPECT_EQ(host, (std::array<uint8_t, 64>{})) << "the forked stream's copy waited for the graph";
    // The joined stream was not ended by a call of its own, so this checks that it was released
    // together with the first.
    ASSERT_EQ(RT(cudaStreamIsCapturing)(forked, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    size_t count = 0;
    ASSERT_EQ(RT(cudaGraphGetNodes)(graph, nullptr, &count), cudaSuccess);
    // The memset and the copy. Recording and waiting for events shape the dependencies but add no
    // nodes.
    EXPECT_EQ(count, 2u);

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(RT(cudaGraphLaunch)(exec, origin), cudaSuccess);
    // Waiting on the launching stream is enough, even though the copy was captured on the other
    // one: the whole graph runs as work of the stream it is launched on.
    ASSERT_EQ(RT(cudaStreamSynchronize)(origin), cudaSuccess);
    std::array<uint8_t, 64> expected;
    expected.fill(0x33);
    EXPECT_EQ(host, expected);
    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    for (cudaEvent_t e : {fork, join}) EXPECT_EQ(RT(cudaEventDestroy)(e), cudaSuccess);
    for (cudaStream_t s : {origin, forked}) EXPECT_EQ(RT(cudaStreamDestroy)(s), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

// Attributes the samples ask for are answered, as is every attribute of the
// enum; only reserved values are refused.
TEST_F(CudartLibraryTest, DeviceAttributesOfTheEnumAreAnswered) {
    // Rows with a number pin the exact answer; the row with -1 only asks that the query succeeds.
    struct Case {
        cudaDeviceAttr attr;
        int expected;  // -1: any value
    } cases[] = {
        {cudaDevAttrGpuOverlap, 1},
        {cudaDevAttrHostNativeAtomicSupported, 0},
        {cudaDevAttrMaxTexture2DWidth, 131072},
        {cudaDevAttrMaxSurface3DDepth, 16384},
        {cudaDevAttrSurfaceAlignment, 512},
        {cudaDevAttrSingleToDoublePrecisionPerfRatio, 2},
        {cudaDevAttrIpcEventSupport, 1},
        {cudaDevAttrMemSyncDomainCount, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.attr));
        // Matches no expected number, so a query that reports success without writing a value
        // fails in the rows that name one.
        int value = -7;
        ASSERT_EQ(RT(cudaDeviceGetAttribute)(&value, c.attr, 0), cudaSuccess);
        if (c.expected >= 0) EXPECT_EQ(value, c.expected);
    }
    int value = 0;
    EXPECT_EQ(RT(cudaDeviceGetAttribute)(&value, cudaDevAttrReserved92, 0), cudaErrorInvalidValue);
}

// An empty copy may name the end of an allocation; a non-empty one may not.
TEST_F(CudartLibraryTest, ZeroByteCopyAtTheEndOfAnAllocationIsAccepted) {
    // Two allocations, so that the tests of the end of the range can use one as source and the
    // other as destination.
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(reinterpret_cast<void**>(&a), 100), cudaSuccess);
    ASSERT_EQ(RT(cudaMalloc)(reinterpret_cast<void**>(&b), 100), cudaSuccess);
    // For 100 bytes the offsets 0 to 100 are accepted when nothing is copied. At offset 100 a
    // single byte is already too much, and offset 101 is refused even for a copy of zero bytes.
    EXPECT_EQ(RT(cudaMemcpy)(b + 100, a + 100, 0, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(RT(cudaMemcpy)(b + 100, a, 1, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaMemcpy)(b + 101, a, 0, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue)
        << "past the end";
    EXPECT_EQ(RT(cudaFree)(a), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(b), cudaSuccess);
}

// An instantiated graph's kernel node takes new parameters for its later
// launches; the node must be a kernel node of the graph it came from.
TEST_F(CudartLibraryTest, InstantiatedKernelNodesTakeNewParameters) {
    RegisteredKernel& k = registeredKernel();
    fn<RegisterFunction>("__cudaRegisterFunction")(k.module, &k.hostStub, nullptr, "_Z9stubKerneli",
                                                   -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaGraphCreate)(&graph, 0), cudaSuccess);
    // Value-initialized, so fields that are not set stay null or zero. The same object is reused
    // below with a new grid, both as an update and for the node of another graph.
    cudaKernelNodeParams p{};
    p.func = &k.hostStub;
    p.gridDim = dim3(4);
    p.blockDim = dim3(128);
    cudaGraphNode_t kernelNode = nullptr, hostNode = nullptr;
    ASSERT_EQ(RT(cudaGraphAddKernelNode)(&kernelNode, graph, nullptr, 0, &p), cudaSuccess);
    // A node of the wrong kind but in the right graph, for the refusal below.
    cudaHostNodeParams host{[](void*) {}, nullptr};
    ASSERT_EQ(RT(cudaGraphAddHostNode)(&hostNode, graph, nullptr, 0, &host), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);

    p.gridDim = dim3(8);
    // Changes the instantiated graph, while the node handle still comes from the graph it was made
    // from: the runtime has to map the one to the other.
    EXPECT_EQ(RT(cudaGraphExecKernelNodeSetParams)(exec, kernelNode, &p), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphExecKernelNodeSetParams)(exec, hostNode, &p), cudaErrorInvalidValue);
    cudaGraph_t other = nullptr;
    cudaGraphNode_t foreign = nullptr;
    ASSERT_EQ(RT(cudaGraphCreate)(&other, 0), cudaSuccess);
    // The opposite counterexample: the right kind of node in a graph that this executable graph
    // was not made from.
    ASSERT_EQ(RT(cudaGraphAddKernelNode)(&foreign, other, nullptr, 0, &p), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphExecKernelNodeSetParams)(exec, foreign, &p), cudaErrorInvalidValue);
    cudaKernelNodeParams bad = p;
    // The node is right and only the block is too large, so the error names the configuration
    // instead of the argument.
    bad.blockDim = dim3(4096);
    EXPECT_EQ(RT(cudaGraphExecKernelNodeSetParams)(exec, kernelNode, &bad), cudaErrorInvalidConfiguration);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    // Launched after three refused updates, so a refusal must leave the executable graph usable.
    EXPECT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(other), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

// Stream attributes are kept per stream and read back, with the defaults for
// a stream that never had one set; attributes not valid for streams are
// refused.
TEST_F(CudartLibraryTest, StreamAttributesAreKeptPerStream) {
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&a), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamCreate)(&b), cudaSuccess);
    // The value is a union, so only the member that belongs to the attribute being set or read has
    // a meaning.
    cudaLaunchAttributeValue v{};
    // A made-up address that the test does not read through; only the size and the ratio are
    // compared afterwards.
    v.accessPolicyWindow.base_ptr = reinterpret_cast<void*>(0x1000);
    v.accessPolicyWindow.num_bytes = 4096;
    v.accessPolicyWindow.hitRatio = 0.6f;
    v.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
    v.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
    ASSERT_EQ(RT(cudaStreamSetAttribute)(a, cudaLaunchAttributeAccessPolicyWindow, &v), cudaSuccess);
    cudaLaunchAttributeValue out{};
    ASSERT_EQ(RT(cudaStreamGetAttribute)(a, cudaLaunchAttributeAccessPolicyWindow, &out), cudaSuccess);
    EXPECT_EQ(out.accessPolicyWindow.num_bytes, 4096u);
    EXPECT_FLOAT_EQ(out.accessPolicyWindow.hitRatio, 0.6f);
    // out still holds the first stream's window of 4096 bytes, so the 0 proves that the call wrote
    // the second stream's default over it.
    ASSERT_EQ(RT(cudaStreamGetAttribute)(b, cudaLaunchAttributeAccessPolicyWindow, &out), cudaSuccess);
    EXPECT_EQ(out.accessPolicyWindow.num_bytes, 0u) << "another stream keeps its default";
    ASSERT_EQ(RT(cudaStreamGetAttribute)(b, cudaLaunchAttributeSynchronizationPolicy, &out), cudaSuccess);
    EXPECT_EQ(out.syncPolicy, cudaSyncPolicyAuto);
    // A hit ratio is a fraction between 0 and 1. The rest of the window is still the one accepted
    // above, so the ratio alone causes the refusal.
    v.accessPolicyWindow.hitRatio = 1.5f;
    EXPECT_EQ(RT(cudaStreamSetAttribute)(a, cudaLaunchAttributeAccessPolicyWindow, &v), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaStreamSetAttribute)(a, cudaLaunchAttributeCooperative, &v), cudaErrorInvalidValue)
        << "valid for launches only";
    // A null result pointer is reported as an invalid value, even though both the stream and the
    // attribute are valid.
    EXPECT_EQ(RT(cudaStreamGetAttribute)(a, cudaLaunchAttributePriority, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaStreamDestroy)(a), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(b), cudaSuccess);
}

// An upload checks what a launch would; peer access never names the device
// itself.
TEST_F(CudartLibraryTest, GraphUploadAndPeerAccessCheckTheirArguments) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaGraphCreate)(&graph, 0), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    // The graph has no nodes; instantiating and uploading it must work all the same.
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphUpload)(exec, stream), cudaSuccess);
    // A graph handle passed off as an executable graph: the runtime has to recognize its own
    // handles and cannot trust the pointer's type.
    EXPECT_EQ(RT(cudaGraphUpload)(reinterpret_cast<cudaGraphExec_t>(graph), stream), cudaErrorInvalidValue);
    // Asks for the current device instead of assuming a number, since the point is that a device
    // is not its own peer. Device 99 covers the other case, one that does not exist.
    int self = -1;
    ASSERT_EQ(RT(cudaGetDevice)(&self), cudaSuccess);
    EXPECT_EQ(RT(cudaDeviceEnablePeerAccess)(self, 0), cudaErrorInvalidDevice);
    EXPECT_EQ(RT(cudaDeviceDisablePeerAccess)(self), cudaErrorInvalidDevice);
    EXPECT_EQ(RT(cudaDeviceDisablePeerAccess)(99), cudaErrorInvalidDevice);
    (void)RT(cudaGetLastError)();
    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

// Unified-memory hints check what CUDA checks (managed memory, a known
// location, the allowed flags) and change nothing else.
TEST_F(CudartLibraryTest, UnifiedMemoryHintsCheckTheirRangeLocationAndFlags) {
    void* managed = nullptr;
    void* plain = nullptr;
    ASSERT_EQ(RT(cudaMallocManaged)(&managed, 4096, cudaMemAttachGlobal), cudaSuccess);
    ASSERT_EQ(RT(cudaMalloc)(&plain, 4096), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    // Two valid locations and one with a device number that does not exist, used to see which
    // calls look at the location at all.
    const cudaMemLocation dev0{cudaMemLocationTypeDevice, 0}, host{cudaMemLocationTypeHost, 0},
        badDev{cudaMemLocationTypeDevice, 99};
    auto prefetch = RT(cudaMemPrefetchAsync);
    auto advise = RT(cudaMemAdvise);
    auto attach = RT(cudaStreamAttachMemAsync);
    EXPECT_EQ(prefetch(managed, 4096, dev0, 0, stream), cudaSuccess);
    // A part of the allocation is enough for a prefetch: bytes 1024 to 2047 lie inside the 4096.
    EXPECT_EQ(prefetch(static_cast<char*>(managed) + 1024, 1024, host, 0, stream), cudaSuccess);
    // One byte past the end of the allocation. A bad range is an invalid value, whereas a bad
    // location below is an invalid device.
    EXPECT_EQ(prefetch(managed, 4097, dev0, 0, stream), cudaErrorInvalidValue);
    EXPECT_EQ(prefetch(plain, 4096, dev0, 0, stream), cudaErrorInvalidValue) << "not managed";
    EXPECT_EQ(prefetch(managed, 4096, badDev, 0, stream), cudaErrorInvalidDevice);
    // The flags must be 0, so 1 is refused although everything else is valid.
    EXPECT_EQ(prefetch(managed, 4096, dev0, 1, stream), cudaErrorInvalidValue);
    // Read-mostly advice concerns the memory alone and takes any location, while accessed-by
    // advice names a device and so must check it, as the same bad location shows below.
    EXPECT_EQ(advise(managed, 4096, cudaMemAdviseSetReadMostly, badDev), cudaSuccess) << "location ignored";
    EXPECT_EQ(advise(managed, 4096, cudaMemAdviseSetPreferredLocation, dev0), cudaSuccess);
    EXPECT_EQ(advise(managed, 4096, cudaMemAdviseSetAccessedBy, badDev), cudaErrorInvalidDevice);
    EXPECT_EQ(advise(managed, 4096, cudaMemoryAdvise(7), dev0), cudaErrorInvalidValue);  // no such advice
    // Length 0 stands for the whole allocation, so it is accepted like the full 4096, whereas a
    // length of 100 is not.
    EXPECT_EQ(attach(stream, managed, 0, cudaMemAttachSingle), cudaSuccess);
    EXPECT_EQ(attach(stream, managed, 4096, cudaMemAttachHost), cudaSuccess);
    EXPECT_EQ(attach(stream, managed, 100, cudaMemAttachGlobal), cudaErrorInvalidValue) << "part of it";
    EXPECT_EQ(attach(stream, plain, 0, cudaMemAttachGlobal), cudaErrorInvalidValue);
    // Attaching to a single stream needs a real stream to attach to, and the null default stream
    // does not count as one.
    EXPECT_EQ(attach(nullptr, managed, 0, cudaMemAttachSingle), cudaErrorInvalidValue);
    (void)RT(cudaGetLastError)();
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(managed), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(plain), cudaSuccess);
}

// Memory pools: the default pool per device, pools a program creates and
// makes current, their attributes and the bytes in use they count.
TEST_F(CudartLibraryTest, MemoryPoolsCountTheirAllocationsAndKeepTheirAttributes) {
    cudaMemPool_t defaultPool = nullptr, current = nullptr;
    ASSERT_EQ(RT(cudaDeviceGetDefaultMemPool)(&defaultPool, 0), cudaSuccess);
    ASSERT_EQ(RT(cudaDeviceGetMemPool)(&current, 0), cudaSuccess);
    // Until a program sets another pool, the device's current pool is its default one.
    EXPECT_EQ(current, defaultPool);
    EXPECT_EQ(RT(cudaDeviceGetDefaultMemPool)(&current, 99), cudaErrorInvalidDevice);
    EXPECT_EQ(RT(cudaMemPoolDestroy)(defaultPool), cudaErrorInvalidValue) << "a default pool stays";

    // The largest value a 64-bit threshold can hold, which also shows that the attribute is not
    // cut to 32 bits on the way in or out.
    unsigned long long threshold = UINT64_MAX;
    ASSERT_EQ(RT(cudaMemPoolSetAttribute)(defaultPool, cudaMemPoolAttrReleaseThreshold, &threshold), cudaSuccess);
    unsigned long long value = 0;
    ASSERT_EQ(RT(cudaMemPoolGetAttribute)(defaultPool, cudaMemPoolAttrReleaseThreshold, &value), cudaSuccess);
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_EQ(RT(cudaMemPoolSetAttribute)(defaultPool, cudaMemPoolAttrUsedMemCurrent, &value), cudaErrorInvalidValue)
        << "read-only";

    cudaMemPoolProps props{};
    props.allocType = cudaMemAllocationTypePinned;
    props.location = {cudaMemLocationTypeDevice, 0};
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(RT(cudaMemPoolCreate)(&pool, &props), cudaSuccess);
    // Makes the new pool current, so that plain cudaMallocAsync takes from it while the other call
    // names it directly.
    ASSERT_EQ(RT(cudaDeviceSetMemPool)(0, pool), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(RT(cudaMallocAsync)(&a, 1000, stream), cudaSuccess) << "from the current pool";
    ASSERT_EQ(RT(cudaMallocFromPoolAsync)(&b, 24, pool, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemPoolGetAttribute)(pool, cudaMemPoolAttrUsedMemCurrent, &value), cudaSuccess);
    // The pool counts the sizes asked for, without rounding: 1000 + 24 = 1024.
    EXPECT_EQ(value, 1024u);
    // After this free 24 bytes are in use, while the high mark stays at 1024. The count must drop
    // when the call returns, since the stream is not synchronized in between.
    ASSERT_EQ(RT(cudaFreeAsync)(a, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemPoolGetAttribute)(pool, cudaMemPoolAttrUsedMemCurrent, &value), cudaSuccess);
    EXPECT_EQ(value, 24u);
    ASSERT_EQ(RT(cudaMemPoolGetAttribute)(pool, cudaMemPoolAttrUsedMemHigh, &value), cudaSuccess);
    EXPECT_EQ(value, 1024u);
    cudaMemAccessFlags flags = cudaMemAccessFlagsProtNone;
    cudaMemLocation self{cudaMemLocationTypeDevice, 0};
    // The device that owns the pool can read and write it without access having been granted; the
    // start value of no access shows that the call answered.
    ASSERT_EQ(RT(cudaMemPoolGetAccess)(&flags, pool, &self), cudaSuccess);
    EXPECT_EQ(flags, cudaMemAccessFlagsProtReadWrite);
    EXPECT_EQ(RT(cudaMemPoolTrimTo)(pool, 0), cudaSuccess);

    // The last allocation is freed before its pool goes, so the pool is destroyed empty.
    ASSERT_EQ(RT(cudaFreeAsync)(b, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemPoolDestroy)(pool), cudaSuccess);
    ASSERT_EQ(RT(cudaDeviceGetMemPool)(&current, 0), cudaSuccess);
    EXPECT_EQ(current, defaultPool) << "destroying the current pool makes the default current again";
    EXPECT_EQ(RT(cudaMallocFromPoolAsync)(&b, 24, pool, stream), cudaErrorInvalidValue) << "destroyed";
    (void)RT(cudaGetLastError)();
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

// CUDA arrays hold their elements: 2D and 3D copies in and out move the
// bytes at the positions given (elements for an array, bytes for memory),
// within bounds; texture and surface objects name them.
TEST_F(CudartLibraryTest, ArraysHoldTheirElementsAndTexturesAndSurfacesNameThem) {
    const cudaChannelFormatDesc f4 = RT(cudaCreateChannelDesc)(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    // 8 elements wide and 4 rows high: 32 floats, the size of both host arrays.
    ASSERT_EQ(RT(cudaMallocArray)(&array, &f4, 8, 4, 0), cudaSuccess);
    std::array<float, 32> in{}, out{};
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
    // The two zeros are offsets into the array; then come the source, its pitch and the row width
    // in bytes, 8 * 4 = 32, and the number of rows.
    ASSERT_EQ(RT(cudaMemcpy2DToArray)(array, 0, 0, in.data(), 8 * sizeof(float), 8 * sizeof(float), 4,
                                      cudaMemcpyHostToDevice),
              cudaSuccess);
    // Rows 1-2, elements 2-5, out through cudaMemcpy3D from the array.
    cudaMemcpy3DParms p{};
    p.srcArray = array;
    // Positions on the array side count elements, and so does the extent's width as soon as an
    // array takes part. The pitch of the host side stays in bytes, 4 * 4 = 16.
    p.srcPos = cudaPos{2, 1, 0};
    p.dstPtr = cudaPitchedPtr{out.data(), 4 * sizeof(float), 4, 2};
    p.extent = cudaExtent{4, 2, 1};
    p.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(RT(cudaMemcpy3D)(&p), cudaSuccess);
    // The first element out is in[1 * 8 + 2] = in[10], and the last, with r = 1 and e = 3, is in[2
    // * 8 + 2 + 3] = in[21].
    for (size_t r = 0; r < 2; ++r)
        for (size_t e = 0; e < 4; ++e) EXPECT_EQ(out[r * 4 + e], in[(r + 1) * 8 + 2 + e]) << r << "," << e;
    p.srcPos = cudaPos{5, 0, 0};  // elements 5-8 of a row of 8
    // The copy is still 4 elements wide, and 5 + 4 = 9 exceeds the row of 8.
    EXPECT_EQ(RT(cudaMemcpy3D)(&p), cudaErrorInvalidValue);
    // Starting at row 3, two rows would end at 5, but the array has only 4.
    EXPECT_EQ(RT(cudaMemcpy2DToArray)(array, 0, 3, in.data(), 32, 32, 2, cudaMemcpyHostToDevice),
              cudaErrorInvalidValue) << "past the last row";
    // The array is the destination, so a direction that ends in host memory contradicts the call
    // itself and gets the error for directions.
    EXPECT_EQ(RT(cudaMemcpy2DToArray)(array, 0, 0, in.data(), 32, 32, 1, cudaMemcpyDeviceToHost),
              cudaErrorInvalidMemcpyDirection);
    cudaExtent extent{};
    // Starts at 1, so that the 0 read back proves the call wrote the flags the array was made
    // with.
    unsigned int flags = 1;
    ASSERT_EQ(RT(cudaArrayGetInfo)(nullptr, &extent, &flags, array), cudaSuccess);
    EXPECT_EQ(extent.width, 8u);
    EXPECT_EQ(extent.height, 4u);
    EXPECT_EQ(flags, 0u);

    cudaResourceDesc res{};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    cudaTextureDesc tex{};
    tex.filterMode = cudaFilterModePoint;
    cudaTextureObject_t texture = 0;
    ASSERT_EQ(RT(cudaCreateTextureObject)(&texture, &res, &tex, nullptr), cudaSuccess);
    EXPECT_NE(texture, 0u);
    cudaSurfaceObject_t surface = 0;
    EXPECT_EQ(RT(cudaCreateSurfaceObject)(&surface, &res), cudaErrorInvalidValue)
        << "the array was made without cudaArraySurfaceLoadStore";
    cudaArray_t surfaceArray = nullptr;
    ASSERT_EQ(RT(cudaMalloc3DArray)(&surfaceArray, &f4, cudaExtent{4, 4, 2}, cudaArraySurfaceLoadStore),
              cudaSuccess);
    // Reuses the same description and changes only the array, so the creation flag is what decides
    // between the refusal above and the success below.
    res.res.array.array = surfaceArray;
    ASSERT_EQ(RT(cudaCreateSurfaceObject)(&surface, &res), cudaSuccess);
    EXPECT_EQ(RT(cudaDestroySurfaceObject)(surface), cudaSuccess);
    EXPECT_EQ(RT(cudaDestroyTextureObject)(texture), cudaSuccess);
    EXPECT_EQ(RT(cudaDestroyTextureObject)(texture), cudaErrorInvalidValue) << "destroyed twice";
    EXPECT_EQ(RT(cudaFreeArray)(array), cudaSuccess);
    EXPECT_EQ(RT(cudaFreeArray)(surfaceArray), cudaSuccess);
    // The handle is stale at this point; the runtime must find that it no longer names an array.
    EXPECT_EQ(RT(cudaFreeArray)(array), cudaErrorInvalidValue);
    const cudaChannelFormatDesc three = RT(cudaCreateChannelDesc)(8, 8, 8, 0, cudaChannelFormatKindUnsigned);
    // CUDA arrays have one, two or four channels. The height of 0 just asks for a one-dimensional
    // array and is not the reason for the refusal.
    EXPECT_EQ(RT(cudaMallocArray)(&array, &three, 8, 0, 0), cudaErrorInvalidValue) << "three channels";
    (void)RT(cudaGetLastError)();
}

}  // namespace

// Kernels never run here, so a condition keeps the value the host gave it:
// its handle's default when cudaGraphCondAssignDefault is set, else 0. Each
// body marks its own byte; a WHILE body, filled by capture, counts its runs
// (VEXOL_SIM_CONDITIONAL_WHILE_RUNS, run in both settings).
TEST_F(CudartLibraryTest, ConditionalNodesRunTheBodiesTheirDefaultValueChooses) {
    // One mark per possible body, in device memory, so that memset nodes inside the bodies can
    // write it.
    uint8_t* marks = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(reinterpret_cast<void**>(&marks), 8), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    // Creates a graph, a condition handle on it and one conditional node, and returns the result
    // of adding the node, so that callers can expect success or refusal. Checks use EXPECT because
    // a lambda that returns a value cannot use ASSERT. The graph exists even when the node is
    // refused, and the caller must destroy it.
    auto build = [&](cudaGraphConditionalNodeType type, unsigned size, unsigned value, unsigned flags,
                     cudaGraph_t* graph, cudaGraphNodeParams* cond) {
        EXPECT_EQ(RT(cudaGraphCreate)(graph, 0), cudaSuccess);
        // The handle must be made for the same graph before the node is added, since the node
        // refers to it.
        cudaGraphConditionalHandle handle = 0;
        EXPECT_EQ(RT(cudaGraphConditionalHandleCreate)(&handle, *graph, value, flags), cudaSuccess);
        *cond = {};
        cond->type = cudaGraphNodeTypeConditional;
        cond->conditional.handle = handle;
        cond->conditional.type = type;
        cond->conditional.size = size;
        cudaGraphNode_t node = nullptr;
        return RT(cudaGraphAddNode)(&node, *graph, nullptr, nullptr, 0, cond);
    };
    // Instantiates, runs once and waits, so marks and counters can be read on return. A failed
    // ASSERT leaves only this lambda, and the test then goes on to its own checks.
    auto launch = [&](cudaGraph_t graph) {
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
        ASSERT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
        ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
        EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    };

    // The size is the number of bodies, and marked lists the bodies expected to run.
    struct Case {
        const char* what;
        cudaGraphConditionalNodeType type;
        unsigned size, value, flags;
        std::vector<int> marked;
    };
    // An IF runs body 0 on a non-zero value and body 1, if it has one, on zero. A SWITCH takes the
    // value as the index: 2 of 4 runs body 2, while 3 of 3 has no body to match. Without the
    // default flag the value 5 is not applied and counts as 0.
    const Case cases[] = {
        {"if, default applied", cudaGraphCondTypeIf, 1, 5, cudaGraphCondAssignDefault, {0}},
        {"if, default not applied", cudaGraphCondTypeIf, 1, 5, 0, {}},
        {"if/else on zero", cudaGraphCondTypeIf, 2, 0, cudaGraphCondAssignDefault, {1}},
        {"switch", cudaGraphCondTypeSwitch, 4, 2, cudaGraphCondAssignDefault, {2}},
        {"switch past its last body", cudaGraphCondTypeSwitch, 3, 3, cudaGraphCondAssignDefault, {}},
        {"while on zero", cudaGraphCondTypeWhile, 1, 0, cudaGraphCondAssignDefault, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marks from the case before would otherwise look like bodies that ran in this one.
        ASSERT_EQ(RT(cudaMemset)(marks, 0, 8), cudaSuccess);
        cudaGraph_t graph = nullptr;
        cudaGraphNodeParams cond{};
        ASSERT_EQ(build(c.type, c.size, c.value, c.flags, &graph, &cond), cudaSuccess);
        // Adding the node fills this array with one empty graph per body, which the loop below
        // populates before the outer graph is instantiated.
        ASSERT_NE(cond.conditional.phGraph_out, nullptr);
        for (unsigned i = 0; i < c.size; ++i) {
            // The fields are destination, pitch, value, element size, width and height: one byte
            // set to 1 + i. Body 2 thus writes 3 at offset 2, which tells bodies apart and differs
            // from the cleared 0.
            cudaMemsetParams set{marks + i, 0, 1 + i, 1, 1, 1};
            cudaGraphNode_t node = nullptr;
            ASSERT_EQ(RT(cudaGraphAddMemsetNode)(&node, cond.conditional.phGraph_out[i], nullptr, 0, &set),
                      cudaSuccess);
        }
        launch(graph);
        std::array<uint8_t, 8> seen{}, expected{};
        ASSERT_EQ(RT(cudaMemcpy)(seen.data(), marks, 8, cudaMemcpyDeviceToHost), cudaSuccess);
        // Bodies that should not run leave their 0, so one comparison covers both what ran and
        // what did not.
        for (int i : c.marked) expected[i] = uint8_t(1 + i);
        EXPECT_EQ(seen, expected);
        // The body graphs came with the conditional node, so only the outer graph is destroyed
        // here.
        EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    }

    // A WHILE whose value stays non-zero, its body captured into it.
    const char* runsSetting = std::getenv("VEXOL_SIM_CONDITIONAL_WHILE_RUNS");
    const int runs = runsSetting ? std::atoi(runsSetting) : 1;
    cudaGraph_t graph = nullptr;
    cudaGraphNodeParams cond{};
    ASSERT_EQ(build(cudaGraphCondTypeWhile, 1, 1, cudaGraphCondAssignDefault, &graph, &cond), cudaSuccess);
    // Static so that the host function can be a lambda without captures; it is reset explicitly
    // because statics keep their value between runs of the test.
    static std::atomic<int> bodyRuns{0};
    bodyRuns = 0;
    // Captures straight into the graph of the body, so the work queued next becomes part of the
    // loop instead of a new graph.
    ASSERT_EQ(RT(cudaStreamBeginCaptureToGraph)(stream, cond.conditional.phGraph_out[0], nullptr, nullptr, 0,
                                                 cudaStreamCaptureModeGlobal),
              cudaSuccess);
    ASSERT_EQ(RT(cudaLaunchHostFunc)(stream, [](void*) { ++bodyRuns; }, nullptr), cudaSuccess);
    // A null result is allowed only because the capture went into a graph the caller already
    // holds.
    ASSERT_EQ(RT(cudaStreamEndCapture)(stream, nullptr), cudaSuccess);  // the graph is the program's
    EXPECT_EQ(bodyRuns, 0);
    launch(graph);
    EXPECT_EQ(bodyRuns, runs);
    EXPECT_EQ(RT(cudaStreamEndCapture)(stream, nullptr), cudaErrorInvalidValue);  // no capture: a graph is asked

    // What the header refuses.
    struct Refused {
        const char* what;
        cudaGraphConditionalNodeType type;
        unsigned size;
    };
    // A WHILE has exactly one body, an IF one or two, and a SWITCH at least one; each row is just
    // outside its limit.
    for (const Refused& r : {Refused{"while of two bodies", cudaGraphCondTypeWhile, 2},
                             Refused{"if of three", cudaGraphCondTypeIf, 3},
                             Refused{"switch of none", cudaGraphCondTypeSwitch, 0}}) {
        cudaGraph_t g = nullptr;
        cudaGraphNodeParams p{};
        EXPECT_EQ(build(r.type, r.size, 0, 0, &g, &p), cudaErrorInvalidValue) << r.what;
        // Refusing the node does not remove the graph that was created before it.
        EXPECT_EQ(RT(cudaGraphDestroy)(g), cudaSuccess);
    }
    cudaGraphConditionalHandle handle = 0;
    // The only flag defined is the one that assigns the default, with value 1, so 2 must be
    // refused.
    EXPECT_EQ(RT(cudaGraphConditionalHandleCreate)(&handle, graph, 0, 2), cudaErrorInvalidValue);
    // Everything else is taken from the node that was accepted before, so the unknown handle is
    // the only possible reason for the refusal.
    cond.conditional.handle = 12345;  // never created
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(RT(cudaGraphAddNode)(&node, graph, nullptr, nullptr, 0, &cond), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(marks), cudaSuccess);
}

// A library loaded through the runtime is the driver's: its kernel launches
// by cudaLaunchKernel, its globals are device memory, unknown names fail.
TEST_F(CudartLibraryTest, LibrariesLoadThroughTheDriverAndTheirKernelsLaunch) {
    // Two kernels and one 32-byte global: enough to check the count, a listing shorter than the
    // whole, and the size reported for the global.
    static const char kPtx[] = R"(
.version 8.8
.target sm_90
.address_size 64
.global .align 4 .b8 counts[32];
.visible .entry tally(.param .u64 tally_param_0)
{
    ret;
}
.visible .entry other()
{
    ret;
}
)";
    ASSERT_EQ(RT(cudaFree)(nullptr), cudaSuccess);  // the runtime's context, current
    cudaLibrary_t library = nullptr;
    ASSERT_EQ(RT(cudaLibraryLoadData)(&library, kPtx, nullptr, nullptr, 0, nullptr, nullptr, 0), cudaSuccess);
    cudaKernel_t kernel = nullptr;
    ASSERT_EQ(RT(cudaLibraryGetKernel)(&kernel, library, "tally"), cudaSuccess);
    // Passes the variable that already holds the good handle. The comparisons and the launch below
    // still use it, so a failed lookup must leave it unchanged.
    EXPECT_EQ(RT(cudaLibraryGetKernel)(&kernel + 0, library, "missing"), cudaErrorSymbolNotFound);
    unsigned count = 0;
    ASSERT_EQ(RT(cudaLibraryGetKernelCount)(&count, library), cudaSuccess);
    EXPECT_EQ(count, 2u);
    // One slot more than there are kernels, so the empty last slot shows that the listing stops at
    // the real number.
    cudaKernel_t listed[3] = {};
    ASSERT_EQ(RT(cudaLibraryEnumerateKernels)(listed, 1, library), cudaSuccess);  // at most the one asked for
    EXPECT_NE(listed[0], nullptr);
    EXPECT_EQ(listed[1], nullptr);
    ASSERT_EQ(RT(cudaLibraryEnumerateKernels)(listed, 3, library), cudaSuccess);
    // The order of the listing is not fixed by the test, so the known handle may be in either of
    // the first two slots.
    EXPECT_TRUE(listed[0] == kernel || listed[1] == kernel) << "the handle cudaLibraryGetKernel gave";
    EXPECT_EQ(listed[2], nullptr);
    void* counts = nullptr;
    size_t bytes = 0;
    ASSERT_EQ(RT(cudaLibraryGetGlobal)(&counts, &bytes, library, "counts"), cudaSuccess);
    EXPECT_EQ(bytes, 32u);
    ASSERT_EQ(RT(cudaMemset)(counts, 7, bytes), cudaSuccess) << "a global is device memory";
    // The launch takes an array of pointers to arguments. The kernel's parameter is the device
    // address itself, so the array points to a variable that holds it.
    void* arg = counts;
    void* args[] = {&arg};
    // A kernel handle may stand where a host function's address is expected, so the launch must
    // tell the two apart.
    EXPECT_EQ(RT(cudaLaunchKernel)(reinterpret_cast<const void*>(kernel), dim3(2), dim3(32), args, 0, nullptr),
              cudaSuccess);
    EXPECT_EQ(RT(cudaDeviceSynchronize)(), cudaSuccess);
    const char* notAnImage = "not a module image";
    cudaLibrary_t bad = nullptr;
    // Readable text that is not a module must fail with the error for a bad image and must not
    // disturb the library already loaded.
    EXPECT_EQ(RT(cudaLibraryLoadData)(&bad, notAnImage, nullptr, nullptr, 0, nullptr, nullptr, 0),
              cudaErrorInvalidKernelImage);
    EXPECT_EQ(RT(cudaLibraryUnload)(library), cudaSuccess);
}

// Interprocess memory: a child process (this test program again, running
// the test below) opens the parent's handle, sees the parent's bytes and
// writes its own, which the parent then sees in its allocation; it opens
// the parent's event as an event of its own that does not time. Opening a
// handle in the process that made it follows VEXOL_SIM_IPC_SAME_PROCESS
// (run in both settings).
constexpr const char* kIpcHandleVar = "VEXOL_TEST_IPC_HANDLE";

// Writes two digits per byte, high half first, so 0x3A becomes "3a". Handles can contain zero
// bytes, which an environment string cannot carry. Reading through unsigned char keeps bytes above
// 127 from turning into negative indexes.
std::string hex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<const unsigned char*>(p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The child's half of the pair. In a normal run the variable is not set and the test skips; it
// does its work when the parent test starts the program again with both handles in the
// environment.
TEST_F(CudartLibraryTest, IpcChildOpensItsParentsMemory) {
    const char* given = std::getenv(kIpcHandleVar);
    if (given == nullptr) GTEST_SKIP() << "run by IpcMemoryIsSharedWithAnotherProcess";
    cudaIpcMemHandle_t handle{};
    // Two digits per byte. This must hold before decoding, which otherwise would read past the end
    // of the text.
    ASSERT_EQ(std::strlen(given), 2 * sizeof handle);
    for (size_t i = 0; i < sizeof handle; ++i)
        handle.reserved[i] = char(std::stoi(std::string(given + 2 * i, 2), nullptr, 16));
    void* p = nullptr;
    ASSERT_EQ(RT(cudaIpcOpenMemHandle)(&p, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
    char seen[16] = {};
    ASSERT_EQ(RT(cudaMemcpy)(seen, p, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_STREQ(seen, "from the parent");
    const char reply[16] = "from the child";
    // The child changes the shared bytes only after checking the parent's text, and the parent
    // reads them after the child has exited, so no further synchronization is needed.
    ASSERT_EQ(RT(cudaMemcpy)(p, reply, sizeof reply, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(p), cudaErrorInvalidValue) << "imported memory is closed, not freed";
    EXPECT_EQ(RT(cudaIpcCloseMemHandle)(p), cudaSuccess);

    const char* eventGiven = std::getenv("VEXOL_TEST_IPC_EVENT");
    // Fatal, because the decoding below reads through this pointer.
    ASSERT_NE(eventGiven, nullptr);
    cudaIpcEventHandle_t eventHandle{};
    for (size_t i = 0; i < sizeof eventHandle; ++i)
        eventHandle.reserved[i] = char(std::stoi(std::string(eventGiven + 2 * i, 2), nullptr, 16));
    cudaEvent_t event = nullptr;
    ASSERT_EQ(RT(cudaIpcOpenEventHandle)(&event, eventHandle), cudaSuccess);
    // The null stream is the default stream. Recording and waiting must work on an opened event,
    // while asking it for elapsed time must not.
    EXPECT_EQ(RT(cudaEventRecord)(event, nullptr), cudaSuccess);
    EXPECT_EQ(RT(cudaEventSynchronize)(event), cudaSuccess);
    float ms = 0;
    EXPECT_EQ(RT(cudaEventElapsedTime)(&ms, event, event), cudaErrorInvalidResourceHandle)
        << "an opened event does not time";
    EXPECT_EQ(RT(cudaEventDestroy)(event), cudaSuccess);
}

// The parent's half: allocates, exports, starts the child, waits for it, and then checks both the
// child's result and the bytes it left behind. The allocation and the event must stay alive until
// the child has ended.
TEST_F(CudartLibraryTest, IpcMemoryIsSharedWithAnotherProcess) {
    // Keeps the child from starting children of its own if this test should be selected there too.
    if (std::getenv(kIpcHandleVar) != nullptr) GTEST_SKIP() << "the child";
    char* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(reinterpret_cast<void**>(&dev), 4096), cudaSuccess);
    const char text[16] = "from the parent";
    ASSERT_EQ(RT(cudaMemcpy)(dev, text, sizeof text, cudaMemcpyHostToDevice), cudaSuccess);
    cudaIpcMemHandle_t handle{};
    EXPECT_EQ(RT(cudaIpcGetMemHandle)(&handle, dev + 16), cudaErrorInvalidValue) << "not the allocation's base";
    ASSERT_EQ(RT(cudaIpcGetMemHandle)(&handle, dev), cudaSuccess);
    char seen[16] = {};
    ASSERT_EQ(RT(cudaMemcpy)(seen, dev, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_STREQ(seen, "from the parent") << "exporting keeps the bytes";

    // An event for other processes must be made for them.
    cudaEvent_t event = nullptr, local = nullptr;
    // An interprocess event must also have timing disabled. The second event leaves out only the
    // interprocess flag, which isolates the reason why its export is refused.
    ASSERT_EQ(RT(cudaEventCreateWithFlags)(&event, cudaEventInterprocess | cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(RT(cudaEventCreateWithFlags)(&local, cudaEventDisableTiming), cudaSuccess);
    cudaIpcEventHandle_t eventHandle{};
    EXPECT_EQ(RT(cudaIpcGetEventHandle)(&eventHandle, local), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(RT(cudaIpcGetEventHandle)(&eventHandle, event), cudaSuccess);

    const std::string filter = "--gtest_filter=CudartLibraryTest.IpcChildOpensItsParentsMemory";
    const std::string var = std::string(kIpcHandleVar) + "=" + hex(&handle, sizeof handle);
    const std::string eventVar = "VEXOL_TEST_IPC_EVENT=" + hex(&eventHandle, sizeof eventHandle);
    // The array stores pointers into these two strings, which therefore must outlive the exec.
    // execve does not modify them, so the casts only satisfy its signature. It is all built before
    // the fork, so that the child need not allocate.
    std::vector<char*> env{const_cast<char*>(var.c_str()), const_cast<char*>(eventVar.c_str())};
    // The rest of the environment is passed on, so the child runs under the same simulator
    // settings as the parent.
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // execve finds the end of the environment by this null.
    env.push_back(nullptr);
    char* const args[] = {const_cast<char*>("child"), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // nothing but exec after fork: the child is a new process
        // This link names the running program itself, whatever directory or name it was started
        // with. On success the call does not return.
        execve("/proc/self/exe", args, env.data());
        // Reached only if the exec failed. _exit skips the exit handlers and buffered output
        // inherited from the parent, and 127 reaches the parent as a failed check.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, because the exit status has a meaning only for
    // the former.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks";
    ASSERT_EQ(RT(cudaMemcpy)(seen, dev, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_STREQ(seen, "from the child");

    // In the process that made it; flags other than the one required.
    void* p = nullptr;
    // Same handle as below but without the required flag, so it must be refused under either
    // setting.
    EXPECT_EQ(RT(cudaIpcOpenMemHandle)(&p, handle, 0), cudaErrorInvalidValue);
    const char* same = std::getenv("VEXOL_SIM_IPC_SAME_PROCESS");
    cudaEvent_t opened = nullptr;
    // Only the exact value "allow" permits opening a handle in its own process. Unset or anything
    // else expects the refusal.
    if (same == nullptr || std::strcmp(same, "allow") != 0) {
        EXPECT_EQ(RT(cudaIpcOpenMemHandle)(&p, handle, cudaIpcMemLazyEnablePeerAccess), cudaErrorDeviceUninitialized);
        EXPECT_EQ(RT(cudaIpcOpenEventHandle)(&opened, eventHandle), cudaErrorDeviceUninitialized);
    } else {
        ASSERT_EQ(RT(cudaIpcOpenEventHandle)(&opened, eventHandle), cudaSuccess);
        // Opening yields a separate event object, so destroying it must leave the original usable,
        // as its own destruction below checks.
        EXPECT_NE(opened, event);
        EXPECT_EQ(RT(cudaEventDestroy)(opened), cudaSuccess);
        void* again = nullptr;
        ASSERT_EQ(RT(cudaIpcOpenMemHandle)(&p, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
        ASSERT_EQ(RT(cudaIpcOpenMemHandle)(&again, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
        EXPECT_EQ(again, p) << "opened twice: one mapping, counted";
        // The mapping has an address of its own, yet it must show the same bytes, including what
        // the child wrote.
        EXPECT_NE(p, static_cast<void*>(dev));
        ASSERT_EQ(RT(cudaMemcpy)(seen, p, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_STREQ(seen, "from the child");
        // Two opens need two closes, although both gave the same address.
        EXPECT_EQ(RT(cudaIpcCloseMemHandle)(p), cudaSuccess);
        EXPECT_EQ(RT(cudaIpcCloseMemHandle)(p), cudaSuccess);
    }
    // The original allocation is not an imported mapping, so closing it must fail and leave it to
    // be freed normally.
    EXPECT_EQ(RT(cudaIpcCloseMemHandle)(dev), cudaErrorInvalidValue) << "never opened";
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
    EXPECT_EQ(RT(cudaEventDestroy)(event), cudaSuccess);
    EXPECT_EQ(RT(cudaIpcGetEventHandle)(&eventHandle, event), cudaErrorInvalidResourceHandle) << "destroyed";
    EXPECT_EQ(RT(cudaEventDestroy)(local), cudaSuccess);
}
