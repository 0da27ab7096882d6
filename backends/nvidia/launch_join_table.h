#pragma once
// The API-time facts of launches, copies and memsets (LaunchMeta), keyed by
// CUPTI's correlation id from the call's entry until its activity record
// joins them.
//
// Application threads write it at every launch while buffer completions
// read it on another thread, so it is split into shards by correlation id,
// each behind its own lock: consecutive calls fall into different shards,
// and a completion working on one shard never holds up a launch writing
// another. No lock is process-wide, and a shard's lock is held only for a
// look-up or an insertion.
//
// A driver call nested in a runtime call with an id of its own is an alias:
// its id names the runtime call's entry and holds no copy of it. Records
// that come before their call returned are held here until the exit gives
// them their exit time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/api_exit_queues.h"
#include "backends/nvidia/corr_table.h"
#include "backends/nvidia/cupti_handler.h"
#include "core/activity_record.h"

namespace vexol {

class LaunchJoinTable {
public:
    LaunchJoinTable();
    LaunchJoinTable(const LaunchJoinTable&) = delete;
    LaunchJoinTable& operator=(const LaunchJoinTable&) = delete;

    // ------------------------------------------------ application threads
    // Stores meta under corr, replacing an entry there. With keepRicher, an
    // entry that has launch details is not replaced by one without (the
    // driver launch inside a runtime launch under the same id). A full table
    // stores nothing (counted).
    enum class Put { Stored, KeptRicher, Refused };
    Put put(uint64_t corr, const LaunchMeta& meta, bool keepRicher = false);
    // The driver call `inner` made inside the runtime call `outer`: inner
    // names outer's entry from now on.
    void alias(uint64_t outer, uint64_t inner);
    // The API exit of call corr at now: the entry takes its exit time; a
    // failed call (no record will come) loses its entry unless its record
    // came already. Returns the record that waited for this exit, complete;
    // the caller pushes it.
    std::optional<ActivityRecord> exit(uint64_t corr, int64_t now, bool failed);
    // The same for a call that did not fail, without a lock: the exit is
    // queued on the calling thread and applied by the next join, flush or
    // inspection (applyQueuedExits). False when the thread's queue is full:
    // call exit() instead.
    // While a record waits for its exit, exits settle at once (exit()), so
    // that the exit completes it; a record that starts waiting just as an
    // exit is queued goes with the next applyQueuedExits.
    bool exitLater(uint64_t corr, int64_t now) {
        return waiting_.load(std::memory_order_relaxed) == 0 && exits_.push(corr, now);
    }

    // ---------------------------------------------------- buffer completions
    // Applies the exits queued so far; returns the records that waited for
    // one of them, complete (the caller pushes them), with those completed
    // by an inspection since.
    std::vector<ActivityRecord> applyQueuedExits();

    // What a join does with the entry it found.
    enum class After { Keep, Consume, AwaitExit };
    // Runs fn(LaunchMeta&) -> After on the entry of corr (or of the call
    // corr is an alias of) under its shard's lock; AwaitExit marks the entry as
    // having a record that waits for the exit. Returns the id of the entry
    // found (the runtime call's for an alias), or 0 when none was.
    template <typename Fn>
    uint64_t join(uint64_t corr, Fn&& fn);
    // A joined record whose entry had no exit time yet (After::AwaitExit),
    // once built: it takes the exit time if that came meanwhile or tracing
    // stopped (!active), the entry is consumed and false returned (push it
    // now); otherwise it is held for the exit (true). Apply the queued exits
    // first.
    bool holdUntilExit(ActivityRecord& record, uint64_t entryCorr, bool active);
    // Every held record as it is (no exit comes any more), entries consumed.
    std::vector<ActivityRecord> takeHeld();
    // Drops entries whose call returned before cutoff and whose record never
    // came; returns how many.
    uint64_t dropReturnedBefore(int64_t cutoff);
    // Drops graph launches whose kernel count was unknown (their entry waited
    // for every kernel that might still come): tracing stopped.
    void dropOpenGraphLaunches();

    // ----------------------------------------------------------- limits
    // At most this many entries and aliases together (each shard holds its
    // share); calls beyond it keep none and are counted.
    std::atomic<size_t> capacity{65536};
    // Calls refused so far.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

    // ---------------------------------------------------- for inspection
    // Both apply the queued exits first.
    std::optional<LaunchMeta> find(uint64_t corr);  // aliases resolved
    bool contains(uint64_t corr) { return find(corr).has_value(); }
    size_t size();  // entries and aliases
    bool empty() { return size() == 0; }
    size_t heldCount() const;
    void clear();

private:
    static constexpr size_t kShards = 64;
    // Spare alias nodes kept per shard for reuse, so a launch does not
    // allocate once the table has seen its working size.
    static constexpr size_t kSpareNodes = 64;

    struct alignas(64) Shard {
        mutable std::mutex mutex;
        CorrTable<LaunchMeta> entries{kSpareNodes * 2};
        std::unordered_map<uint64_t, uint64_t> aliases;  // inner id -> outer id
        std::unordered_map<uint64_t, ActivityRecord> held;  // by entry id
        std::vector<std::unordered_map<uint64_t, uint64_t>::node_type> aliasSpare;
    };

    // Four consecutive ids share a shard: a runtime call and the driver call
    // it makes next usually do, so aliasing takes one lock. Launches further
    // apart (those whose records a completion joins) spread over all shards.
    static size_t shardIndex(uint64_t corr) { return (corr >> 2) & (kShards - 1); }
    Shard& shardOf(uint64_t corr) { return shards_[shardIndex(corr)]; }
    const Shard& shardOf(uint64_t corr) const { return shards_[shardIndex(corr)]; }
    size_t shardCapacity() const;
    bool fullLocked(const Shard& s) const;
    // Removes an entry; its alias is removed by the caller through dropAlias
    // once the lock is released.
    static void eraseLocked(Shard& s, LaunchMeta* entry) { s.entries.erase(entry); }
    void dropAlias(uint64_t inner);
    // The entry of corr in its shard (null: none), or the outer id when corr
    // is an alias (0: neither). Caller holds s.mutex.
    static LaunchMeta* findLocked(Shard& s, uint64_t corr, uint64_t* outer);

    std::optional<LaunchMeta> findApplied(uint64_t corr) const;
    // Applies queued exits for an inspection: what they complete waits in
    // ready_ for the next applyQueuedExits.
    void applyForInspection();

    Shard shards_[kShards];
    std::atomic<uint64_t> refused_{0};
    ApiExitQueues exits_;
    // Entries whose record waits for their exit (at least: never 0 while
    // one does).
    std::atomic<int64_t> waiting_{0};
    void doneWaiting() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
    std::mutex ready_mutex_;
    std::vector<ActivityRecord> ready_;
};

template <typename Fn>
uint64_t LaunchJoinTable::join(uint64_t corr, Fn&& fn) {
    uint64_t id = corr;
    for (int hop = 0; hop < 2; ++hop) {
        Shard& s = shardOf(id);
        uint64_t outer = 0;
        uint64_t aliasToDrop = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            LaunchMeta* entry = findLocked(s, id, &outer);
            if (entry == nullptr) {
                if (outer == 0) return 0;
            } else {
                const After after = fn(*entry);
                if (after == After::AwaitExit && !entry->record_waiting) {
                    entry->record_waiting = true;
                    waiting_.fetch_add(1, std::memory_order_relaxed);
                }
                if (after != After::Consume) return id;
                aliasToDrop = entry->alias_corr;
                eraseLocked(s, entry);
            }
        }
        if (outer == 0) {
            if (aliasToDrop != 0) dropAlias(aliasToDrop);
            return id;
        }
        id = outer;  // corr names a runtime call's entry, in that call's shard
    }
    return 0;
}

// What a graph launch's record (kernel, copy or memset) does to the launch's
// entry: the last of the records the graph makes removes it; an unknown
// count keeps it until tracing stops.
inline LaunchJoinTable::After afterGraphLaunchRecord(LaunchMeta& meta) {
    if (meta.graph_kernels_left <= 0 || --meta.graph_kernels_left > 0) return LaunchJoinTable::After::Keep;
    return LaunchJoinTable::After::Consume;
}

}  // namespace vexol
