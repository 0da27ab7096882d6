// Serialising a full kernel_event (~1.6 KB, 35 keys) through its model,
// against a hand-written baseline that produces the same bytes with
// std::to_chars and memcpy into a reused buffer.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "model/activity_models.h"
#include "model/json_format.h"

namespace {

using vexol::KernelEvent;

// Both benchmarks serialise this one event, so their byte counts and times compare directly. The
// values agree with each other: the kernel runs for 43,210 ns, and scope_depth 5 matches the five
// names in user_scope.
KernelEvent fullKernel() {
    KernelEvent k;
    k.pid = 48213;
    k.app = "llama_train";
    k.name =
        "void cutlass::Kernel2<cutlass_80_tensorop_f16_s16816gemm_relu_f16_256x128_32x3_nn_align8>"
        "(cutlass_80_tensorop_f16_s16816gemm_relu_f16_256x128_32x3_nn_align8::Params)";
    k.platform = "NVIDIA";
    k.session_id = "9f3c2a61-5b7e-4d0a-8c1e-2f6b9d4e7a10";
    k.device_id = 3;
    k.stream_id = 7;
    k.start_ns = 1767225600123456789;
    k.end_ns = 1767225600123499999;
    k.api_start_ns = 1767225600120000000;
    k.api_exit_ns = 1767225600120004321;
    k.grid = "(1024,8,1)";
    k.block = "(256,1,1)";
    k.has_details = true;
    k.dyn_shared_bytes = 73728;
    k.num_regs = 232;
    k.static_shared_bytes = 0;
    k.local_bytes = 0;
    k.const_bytes = 648;
    // Equals the smallest of the four per-resource figures below, the register one, which is also
    // what limiting_resource names.
    k.occupancy = 0.125f;
    k.reg_occupancy = 0.125f;
    k.smem_occupancy = 0.25f;
    k.warp_occupancy = 1.0f;
    // The only one of the five occupancies that binary cannot hold exactly, so it is the one that
    // exercises rounding to six significant digits.
    k.block_occupancy = 0.333333343f;
    k.limiting_resource = "registers";
    k.max_active_blocks = 1;
    k.corr_id = 1048577;
    k.local_mem_total = 136052736;
    k.cache_config_requested = 0;
    k.cache_config_executed = 3;
    k.shared_mem_executed = 167936;
    k.user_scope = "epoch_3|step_1187|forward|attention|qkv_proj";
    k.scope_depth = 5;
    k.stack_trace =
        "at::native::gemm_and_bias<c10::Half>(bool, bool, long, long, long, float, "
        "c10::Half const*, long, c10::Half const*, long, c10::Half const*, c10::Half*, long, "
        "at::cuda::blas::GEMMAndBiasActivationEpilogue)\n"
        "at::native::addmm_out_cuda_impl(at::Tensor&, at::Tensor const&, at::Tensor const&, "
        "at::Tensor const&, c10::Scalar const&, c10::Scalar const&, at::native::Activation)\n"
        "at::native::structured_addmm_out_cuda::impl(at::Tensor const&, at::Tensor const&, "
        "at::Tensor const&, c10::Scalar const&, c10::Scalar const&, at::Tensor const&)\n"
        "at::_ops::addmm::call(at::Tensor const&, at::Tensor const&, at::Tensor const&, "
        "c10::Scalar const&, c10::Scalar const&)\n"
        "torch::autograd::THPVariable_addmm(_object*, _object*, _object*)\n"
        "_PyEval_EvalFrameDefault\n_PyFunction_Vectorcall\nPyObject_Call\n"
        "train_step(model.py:212)\nmain(train.py:88)";
    return k;
}

// Same bytes as the model, built by hand: keys and pre-escaped strings are
// memcpy'd, numbers go through std::to_chars.
class Baseline {
public:
    // Escaping and quoting happen once here, so write() only copies finished strings and the timed
    // loop carries no escaping cost.
    explicit Baseline(const KernelEvent& k) : k_(k) {
        app_ = quoted(k.app);
        session_ = quoted(k.session_id);
        name_ = quoted(k.name);
        platform_ = quoted(k.platform);
        stack_ = quoted(k.stack_trace);
        scope_ = quoted(k.user_scope);
        grid_ = quoted(k.grid);
        block_ = quoted(k.block);
        limiting_ = quoted(k.limiting_resource);
    }

    // Writes the record into buf (large enough) and returns its end.
    char* write(char* p) const {
        // Each literal closes the previous value and opens the next key, so the commas and quotes
        // live in the literals. Key order and number format must follow KernelEventModel byte for
        // byte; a key added there needs its counterpart at the same position here, or the
        // comparison before the timed loop fails.
        p = lit(p, "{\"type\":\"kernel_event\",\"pid\":");
        p = num(p, k_.pid);
        p = lit(p, ",\"app\":");
        p = copy(p, app_);
        p = lit(p, ",\"session_id\":");
        p = copy(p, session_);
        p = lit(p, ",\"name\":");
        p = copy(p, name_);
        p = lit(p, ",\"platform\":");
        p = copy(p, platform_);
        p = lit(p, ",\"has_details\":");
        // The choice is between two calls, not two arguments: literals of different lengths would
        // decay to a pointer in one conditional expression, and lit could no longer deduce N.
        p = k_.has_details ? lit(p, "true") : lit(p, "false");
        // The ids are numbers in the event but strings in the JSON, so the quotes sit in the
        // literals around them: device 3 becomes "3".
        p = lit(p, ",\"device_id\":\"");
        p = num(p, k_.device_id);
        p = lit(p, "\",\"stream_id\":\"");
        p = num(p, k_.stream_id);
        p = lit(p, "\",\"stack_trace\":");
        p = copy(p, stack_);
        p = lit(p, ",\"user_scope\":");
        p = copy(p, scope_);
        p = lit(p, ",\"scope_depth\":");
        p = num(p, k_.scope_depth);
        p = lit(p, ",\"start_ns\":");
        p = num(p, k_.start_ns);
        p = lit(p, ",\"end_ns\":");
        p = num(p, k_.end_ns);
        p = lit(p, ",\"api_start_ns\":");
        p = num(p, k_.api_start_ns);
        p = lit(p, ",\"api_exit_ns\":");
        p = num(p, k_.api_exit_ns);
        p = lit(p, ",\"grid\":");
        p = copy(p, grid_);
        p = lit(p, ",\"block\":");
        p = copy(p, block_);
        p = lit(p, ",\"dyn_shared_bytes\":");
        p = num(p, k_.dyn_shared_bytes);
        p = lit(p, ",\"num_regs\":");
        p = num(p, k_.num_regs);
        p = lit(p, ",\"static_shared_bytes\":");
        p = num(p, k_.static_shared_bytes);
        p = lit(p, ",\"local_bytes\":");
        p = num(p, k_.local_bytes);
        p = lit(p, ",\"const_bytes\":");
        p = num(p, k_.const_bytes);
        p = lit(p, ",\"occupancy\":");
        p = gen(p, k_.occupancy);
        p = lit(p, ",\"reg_occupancy\":");
        p = gen(p, k_.reg_occupancy);
        p = lit(p, ",\"smem_occupancy\":");
        p = gen(p, k_.smem_occupancy);
        p = lit(p, ",\"warp_occupancy\":");
        p = gen(p, k_.warp_occupancy);
        p = lit(p, ",\"block_occupancy\":");
        p = gen(p, k_.block_occupancy);
        p = lit(p, ",\"limiting_resource\":");
        p = copy(p, limiting_);
        p = lit(p, ",\"max_active_blocks\":");
        p = num(p, k_.max_active_blocks);
        p = lit(p, ",\"corr_id\":");
        p = num(p, k_.corr_id);
        p = lit(p, ",\"local_mem_total\":");
        p = num(p, k_.local_mem_total);
        p = lit(p, ",\"cache_config_requested\":");
        // The cast makes num work on a plain unsigned, so the value is written as decimal digits
        // whatever integer type the field has.
        p = num(p, static_cast<unsigned>(k_.cache_config_requested));
        p = lit(p, ",\"cache_config_executed\":");
        p = num(p, static_cast<unsigned>(k_.cache_config_executed));
        p = lit(p, ",\"shared_mem_executed\":");
        p = num(p, k_.shared_mem_executed);
        *p++ = '}';
        return p;
    }

private:
    // The result includes the surrounding quotes, so callers add none. Escaping matters for
    // stack_trace, whose frames are separated by newlines that JSON does not allow raw inside a
    // string.
    static std::string quoted(const std::string& s) { return "\"" + vexol::model::jsonEscape(s) + "\""; }
    template <size_t N>
    static char* lit(char* p, const char (&s)[N]) {
        // N counts the terminating zero, which must not reach the output: "true" has N = 5 and
        // copies 4 bytes.
        std::memcpy(p, s, N - 1);
        return p + N - 1;
    }
    // Like the other helpers, returns the position after the last byte written. No terminator is
    // added, so the record's length is known only from the final pointer.
    static char* copy(char* p, const std::string& s) {
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    template <typename T>
    static char* num(char* p, T v) {
        // The limit is a bound on the number, not the end of the buffer: a 64-bit integer takes at
        // most 20 characters, sign included, so 24 always suffice and the error code need not be
        // read. The caller must leave that much room after p.
        return std::to_chars(p, p + 24, v).ptr;
    }
    static char* gen(char* p, float v) {
        // General format with precision 6 drops trailing zeros, as printf's %g does: 0.125 stays
        // 0.125, 1.0f becomes 1 and 0.333333343f becomes 0.333333. Widening to double is exact and
        // changes no digit.
        return std::to_chars(p, p + 32, static_cast<double>(v), std::chars_format::general, 6).ptr;
    }

    // A reference, so the event must outlive the Baseline. Numbers are read from it on every
    // write, while the strings below are taken at construction; changing the event in between
    // would mix old text with new numbers.
    const KernelEvent& k_;
    std::string app_, session_, name_, platform_, stack_, scope_, grid_, block_, limiting_;
};

void BM_KernelEventModel(benchmark::State& state) {
    const KernelEvent k = fullKernel();
    size_t bytes = 0;
    for (auto _ : state) {
        // Model and line are created and destroyed in each iteration, so their setup and the
        // string's memory are part of the measured time, unlike the baseline's reused buffer.
        std::string line = vexol::model::KernelEventModel(k).buildJson();
        bytes = line.size();
        // Together these two calls make the compiler treat the line's bytes as read, so it cannot
        // drop the work of producing them.
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // The event never changes, so the size of the last line holds for every iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KernelEventModel);

void BM_KernelEventBaselineToChars(benchmark::State& state) {
    const KernelEvent k = fullKernel();
    const Baseline baseline(k);
    // About ten times the record's size. write() does no bounds checks, so much longer strings in
    // fullKernel need a larger buffer here.
    std::string buffer(16384, '\0');  // reused across iterations
    const std::string expected = vexol::model::KernelEventModel(k).buildJson();
    const size_t produced = static_cast<size_t>(baseline.write(buffer.data()) - buffer.data());
    // Checked once before timing, since a speed comparison means nothing if the two outputs
    // differ. On a mismatch the benchmark reports an error and returns without entering the loop.
    if (std::string_view(buffer.data(), produced) != expected) {
        state.SkipWithError("baseline bytes differ from the model's");
        return;
    }
    for (auto _ : state) {
        // Every pass overwrites the same bytes from the start, so the loop itself allocates
        // nothing.
        char* end = baseline.write(buffer.data());
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(produced);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}
BENCHMARK(BM_KernelEventBaselineToChars);

}  // namespace
