#pragma once
// Process-wide table of interned texts: kernel names, API function names,
// range names and scope paths. Records carry a 32-bit id instead of a copy of
// the text, so a name of any length travels whole at the cost of an integer,
// and the collector turns the id back into the text when it writes the line.
//
// Interning takes a mutex once per distinct text per thread: each thread
// keeps a small cache from the caller's text pointer to its id, checked
// against the interned bytes (a pointer may be reused for another text).
// Reading an id's text takes no lock: texts are never moved or freed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexol {

class NameTable {
public:
    // Id 0 is the empty text; an id never handed out reads as empty too.
    static constexpr uint32_t kEmpty = 0;

    // Created on first use; never destroyed (threads may outlive static
    // destruction).
    static NameTable& instance();

    // The id of text: the same id for the same bytes, for the life of the
    // process. kEmpty when text is empty, or when the table holds its limit
    // of bytes (counted, see refused()).
    uint32_t intern(std::string_view text);

    // intern() through the calling thread's cache keyed by the pointer: the
    // launch path's form, for texts whose pointer a caller sees again and
    // again (CUPTI's symbol and function names). Null reads as empty.
    uint32_t internCached(const char* text);

    // The text of id; empty for kEmpty and for ids never handed out.
    std::string_view text(uint32_t id) const;

    // Distinct texts interned so far (kEmpty not counted).
    size_t size() const { return count_.load(std::memory_order_acquire) - 1; }
    // Texts refused because the table was full, since the process started.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

    // Memory the texts may hold: a program has tens of thousands of kernel
    // names of a few hundred bytes; a scope path made new for every step
    // would otherwise grow the process without limit.
    static constexpr size_t kByteCap = 64u << 20;

    // Held by fork()'s caller across the fork, so the child's copy is
    // consistent and unlocked.
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

private:
    NameTable();

    struct Entry {
        const char* data = nullptr;
        uint32_t size = 0;
    };
    static constexpr uint32_t kChunkBits = 12;
    static constexpr uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr uint32_t kMaxChunks = 4096;  // 16 M ids

    std::mutex mutex_;
    std::unordered_map<std::string_view, uint32_t> ids_;  // under mutex_
    size_t bytes_ = 0;                                    // under mutex_
    std::atomic<Entry*> chunks_[kMaxChunks] = {};
    // Ids below count_ are readable; entries are written before it moves.
    std::atomic<uint32_t> count_{1};
    std::atomic<uint64_t> refused_{0};
};

// The interned text of id, as a std::string (for tests and tools).
inline std::string NameText(uint32_t id) { return std::string(NameTable::instance().text(id)); }

}  // namespace vexol
