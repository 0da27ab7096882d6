/*
 * Turns each session, system or scope event into one JSON object appended to the caller's string.
 * Each appendJson estimates the size from the event's strings and any device lists, opens a
 * JsonWriter on the string, writes the members and finishes, either directly or through one of two
 * templates shared by records of the same layout. Host and device parts are written through the
 * same writer, so the whole line is built in one buffer.
 */
#include "model/session_models.h"

#include "model/json_writer.h"

namespace vexol::model {
namespace {

// Bytes of keys and numbers in a record beyond its string members; a good
// first guess keeps the writer from growing the buffer.
constexpr size_t kDeviceObjectGuess = 400;
// Lower than the guess above because a static entry has ten members against nineteen.
constexpr size_t kStaticDeviceGuess = 240;

// Two bytes for the brackets, then each device's share: strings of 20, 40 and 6 bytes give 2 + 400
// + 66 = 468. Bytes added by escaping are not counted; at worst they make the writer grow.
size_t devicesGuess(const std::vector<DeviceSample>& devices) {
    size_t n = 2;
    for (const DeviceSample& d : devices)
        n += kDeviceObjectGuess + d.name.size() + d.uuid.size() + d.vendor.size();
    return n;
}

// system_start, system_stop and system_sample differ only in the type string
// (and their structs in member order, which the JSON does not follow).
template <typename Event>
void buildMarker(std::string& out, std::string_view typePrefix, const Event& e) {
    // The writer keeps raw pointers into out, so nothing else may change out until finish has run.
    // Text already in out stays in front of the record.
    JsonWriter w(out, 200 + e.app.size() + e.session_id.size() + e.name.size() +
                          devicesGuess(e.devices));
    // The prefix holds the opening brace and the type member without a trailing comma; the next
    // key literal supplies the comma.
    w.rawView(typePrefix);
    w.raw(",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"host\":");
    writeHost(w, e.host);
    w.raw(",\"devices\":");
    writeDevices(w, e.devices);
    w.ch('}');
    // Cuts off the unused scratch space. Without it, or with a write after it, out would not end
    // at the closing brace.
    w.finish();
}

// scope_begin and scope_end share one layout.
template <typename Event>
void buildScope(std::string& out, std::string_view typePrefix, const Event& e) {
    JsonWriter w(out, 250 + e.app.size() + e.session_id.size() + e.name.size() + e.tag.size() +
                          e.user_scope.size() + devicesGuess(e.devices));
    w.rawView(typePrefix);
    w.raw(",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"tag\":");
    w.str(e.tag);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"user_scope\":");
    w.str(e.user_scope);
    w.raw(",\"scope_depth\":");
    w.integer(e.scope_depth);
    w.raw(",\"host\":");
    writeHost(w, e.host);
    w.raw(",\"devices\":");
    writeDevices(w, e.devices);
    w.ch('}');
    w.finish();
}

}  // namespace

void InitEventModel::appendJson(std::string& out) const {
    const InitEvent& e = event_;
    size_t guess = 300 + e.app.size() + e.session_id.size() + e.log_path.size() +
                   devicesGuess(e.devices);
    // Walks the second device list as well, since a low guess makes the writer enlarge the string,
    // which can mean copying everything written so far.
    for (const CudaStaticDeviceInfo& d : e.cuda_static_devices)
        guess += kStaticDeviceGuess + d.name.size() + d.uuid.size();
    JsonWriter w(out, guess);
    w.raw("{\"type\":\"init\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"log_path\":");
    w.str(e.log_path);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"host\":");
    writeHost(w, e.host);
    w.raw(",\"devices\":");
    writeDevices(w, e.devices);
    w.raw(",\"cuda_static_devices\":");
    // An empty list still prints as [], so the key is present in every init record.
    writeStaticDevices(w, e.cuda_static_devices);
    w.ch('}');
    w.finish();
}

void ShutdownEventModel::appendJson(std::string& out) const {
    const ShutdownEvent& e = event_;
    JsonWriter w(out, 120 + e.app.size() + e.session_id.size());
    w.raw("{\"type\":\"shutdown\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.ch('}');
    w.finish();
}

void DiagnosticModel::appendJson(std::string& out) const {
    const DiagnosticEvent& e = event_;
    JsonWriter w(out, 160 + e.app.size() + e.session_id.size() + e.kind.size() + e.detail.size());
    w.raw("{\"type\":\"diagnostic\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"kind\":");
    w.str(e.kind);
    w.raw(",\"count\":");
    w.integer(e.count);
    w.raw(",\"detail\":");
    // Free text is fine here: str escapes quotes and line feeds, so the record stays on one line.
    w.str(e.detail);
    w.ch('}');
    w.finish();
}

void SystemStartModel::appendJson(std::string& out) const {
    // Nothing ties this literal to the event type, and the compiler accepts a mismatch, so keep it
    // in step with the class when copying one of these methods.
    buildMarker(out, "{\"type\":\"system_start\"", event_);
}
void SystemStopModel::appendJson(std::string& out) const {
    buildMarker(out, "{\"type\":\"system_stop\"", event_);
}
void SystemSampleModel::appendJson(std::string& out) const {
    buildMarker(out, "{\"type\":\"system_sample\"", event_);
}
void ScopeBeginModel::appendJson(std::string& out) const {
    // Works for both scope events because the template only needs members of the same names.
    buildScope(out, "{\"type\":\"scope_begin\"", event_);
}
void ScopeEndModel::appendJson(std::string& out) const {
    buildScope(out, "{\"type\":\"scope_end\"", event_);
}

}  // namespace vexol::model
