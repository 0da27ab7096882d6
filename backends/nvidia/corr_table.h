#pragma once
// A map from correlation id to a value in one array, probed linearly: the
// join table's shard keeps its launches here. A look-up or an insertion is a
// multiply, a shift and a probe or two over adjacent slots, with no node to
// allocate or free; the array grows by doubling up to what the shard may
// hold and never shrinks, so once it has seen its working size it never
// allocates again.
//
// Not thread-safe: the caller holds the shard's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vexol {

template <typename V>
class CorrTable {
public:
    // The one id that cannot be a key (it marks a free slot).
    static constexpr uint64_t kFree = ~0ull;

    explicit CorrTable(size_t initialSlots = 64) { rebuild(roundUp(initialSlots)); }
    CorrTable(const CorrTable&) = delete;
    CorrTable& operator=(const CorrTable&) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    V* find(uint64_t key) {
        if (key == kFree) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == kFree) return nullptr;
        }
    }
    const V* find(uint64_t key) const { return const_cast<CorrTable*>(this)->find(key); }

    // Stores value under key, which must not be there yet. False when the
    // key is kFree or the array could not grow.
    bool insert(uint64_t key, const V& value) {
        if (key == kFree) return false;
        // At most three quarters full, so that probes stay short.
        if ((size_ + 1) * 4 > (mask_ + 1) * 3 && !grow()) return false;
        place(key, value);
        ++size_;
        return true;
    }

    // Removes the entry at v (a pointer find gave, still valid).
    void erase(V* v) {
        Slot* slot = reinterpret_cast<Slot*>(reinterpret_cast<char*>(v) - offsetof(Slot, value));
        size_t i = static_cast<size_t>(slot - slots_.get());
        // Backward shift: every entry after the gap whose probe started at or
        // before the gap moves into it, so no probe meets a hole it should
        // have passed.
        for (size_t j = (i + 1) & mask_; slots_[j].key != kFree; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j].key);
            const bool staysPut = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (staysPut) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i].key = kFree;
        --size_;
    }

    // Calls fn(key, V&) for every entry; fn must not change the table.
    template <typename Fn>
    void forEach(Fn&& fn) {
        for (size_t i = 0; i <= mask_; ++i) {
            if (slots_[i].key != kFree) fn(slots_[i].key, slots_[i].value);
        }
    }

    // Removes every entry for which fn(key, V&) is true. fn sees each entry
    // at least once, some kept ones twice (an erasure may shift an entry
    // already seen into the slot looked at), and must not change the table.
    template <typename Fn>
    void eraseIf(Fn&& fn) {
        for (size_t i = 0; i <= mask_;) {
            if (slots_[i].key != kFree && fn(slots_[i].key, slots_[i].value)) {
                erase(&slots_[i].value);  // slot i may now hold a later entry
                continue;
            }
            ++i;
        }
    }

    void clear() {
        for (size_t i = 0; i <= mask_; ++i) slots_[i].key = kFree;
        size_ = 0;
    }

private:
    struct Slot {
        uint64_t key = kFree;
        V value{};
    };

    static size_t roundUp(size_t n) {
        size_t slots = 8;
        while (slots < n) slots *= 2;
        return slots;
    }
    // Fibonacci hashing: the id's bits all reach the slot index (a shard's
    // ids share some bits, which a plain mask would keep).
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void place(uint64_t key, const V& value) {
        size_t i = home(key);
        while (slots_[i].key != kFree) i = (i + 1) & mask_;
        slots_[i].key = key;
        slots_[i].value = value;
    }
    bool rebuild(size_t slots) {
        std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[slots]);
        if (fresh == nullptr) return false;
        std::unique_ptr<Slot[]> old = std::move(slots_);
        const size_t oldSlots = old != nullptr ? mask_ + 1 : 0;
        slots_ = std::move(fresh);
        mask_ = slots - 1;
        shift_ = 64;
        for (size_t s = slots; s > 1; s >>= 1) --shift_;
        for (size_t i = 0; i < oldSlots; ++i) {
            if (old[i].key != kFree) place(old[i].key, old[i].value);
        }
        return true;
    }
    bool grow() { return rebuild((mask_ + 1) * 2); }

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
};

}  // namespace vexol
