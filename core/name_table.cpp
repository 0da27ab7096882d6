#include "core/name_table.h"

#include <cstring>
#include <new>

namespace vexol {

namespace {

// The calling thread's recent texts by pointer. Trivially destructible, so
// still usable by code running after the thread's other thread-locals died.
// The id's text is kept beside it (texts never move): a hit reads no table.
struct CachedName {
    const char* ptr = nullptr;
    uint32_t id = 0;
    uint32_t size = 0;
    const char* data = nullptr;
};
constexpr size_t kCacheSlots = 64;
thread_local CachedName t_nameCache[kCacheSlots];

size_t slotOf(const char* p) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return static_cast<size_t>((v >> 4) ^ (v >> 11)) & (kCacheSlots - 1);
}

}  // namespace

NameTable& NameTable::instance() {
    static NameTable* table = new NameTable();
    return *table;
}

NameTable::NameTable() {
    ids_.reserve(4096);
    // Id 0: the empty text.
    auto* first = new Entry[kChunkSize];
    first[0] = Entry{"", 0};
    chunks_[0].store(first, std::memory_order_relaxed);
}

uint32_t NameTable::intern(std::string_view text) {
    if (text.empty()) return kEmpty;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    const uint32_t id = count_.load(std::memory_order_relaxed);
    if (bytes_ + text.size() + 1 > kByteCap || id >= kChunkSize * kMaxChunks) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return kEmpty;
    }
    Entry* chunk = chunks_[id >> kChunkBits].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = new Entry[kChunkSize];
        chunks_[id >> kChunkBits].store(chunk, std::memory_order_release);
    }
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    chunk[id & (kChunkSize - 1)] = Entry{copy, static_cast<uint32_t>(text.size())};
    ids_.emplace(std::string_view(copy, text.size()), id);
    bytes_ += text.size() + 1;
    count_.store(id + 1, std::memory_order_release);
    return id;
}

uint32_t NameTable::internCached(const char* text) {
    if (text == nullptr || text[0] == '\0') return kEmpty;
    CachedName& slot = t_nameCache[slotOf(text)];
    if (slot.ptr == text) {
        // The same pointer may now hold another text (a module unloaded and
        // another loaded where it was): the bytes decide.
        if (std::strncmp(text, slot.data, slot.size) == 0 && text[slot.size] == '\0') return slot.id;
    }
    const uint32_t id = intern(text);
    if (id != kEmpty) {
        const std::string_view known = this->text(id);
        slot = CachedName{text, id, static_cast<uint32_t>(known.size()), known.data()};
    }
    return id;
}

std::string_view NameTable::text(uint32_t id) const {
    if (id == kEmpty || id >= count_.load(std::memory_order_acquire)) return {};
    const Entry* chunk = chunks_[id >> kChunkBits].load(std::memory_order_acquire);
    const Entry& e = chunk[id & (kChunkSize - 1)];
    return {e.data, e.size};
}

}  // namespace vexol
