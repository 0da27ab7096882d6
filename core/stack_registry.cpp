/*
 * Keeps one mutex-guarded table that turns stack texts into hash ids and back.
 */
#include "core/stack_registry.h"

#include <functional>

namespace vexol {

StackRegistry& StackRegistry::instance() {
    static StackRegistry* registry = new StackRegistry();
    return *registry;
}

uint64_t StackRegistry::registerStack(const std::string& text) {
    // Hashed before locking, so a long text does not hold up other threads.
    const uint64_t id = std::hash<std::string>{}(text);
    std::lock_guard<std::mutex> lock(mutex_);
    stacks_.try_emplace(id, text);
    return id;
}

std::string StackRegistry::lookup(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stacks_.find(id);
    // The text is copied while the lock is still held.
    return it == stacks_.end() ? std::string("unknown") : it->second;
}

size_t StackRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stacks_.size();
}

}  // namespace vexol
