#pragma once
// The scopes open right now, on every thread, with the session each began in.
// A session that closes while some are still open counts them in its own log
// (their scope_begin has no scope_end there), instead of leaving a reader to
// guess whether the end was lost.
//
// A scope registers once its begin is written and withdraws once its end is.
// One whose end cannot be written into its session (the session was closing
// at that moment) stays registered until that session's close has counted it.

#include <cstdint>
#include <memory>
#include <string>

namespace vexol {

// The diagnostic kind a session closing with scopes open writes.
inline constexpr const char* kScopesOpenAtShutdown = "scopes_open_at_shutdown";

namespace detail {

struct OpenScope {
    OpenScope(uint64_t session_serial, std::string scope_path)
        : session(session_serial), path(std::move(scope_path)) {}
    const uint64_t session;  // Runtime::serial of the session its begin went to
    const std::string path;
    // Registry links, under the registry's lock; linked while prev is set.
    OpenScope* prev = nullptr;
    OpenScope* next = nullptr;
    // Its scope is gone: the registry frees it once counted.
    bool orphaned = false;
};

// Registers a scope whose begin was just written. Built before the begin
// (building allocates, registering does not), so a begin that throws leaves
// nothing registered.
OpenScope* registerOpenScope(std::unique_ptr<OpenScope> scope) noexcept;
// Its end was written into its session: withdraws and frees it.
void closeOpenScope(OpenScope* scope) noexcept;
// Its end could not be written into its session: counted at that session's
// close if that has not happened yet, and freed.
void abandonOpenScope(OpenScope* scope) noexcept;

// At the close of a session, once no producer is inside it: writes one
// diagnostic counting its scopes still open, naming a few of their paths.
void reportScopesOpenAtClose(uint64_t session);

// In a forked child: the parent's scopes are not the child's to count. Their
// records are left alone (scopes of the child's copies never touch them).
void forgetOpenScopesInChild();

}  // namespace detail
}  // namespace vexol
