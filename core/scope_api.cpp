#include "core/scope_api.h"

#include "core/runtime.h"
#include "model/models.h"

namespace vexol {
namespace {

// Fills the members scope_begin and scope_end share and hands the record to
// the scope channel.
template <typename Event, typename Model>
bool writeDetached(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    // Holds the session for the length of the write: a shutdown racing it
    // waits, or this writes nothing.
    SessionHold rt;
    if (!rt || !rt->logger) return false;
    Event e;
    e.pid = pid;
    e.app = rt->app_name;
    e.session_id = rt->session_id;
    e.name = name;
    e.tag = tag;
    e.ts_ns = ts_ns;
    e.user_scope = name;
    e.scope_depth = 0;
    e.host = hostSampleOf(*rt);
    e.devices = deviceListOf(*rt);
    rt->logger->write(Model(e));
    return true;
}

}  // namespace

bool writeDetachedScopeBegin(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    return writeDetached<ScopeBeginEvent, model::ScopeBeginModel>(name, tag, pid, ts_ns);
}

bool writeDetachedScopeEnd(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    return writeDetached<ScopeEndEvent, model::ScopeEndModel>(name, tag, pid, ts_ns);
}

}  // namespace vexol
