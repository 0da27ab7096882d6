#include "model/overhead_models.h"

#include "model/json_writer.h"

namespace vexol::model {
namespace {

// The members every record of a session starts with, after its type.
template <size_t N>
void writeSessionHead(JsonWriter& w, const char (&typePrefix)[N], int32_t pid, const std::string& app,
                      const std::string& sessionId) {
    w.raw(typePrefix);
    w.integer(pid);
    w.raw(",\"app\":");
    w.str(app);
    w.raw(",\"session_id\":");
    w.str(sessionId);
}

}  // namespace

void MonitorOverheadModel::appendJson(std::string& out) const {
    const MonitorOverheadEvent& e = event_;
    JsonWriter w(out, 200 + e.app.size() + e.session_id.size() + e.kind.size() + e.detail.size());
    writeSessionHead(w, "{\"type\":\"monitor_overhead\",\"pid\":", e.pid, e.app, e.session_id);
    w.raw(",\"kind\":");
    w.str(e.kind);
    w.raw(",\"tid\":");
    w.integer(e.tid);
    w.raw(",\"start_ns\":");
    w.integer(e.start_ns);
    w.raw(",\"end_ns\":");
    w.integer(e.end_ns);
    w.raw(",\"detail\":");
    w.str(e.detail);
    w.ch('}');
    w.finish();
}

void SessionOptionsModel::appendJson(std::string& out) const {
    const SessionOptionsEvent& e = event_;
    JsonWriter w(out, 400 + e.app.size() + e.session_id.size() + e.backend.size() + e.profiling_engine.size());
    writeSessionHead(w, "{\"type\":\"session_options\",\"pid\":", e.pid, e.app, e.session_id);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"system_sample_rate_ms\":");
    w.integer(e.system_sample_rate_ms);
    w.raw(",\"kernel_sample_rate_ms\":");
    w.integer(e.kernel_sample_rate_ms);
    w.raw(",\"backend\":");
    w.str(e.backend);
    w.raw(",\"sampling_auto_start\":");
    w.boolWord(e.sampling_auto_start);
    w.raw(",\"enable_kernel_details\":");
    w.boolWord(e.enable_kernel_details);
    w.raw(",\"enable_stack_trace\":");
    w.boolWord(e.enable_stack_trace);
    w.raw(",\"profiling_engine\":");
    w.str(e.profiling_engine);
    w.ch('}');
    w.finish();
}

}  // namespace vexol::model
