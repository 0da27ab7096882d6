/*
 * Builds one block of JSON lines on first use, with the loop counter alone driving the varying
 * numbers, and returns that same string to every caller, so compression runs work on identical
 * bytes.
 */
#pragma once
// Channel-file-like bytes for the compression benchmarks: kernel records,
// with a copy every seventh line, whose numbers vary as a real log's do.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexol::bench {

inline constexpr size_t kLogFileBytes = size_t{64} << 20;

// Channel-file-like content: device records with varying numbers.
inline const std::string& logBytes() {
    // The first call pays for the whole build, so make it before any timing starts; later calls
    // only return the reference.
    static const std::string bytes = [] {
        std::string s;
        // The margin takes the overshoot of the last pass, so appending never reallocates.
        s.reserve(kLogFileBytes + 4096);
        for (uint64_t i = 0; s.size() < kLogFileBytes; ++i) {
            // The x delimiter is needed because the text itself contains a closing parenthesis
            // followed by a quote, which would end a plain raw literal.
            s += R"x({"type":"kernel_event","pid":4242,"app":"bench","session_id":"3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c","name":"gemm_tile_128x128","platform":"cuda","has_details":true,"device_id":"0","stream_id":"7","stack_trace":"main|train()|step()","user_scope":"train|epoch|step|gemm_tile_128x128","scope_depth":3,"start_ns":)x";
            s += std::to_string(1765789200000000000ull + i * 181'000);
            s += R"x(,"end_ns":)x";
            s += std::to_string(1765789200000180000ull + i * 181'000);
            s += R"x(,"grid":"(64,32,1)","block":"(256,1,1)","num_regs":128,"occupancy":0.25,"limiting_resource":"registers","corr_id":)x";
            s += std::to_string(i);
            s += "}\n";
            // For i = 7 the copy starts 90,000 ns into the kernel, lasts 3,000 + 7 ns, and gets
            // corr_id 22 and 4096 * 8 = 32,768 bytes.
            if (i % 7 == 0) {
                s += R"x({"type":"memcpy_event","pid":4242,"app":"bench","session_id":"3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c","name":"cudaMemcpyAsync","platform":"cuda","device_id":"0","stream_id":"7","stack_trace":"","user_scope":"train|epoch","scope_depth":2,"start_ns":)x";
                s += std::to_string(1765789200000090000ull + i * 181'000);
                s += R"x(,"end_ns":)x";
                s += std::to_string(1765789200000093000ull + i * 181'000 + i % 1000);
                s += R"x(,"corr_id":)x";
                s += std::to_string(i * 3 + 1);
                s += R"x(,"bytes":)x";
                s += std::to_string(4096 * (1 + i % 64));
                s += R"x(,"copy_kind":"HtoD","src_kind":"Pinned","dst_kind":"Device"})x";
                s += "\n";
            }
        }
        // Cuts the overshoot to the exact size, which can leave the last record incomplete and
        // without its newline.
        s.resize(kLogFileBytes);
        return s;
    }();
    return bytes;
}

}  // namespace vexol::bench
