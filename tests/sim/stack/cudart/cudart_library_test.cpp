// The simulated libcudart.so.13, loaded the way a program's loader binds it:
// by version node, symbol by symbol. Memory that really moves bytes, the
// memory kinds it reports, the host-stub interface, driver entry points,
// stream capture and the calls it only stubs.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sim/stack/process_device.h"

namespace {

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

class CudartLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    template <typename Fn>
    static Fn fn(const char* name) {
        void* sym = dlvsym(handle_, name, kVersionNode);
        EXPECT_NE(sym, nullptr) << name << "@" << kVersionNode;
        return reinterpret_cast<Fn>(sym);
    }

    // The runtime call `name` with the signature of the header's declaration.
#define RT(name) fn<decltype(&::name)>(#name)

    void SetUp() override { (void)RT(cudaGetLastError)(); }

    static void* handle_;
};

void* CudartLibraryTest::handle_ = nullptr;

// One kernel registered the way nvcc's static constructors do, from a fat
// binary whose image this runtime cannot read (so the kernel gets defaults).
struct RegisteredKernel {
    char hostStub = 0;  // its address is the kernel's host function
    void** module = nullptr;
};

RegisteredKernel& registeredKernel() {
    static RegisteredKernel k = [] {
        RegisteredKernel r;
        static int notAFatBinary[4] = {};
        auto registerFatBinary = reinterpret_cast<RegisterFatBinary>(
            dlvsym(dlopen((std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13").c_str(),
                          RTLD_NOW | RTLD_NOLOAD),
                   "__cudaRegisterFatBinary", kVersionNode));
        r.module = registerFatBinary(notAFatBinary);
        return r;
    }();
    return k;
}

TEST_F(CudartLibraryTest, ExportsCarryTheToolkitsVersionNodeAndAreTheReplacements) {
    for (const char* name : {"__cudaRegisterFatBinary", "__cudaLaunchKernel", "__cudaLaunchKernel_ptsz",
                             "cudaMalloc", "cudaMemcpyAsync", "cudaGraphAddMemcpyNode",
                             "cudaGetDriverEntryPointByVersion", "cudaMallocArray"}) {
        SCOPED_TRACE(name);
        void* versioned = dlvsym(handle_, name, kVersionNode);
        ASSERT_NE(versioned, nullptr);
        EXPECT_EQ(dlvsym(handle_, name, "libcudart.so.12"), nullptr);
        Dl_info info{};
        ASSERT_NE(dladdr(versioned, &info), 0);
        EXPECT_EQ(std::string(info.dli_fname), std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13");
    }
    // Internal functions stay hidden.
    EXPECT_EQ(dlsym(handle_, "_ZN5vexol3sim6cudart6recordE9cudaError"), nullptr);
}

TEST_F(CudartLibraryTest, CallsOutsideTheSimulationAreNotSupportedAndRecorded) {
    cudaArray_t array = nullptr;
    cudaChannelFormatDesc desc{};
    EXPECT_EQ(RT(cudaMallocArray)(&array, &desc, 16, 16, 0), cudaErrorNotSupported);
    EXPECT_EQ(RT(cudaGetErrorName)(cudaErrorNotSupported), std::string("cudaErrorNotSupported"));
    EXPECT_EQ(RT(cudaGetErrorString)(cudaErrorNotSupported), std::string("operation not supported"));
}

TEST_F(CudartLibraryTest, LastErrorIsPerThreadStickyUntilReadAndNotReadyIsNoError) {
    void* p = nullptr;
    EXPECT_EQ(RT(cudaMalloc)(nullptr, 16), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaMalloc)(&p, 16), cudaSuccess);
    EXPECT_EQ(RT(cudaPeekAtLastError)(), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaGetLastError)(), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaGetLastError)(), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(p), cudaSuccess);
}

TEST_F(CudartLibraryTest, CopiesAndMemsetsMoveBytes) {
    std::array<uint8_t, 256> in{}, out{};
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, in.size()), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpy)(dev, in.data(), in.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(RT(cudaMemset)(static_cast<char*>(dev) + 16, 0xAB, 8), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpyAsync)(out.data(), dev, out.size(), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i], i >= 16 && i < 24 ? 0xAB : uint8_t(i));
    }
    // A 2D copy: two rows of 4 bytes out of a pitch of 8.
    std::array<uint8_t, 8> rows{};
    ASSERT_EQ(RT(cudaMemcpy2D)(rows.data(), 4, dev, 8, 4, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(rows, (std::array<uint8_t, 8>{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

TEST_F(CudartLibraryTest, CopiesWhoseDeviceSideIsNotDeviceMemoryFailWithoutTouchingBytes) {
    std::array<uint8_t, 16> host{}, other{};
    other.fill(7);
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, 8), cudaSuccess);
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
    std::vector<char> registered(64), pageable(64);
    ASSERT_EQ(RT(cudaHostRegister)(registered.data(), registered.size(), 0), cudaSuccess);
    EXPECT_EQ(RT(cudaHostRegister)(registered.data(), registered.size(), 0),
              cudaErrorHostMemoryAlreadyRegistered);

    auto& device = vexol::sim::processDevice();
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
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->kind, c.kind);
    }
    cudaPointerAttributes attr{};
    ASSERT_EQ(RT(cudaPointerGetAttributes)(&attr, pageable.data()), cudaSuccess);
    EXPECT_EQ(attr.type, cudaMemoryTypeUnregistered);

    EXPECT_EQ(RT(cudaHostUnregister)(registered.data()), cudaSuccess);
    EXPECT_EQ(RT(cudaHostUnregister)(registered.data()), cudaErrorHostMemoryNotRegistered);
    EXPECT_FALSE(device.findAllocation(registered.data()).has_value());
    EXPECT_EQ(RT(cudaFree)(pinned), cudaErrorInvalidValue);  // pinned memory is cudaFreeHost's
    EXPECT_EQ(RT(cudaFreeHost)(pinned), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(managed), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

TEST_F(CudartLibraryTest, StubLaunchRunsThroughConfigurationKernelHandleAndDevice) {
    RegisteredKernel& k = registeredKernel();
    fn<RegisterFunction>("__cudaRegisterFunction")(k.module, &k.hostStub, nullptr, "_Z9stubKerneli",
                                                   -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto push = fn<PushConfiguration>("__cudaPushCallConfiguration");
    auto pop = fn<PopConfiguration>("__cudaPopCallConfiguration");
    dim3 grid, block;
    size_t shmem = 1;
    cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x1);
    EXPECT_EQ(pop(&grid, &block, &shmem, &stream), cudaErrorMissingConfiguration);
    ASSERT_EQ(push(dim3(4, 2), dim3(128), 0, nullptr), 0u);
    ASSERT_EQ(pop(&grid, &block, &shmem, &stream), cudaSuccess);
    EXPECT_EQ(grid.x, 4u);
    EXPECT_EQ(grid.y, 2u);
    EXPECT_EQ(block.x, 128u);
    EXPECT_EQ(stream, nullptr);

    cudaKernel_t handle = nullptr;
    ASSERT_EQ(fn<GetKernel>("__cudaGetKernel")(&handle, &k.hostStub), cudaSuccess);
    EXPECT_NE(static_cast<const void*>(handle), static_cast<const void*>(&k.hostStub));
    auto& device = vexol::sim::processDevice();
    const size_t before = device.callCount("__cudaLaunchKernel");
    int n = 1;
    void* args[] = {&n};
    EXPECT_EQ(fn<StubLaunch>("__cudaLaunchKernel")(handle, grid, block, args, 0, nullptr), cudaSuccess);
    EXPECT_EQ(device.callCount("__cudaLaunchKernel"), before + 1);
    const vexol::sim::SimKernel* kernel = device.kernelFor(handle);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->name, "_Z9stubKerneli");  // the mangled name records carry

    // No readable cubin: the per-kernel defaults.
    cudaFuncAttributes attr{};
    ASSERT_EQ(RT(cudaFuncGetAttributes)(&attr, &k.hostStub), cudaSuccess);
    EXPECT_EQ(attr.numRegs, 32);
    EXPECT_EQ(attr.sharedSizeBytes, 0u);
    char unknown = 0;
    EXPECT_EQ(RT(cudaFuncGetAttributes)(&attr, &unknown), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(RT(cudaLaunchKernel)(&unknown, dim3(1), dim3(1), nullptr, 0, nullptr),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(RT(cudaLaunchKernel)(&k.hostStub, dim3(1), dim3(2048), args, 0, nullptr),
              cudaErrorInvalidConfiguration);
}

TEST_F(CudartLibraryTest, DriverEntryPointsFollowTheRequestedVersion) {
    auto get = RT(cudaGetDriverEntryPointByVersion);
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
        void* fnPtr = reinterpret_cast<void*>(0x1);
        cudaDriverEntryPointQueryResult status{};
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
    ASSERT_EQ(RT(cudaFree)(nullptr), cudaSuccess);  // the primary context, current
    EXPECT_EQ(reinterpret_cast<CUresult (*)(CUdevice*)>(v12)(&one), CUDA_SUCCESS);
    EXPECT_EQ(reinterpret_cast<CUresult (*)(CUdevice*, CUcontext)>(v13)(&two, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(one, 0);
    EXPECT_EQ(two, 0);
}

TEST_F(CudartLibraryTest, HostFunctionsRunBeforeSynchronizeReturns) {
    static std::atomic<int> calls{0};
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreateWithFlags)(&stream, cudaStreamNonBlocking), cudaSuccess);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RT(cudaLaunchHostFunc)(stream, [](void*) { calls.fetch_add(1); }, nullptr), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(RT(cudaLaunchHostFunc)(stream, nullptr, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
}

TEST_F(CudartLibraryTest, CapturedWorkRunsOnlyWhenTheGraphLaunches) {
    RegisteredKernel& k = registeredKernel();
    fn<RegisterFunction>("__cudaRegisterFunction")(k.module, &k.hostStub, nullptr, "_Z9stubKerneli",
                                                   -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::array<uint8_t, 32> host{};
    void* dev = nullptr;
    ASSERT_EQ(RT(cudaMalloc)(&dev, host.size()), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(RT(cudaStreamCreate)(&stream), cudaSuccess);

    ASSERT_EQ(RT(cudaStreamBeginCapture)(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(RT(cudaMemsetAsync)(dev, 0x5A, host.size(), stream), cudaSuccess);
    ASSERT_EQ(RT(cudaLaunchKernel)(&k.hostStub, dim3(2), dim3(64), nullptr, 0, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaMemcpyAsync)(host.data(), dev, host.size(), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(RT(cudaStreamEndCapture)(stream, &graph), cudaSuccess);
    EXPECT_EQ(host, (std::array<uint8_t, 32>{}));  // nothing ran yet

    size_t count = 0;
    ASSERT_EQ(RT(cudaGraphGetNodes)(graph, nullptr, &count), cudaSuccess);
    EXPECT_EQ(count, 3u);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(RT(cudaGraphInstantiate)(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(RT(cudaGraphLaunch)(exec, stream), cudaSuccess);
    ASSERT_EQ(RT(cudaStreamSynchronize)(stream), cudaSuccess);
    std::array<uint8_t, 32> expected;
    expected.fill(0x5A);
    EXPECT_EQ(host, expected);

    // Waiting on a capturing stream is illegal and spoils the capture.
    ASSERT_EQ(RT(cudaStreamBeginCapture)(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamSynchronize)(stream), cudaErrorStreamCaptureUnsupported);
    cudaGraph_t spoiled = reinterpret_cast<cudaGraph_t>(0x1);
    EXPECT_EQ(RT(cudaStreamEndCapture)(stream, &spoiled), cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(spoiled, nullptr);

    EXPECT_EQ(RT(cudaGraphExecDestroy)(exec), cudaSuccess);
    EXPECT_EQ(RT(cudaGraphDestroy)(graph), cudaSuccess);
    EXPECT_EQ(RT(cudaStreamDestroy)(stream), cudaSuccess);
    EXPECT_EQ(RT(cudaFree)(dev), cudaSuccess);
}

}  // namespace
