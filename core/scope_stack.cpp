#include "core/scope_stack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexol {

namespace {

// The stack is reached through a plain pointer: a thread-local with a
// constructor or destructor costs every launch a second call into the
// dynamic linker (its guard); the owner frees it when the thread ends.
thread_local std::vector<std::string>* t_scopeStack = nullptr;
struct ScopeStackOwner {
    ~ScopeStackOwner() {
        delete t_scopeStack;
        t_scopeStack = nullptr;
    }
};
thread_local ScopeStackOwner t_scopeStackOwner;

std::vector<std::string>& newThreadScopeStack() {
    static_cast<void>(&t_scopeStackOwner);  // registered on first use
    t_scopeStack = new std::vector<std::string>();
    return *t_scopeStack;
}

}  // namespace

std::vector<std::string>& getThreadScopeStack() {
    std::vector<std::string>* stack = t_scopeStack;
    return stack != nullptr ? *stack : newThreadScopeStack();
}

namespace {

// The identity of each entry of the thread's scope stack, in step with it
// (0 for entries no scope owns). Code that replaces the stack wholesale
// leaves the two out of step; they are then realigned with unowned entries,
// and scopes whose entry is gone close the innermost one.
std::vector<uint64_t>& threadScopeTokens(const std::vector<std::string>& stack) {
    thread_local std::vector<uint64_t> tokens;
    if (tokens.size() != stack.size()) tokens.assign(stack.size(), 0);
    return tokens;
}

uint64_t nextScopeToken() {
    thread_local uint64_t last = 0;
    return ++last;
}

}  // namespace

uint64_t detail::pushScopeEntry(const std::string& name) {
    auto& stack = getThreadScopeStack();
    std::vector<uint64_t>& tokens = threadScopeTokens(stack);
    tokens.reserve(stack.size() + 1);
    stack.push_back(name);
    tokens.push_back(nextScopeToken());
    return tokens.back();
}

size_t detail::takeScopeEntry(uint64_t token, bool orInnermost) {
    auto& stack = getThreadScopeStack();
    if (stack.empty()) return kNoScopeEntry;
    std::vector<uint64_t>& tokens = threadScopeTokens(stack);
    size_t at = kNoScopeEntry;
    for (size_t i = tokens.size(); token != 0 && i-- > 0;) {
        if (tokens[i] == token) {
            at = i;
            break;
        }
    }
    if (at == kNoScopeEntry && orInnermost) at = stack.size() - 1;
    if (at == kNoScopeEntry) return kNoScopeEntry;
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(at));
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
    return at;
}

std::string detail::scopePath(const std::vector<std::string>& stack, const std::string& name) {
    std::string path;
    for (const auto& open : stack) {
        path += open;
        path += '|';
    }
    path += name;
    return path;
}

}  // namespace vexol
