#include "session/open_scopes.h"

#include <mutex>
#include <new>
#include <string_view>

#include "core/diagnostics.h"

namespace vexol::detail {
namespace {

// Paths a diagnostic names, and the bytes of each it keeps: enough to find
// the scope, bounded however many are open and however deep.
constexpr size_t kPathsNamed = 5;
constexpr size_t kPathBytes = 200;

struct Registry {
    std::mutex mutex;
    OpenScope sentinel{0, {}};  // the list is circular through it
    Registry() { sentinel.prev = sentinel.next = &sentinel; }
};

// Never destroyed: scopes may end during static destruction.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

void unlinkLocked(OpenScope* s) {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

// At most kPathBytes of path, cut at a character boundary (paths are UTF-8).
std::string_view shortened(const std::string& path) {
    if (path.size() <= kPathBytes) return path;
    size_t n = kPathBytes;
    while (n > 0 && (static_cast<unsigned char>(path[n]) & 0xC0) == 0x80) --n;
    return std::string_view(path).substr(0, n);
}

}  // namespace

OpenScope* registerOpenScope(std::unique_ptr<OpenScope> scope) noexcept {
    Registry& r = registry();
    OpenScope* s = scope.release();
    std::lock_guard<std::mutex> lock(r.mutex);
    s->prev = r.sentinel.prev;
    s->next = &r.sentinel;
    r.sentinel.prev->next = s;
    r.sentinel.prev = s;
    return s;
}

void closeOpenScope(OpenScope* scope) noexcept {
    if (scope == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (scope->prev != nullptr) unlinkLocked(scope);
    }
    delete scope;
}

void abandonOpenScope(OpenScope* scope) noexcept {
    if (scope == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (scope->prev != nullptr) {
            scope->orphaned = true;  // its session's close counts and frees it
            return;
        }
    }
    delete scope;
}

void reportScopesOpenAtClose(uint64_t session) {
    Registry& r = registry();
    std::string paths;
    try {
        // Room for every path named, so nothing below allocates under the lock.
        paths.reserve(kPathsNamed * (kPathBytes + 4));
    } catch (...) {
        // Out of memory: the count alone.
    }
    const bool named = paths.capacity() >= kPathsNamed * (kPathBytes + 4);
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (OpenScope* s = r.sentinel.next; s != &r.sentinel;) {
            OpenScope* next = s->next;
            if (s->session == session) {
                if (named && count < kPathsNamed) {
                    paths += count == 0 ? ": \"" : ", \"";
                    paths += shortened(s->path);
                    paths += '"';
                }
                ++count;
                unlinkLocked(s);
                if (s->orphaned) delete s;
            }
            s = next;
        }
    }
    if (count == 0) return;
    try {
        if (named && count > kPathsNamed) paths += " and " + std::to_string(count - kPathsNamed) + " more";
        writeDiagnostic(kScopesOpenAtShutdown, count,
                        std::to_string(count) +
                            (count == 1 ? " scope was still open when the session closed; its end is not recorded"
                                        : " scopes were still open when the session closed; their ends are not "
                                          "recorded") +
                            paths);
    } catch (...) {
        writeDiagnostic(kScopesOpenAtShutdown, count, {});
    }
}

void forgetOpenScopesInChild() {
    // Another thread of the parent may have held the lock at the fork; it
    // does not exist here. The parent's records are left as they are.
    ::new (static_cast<void*>(&registry())) Registry();
}

}  // namespace vexol::detail
