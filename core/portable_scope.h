#pragma once
// A scope whose end may come from anywhere: another thread than the one it
// began on, a later session, a forked child. Python scopes are such scopes: a
// Python object can be handed to another thread, outlive its session or be
// copied into a child by fork.
//
// It takes only its own entry off the scope stack of the thread that opened
// it, never whatever the ending thread has open, and its end goes only to the
// session and process its begin went to. A scope that cannot end there writes
// nothing and says so in a diagnostic of the current session.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexol {

namespace detail {
struct ScopeMailbox;
struct OpenScope;
}

class PortableScope {
public:
    // Records the begin on the calling thread, like ScopedMonitor. Without a
    // session nothing is recorded, and neither is the end.
    PortableScope(std::string name, std::string tag);
    // Ends the scope if end() has not.
    ~PortableScope();
    PortableScope(const PortableScope&) = delete;
    PortableScope& operator=(const PortableScope&) = delete;

    // Records the end (from any thread); later calls do nothing.
    void end() noexcept;

    const std::string& name() const { return name_; }

private:
    void endOpen_();

    std::string name_;
    std::string tag_;
    int32_t pid_;
    int64_t start_ns_;
    bool open_ = false;
    // Where the begin went, for the end to follow.
    detail::OpenScope* registered_ = nullptr;
    std::string path_;
    int32_t depth_ = 0;
    uint64_t token_ = 0;  // of its entry on the owner's stack
    std::shared_ptr<detail::ScopeMailbox> owner_;  // of the thread whose stack holds the entry
};

// The diagnostic kind written when a scope's end cannot be recorded.
inline constexpr const char* kScopeEndNotRecorded = "scope_end_not_recorded";

namespace detail {
// Writes that diagnostic: `what` "NAME" began in `where`; its end is not recorded.
void noteEndNotRecorded(const char* kind, std::string_view what, const std::string& name,
                        std::string_view where);
}  // namespace detail

}  // namespace vexol
