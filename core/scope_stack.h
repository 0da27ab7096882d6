#pragma once
// The calling thread's scope stack: the names of its open scopes, outermost
// first. Scopes push and take off their entries; the launch path reads it to
// label each kernel launch and memory transfer with its scope path.
//
// Beside each name, in step, the identity of the scope that pushed it, so a
// scope ending out of order, or after its session, takes off its own entry
// and no other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexol {

// Also declared by <vexol/vexol.h>, for applications.
std::vector<std::string>& getThreadScopeStack();

namespace detail {

// Pushes name and returns its identity (never 0). Throws only when out of
// memory, and then pushes nothing.
uint64_t pushScopeEntry(const std::string& name);
inline constexpr size_t kNoScopeEntry = static_cast<size_t>(-1);
// Takes the entry of this identity off, or, when there is none (0, or the
// stack was replaced wholesale), the innermost if `orInnermost`. Returns
// where the removed entry was, or kNoScopeEntry.
size_t takeScopeEntry(uint64_t token, bool orInnermost);

// The path of a scope named name opened on stack (stack taken without it):
// the open names outermost first, joined with "|", then name.
std::string scopePath(const std::vector<std::string>& stack, const std::string& name);

}  // namespace detail
}  // namespace vexol
