#pragma once
// The one way every scope is recorded: C++ scopes (ScopedMonitor), NVTX push
// and pop ranges (which are ScopedMonitor scopes), Python scopes and task
// scopes (PortableScope).
//
// Begin: the scope_begin record goes into the current session with the path
// of the scope's name on the scopes open around it (the thread's stack, or a
// task's), and a thread's scope pushes its entry onto the thread's stack.
// End, from any thread: the scope's own entry goes off the stack of the
// thread it began on, and its scope_end goes into the session its begin
// went to, with the begin's path and depth, so a reader pairs the two even
// when scopes end out of order. An end that cannot go there (a forked child,
// a later session) writes nothing and says so in a diagnostic of the
// current session.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexol/vexol.h"

namespace vexol {

// The diagnostic kind written when a scope's end cannot be recorded.
inline constexpr const char* kScopeEndNotRecorded = "scope_end_not_recorded";

namespace detail {

// How a kind of scope ends where its begin was not recorded (no session was
// open at its begin) or its stack entry is gone.
enum class ScopeNesting {
    // Scopes nested by construction (C++ objects, NVTX push/pop): such an
    // end is recorded all the same, with the path of its name on the stack
    // it leaves, and it takes the innermost entry off, so the stack's depth
    // stays right.
    Nested,
    // Scopes that may end anywhere (Python objects): without a recorded
    // begin nothing is recorded, and only their own entry is ever taken off.
    Portable,
};

// The identity of a scope: what its records carry.
struct ScopeId {
    const std::string& name;
    const std::string& tag;
    int32_t pid;
    int64_t start_ns;
};

// Begins a scope of the calling thread: inside the thread's open scopes, its
// name pushed onto the thread's stack. Without a session nothing happens.
void beginThreadScope(ScopeMark& mark, const ScopeId& scope);

// Begins a scope inside `enclosing` (a task's open scopes), on no thread's
// stack. False (nothing recorded) without a session.
bool beginScopeIn(ScopeMark& mark, const ScopeId& scope, const std::vector<std::string>& enclosing);

// Ends a scope begun by one of the above (or not begun, without a session).
// Callable once, from any thread.
void endScope(ScopeMark& mark, const ScopeId& scope, ScopeNesting nesting);

// Writes the diagnostic of an end not recorded: `what` "NAME" began in
// `where`; its end is not recorded.
void noteEndNotRecorded(const char* kind, std::string_view what, const std::string& name,
                        std::string_view where);

}  // namespace detail
}  // namespace vexol
