/*
 * Pairs what was recorded at an API call with the activity record that arrives later on another
 * thread, whichever of the call's exit and the record comes first. An entry starts in put(), may
 * gain a second id through alias(), and leaves when a join consumes it, when a failed call exits,
 * or when one of the drop functions sweeps it out. If the record is early, holdUntilExit() parks
 * it and exit() hands it back. Shard locks are taken one at a time and never nested, so aliases
 * that may live in another shard are removed only after the entry's lock is released.
 */
#include "backends/nvidia/launch_join_table.h"

#include <algorithm>
#include <utility>

namespace vexol {

namespace {

// Inserts key -> value through a spare node when there is one: a map that
// has seen its working size then never allocates.
template <typename M, typename V>
void putReusing(M& map, std::vector<typename M::node_type>& spare, uint64_t key, const V& value) {
    // With no spare node the map allocates one itself; dropAlias refills the spares as aliases go.
    if (spare.empty()) {
        map.insert_or_assign(key, value);
        return;
    }
    auto node = std::move(spare.back());
    spare.pop_back();
    // A node taken out of a map allows its key to be changed, so the old allocation serves the new
    // pair.
    node.key() = key;
    node.mapped() = value;
    map.insert(std::move(node));
}

}  // namespace

LaunchJoinTable::LaunchJoinTable() {
    // Buckets for the first 64 aliases are set up here, so no launch pays for a rehash below that
    // count.
    for (Shard& s : shards_) s.aliases.reserve(kSpareNodes);
}

size_t LaunchJoinTable::shardCapacity() const {
    // Rounds up, and never to zero: the default 65536 gives 1024 per shard, 100 gives (100 + 63) /
    // 64 = 2, and 0 still gives 1.
    return std::max<size_t>(1, (capacity.load(std::memory_order_relaxed) + kShards - 1) / kShards);
}

// Caller holds s.mutex. Held records do not count towards the limit.
bool LaunchJoinTable::fullLocked(const Shard& s) const {
    return s.entries.size() + s.aliases.size() >= shardCapacity();
}

// Call with no shard lock held: inner may fall in the very shard the caller was working on, and
// the mutex is not recursive. An alias that was never stored or is already gone is ignored.
void LaunchJoinTable::dropAlias(uint64_t inner) {
    Shard& s = shardOf(inner);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.aliases.find(inner);
    if (it == s.aliases.end()) return;
    if (s.aliasSpare.size() < kSpareNodes) {
        s.aliasSpare.push_back(s.aliases.extract(it));
    } else {
        s.aliases.erase(it);
    }
}

// An entry of its own wins over an alias of the same id. *outer is written only when an alias is
// found, so the caller must set it to 0 beforehand.
LaunchMeta* LaunchJoinTable::findLocked(Shard& s, uint64_t corr, uint64_t* outer) {
    LaunchMeta* entry = s.entries.find(corr);
    if (entry == nullptr && !s.aliases.empty()) {
        auto a = s.aliases.find(corr);
        if (a != s.aliases.end()) *outer = a->second;
    }
    return entry;
}

LaunchJoinTable::Put LaunchJoinTable::put(uint64_t corr, const LaunchMeta& meta, bool keepRicher) {
    Shard& s = shardOf(corr);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replacing an entry does not grow the table, so this path skips the capacity check and works
    // in a full shard too.
    if (LaunchMeta* entry = s.entries.find(corr)) {
        if (keepRicher && entry->has_details && !meta.has_details) return Put::KeptRicher;
        *entry = meta;
        return Put::Stored;
    }
    // A refused launch leaves no entry, so a later join on its id finds nothing.
    if (fullLocked(s) || !s.entries.insert(corr, meta)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return Put::Refused;
    }
    return Put::Stored;
}

void LaunchJoinTable::alias(uint64_t outer, uint64_t inner) {
    // With one id for both calls, the entry is already found directly.
    if (outer == inner) return;
    // Ids 8 and 9 both shift to 2 and share a shard; 11 and 12 shift to 2 and 3 and take the
    // two-lock path below.
    if (shardIndex(outer) == shardIndex(inner)) {
        Shard& s = shardOf(outer);
        std::lock_guard<std::mutex> lock(s.mutex);
        LaunchMeta* entry = s.entries.find(outer);
        if (entry == nullptr) return;
        if (fullLocked(s)) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        entry->alias_corr = inner;
        putReusing(s.aliases, s.aliasSpare, inner, outer);
        return;
    }
    {
        Shard& s = shardOf(outer);
        std::lock_guard<std::mutex> lock(s.mutex);
        LaunchMeta* entry = s.entries.find(outer);
        if (entry == nullptr) return;
        // Set before the inner shard is known to have room. If the alias is then refused,
        // alias_corr names nothing, which dropAlias tolerates.
        entry->alias_corr = inner;
    }
    Shard& s = shardOf(inner);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (fullLocked(s)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    putReusing(s.aliases, s.aliasSpare, inner, outer);
}

std::optional<ActivityRecord> LaunchJoinTable::exit(uint64_t corr, int64_t now, bool failed) {
    Shard& s = shardOf(corr);
    uint64_t aliasToDrop = 0;
    std::optional<ActivityRecord> early;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        LaunchMeta* entry = s.entries.find(corr);
        if (entry == nullptr) return std::nullopt;
        LaunchMeta& meta = *entry;
        // A call whose record already came is treated as a normal exit even if it failed, because
        // that record still needs its exit time.
        if (failed && !meta.record_waiting) {
            aliasToDrop = meta.alias_corr;
            eraseLocked(s, entry);
        } else {
            meta.api_exit_ns = now;
            // Not yet held: the record's thread finds the exit time when it
            // comes to hold it.
            auto held = meta.record_waiting ? s.held.find(corr) : s.held.end();
            if (held != s.held.end()) {
                early.emplace(std::move(held->second));
                s.held.erase(held);
                early->api_exit_ns = now;
                aliasToDrop = meta.alias_corr;
                eraseLocked(s, entry);
                // Balances the increment join() made when it marked the entry; once the count is
                // back at 0, exitLater() queues exits again.
                doneWaiting();
            }
        }
    }
    // Outside the block on purpose: dropAlias locks a shard itself.
    if (aliasToDrop != 0) dropAlias(aliasToDrop);
    return early;
}

bool LaunchJoinTable::holdUntilExit(ActivityRecord& record, uint64_t entryCorr, bool active) {
    Shard& s = shardOf(entryCorr);
    uint64_t aliasToDrop = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        LaunchMeta* entry = s.entries.find(entryCorr);
        // Gone: tracing stopped and released what waited.
        if (entry == nullptr || !entry->record_waiting) return false;
        // Testing the exit time and storing the record under one lock leaves no gap: exit() either
        // ran before and left its time here, or runs later and finds the record in held.
        if (entry->api_exit_ns == 0 && active) {
            s.held.insert_or_assign(entryCorr, record);
            return true;
        }
        // The exit came while the record was being built (or none will be
        // seen any more): the caller pushes it with what there is.
        record.api_exit_ns = entry->api_exit_ns;
        aliasToDrop = entry->alias_corr;
        eraseLocked(s, entry);
        doneWaiting();
    }
    if (aliasToDrop != 0) dropAlias(aliasToDrop);
    return false;
}

std::vector<ActivityRecord> LaunchJoinTable::takeHeld() {
    std::vector<ActivityRecord> records;
    std::vector<uint64_t> aliases;
    for (Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& [corr, record] : s.held) {
            if (LaunchMeta* entry = s.entries.find(corr)) {
                if (entry->alias_corr != 0) aliases.push_back(entry->alias_corr);
                // Entries are counted in waiting_ only while marked, so an unmarked one must not
                // lower it.
                if (entry->record_waiting) doneWaiting();
                eraseLocked(s, entry);
            }
            records.push_back(std::move(record));
        }
        s.held.clear();
    }
    for (uint64_t inner : aliases) dropAlias(inner);
    return records;
}

uint64_t LaunchJoinTable::dropReturnedBefore(int64_t cutoff) {
    uint64_t dropped = 0;
    std::vector<uint64_t> aliases;
    for (Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // With cutoff 1000, an exit at 999 is dropped and one at 1000 stays. An exit still queued
        // has not reached its entry, which reads 0 here and stays as well.
        s.entries.eraseIf([&](uint64_t, const LaunchMeta& m) {
            // Calls still running, and records held for their exit, stay.
            if (m.api_exit_ns == 0 || m.api_exit_ns >= cutoff || m.record_waiting) return false;
            if (m.alias_corr != 0) aliases.push_back(m.alias_corr);
            ++dropped;
            return true;
        });
    }
    for (uint64_t inner : aliases) dropAlias(inner);
    return dropped;
}

void LaunchJoinTable::dropOpenGraphLaunches() {
    std::vector<uint64_t> aliases;
    for (Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.entries.eraseIf([&](uint64_t, const LaunchMeta& m) {
            // A launch with a known count still above zero stays, since its remaining records can
            // finish it.
            if (!m.graph_launch || m.graph_kernels_left > 0) return false;
            if (m.alias_corr != 0) aliases.push_back(m.alias_corr);
            return true;
        });
    }
    for (uint64_t inner : aliases) dropAlias(inner);
}

std::vector<ActivityRecord> LaunchJoinTable::applyQueuedExits() {
    std::vector<ActivityRecord> done;
    {
        std::lock_guard<std::mutex> lock(ready_mutex_);
        // Taken under ready_mutex_, which is released before exit() locks any shard.
        done.swap(ready_);
    }
    struct Ctx {
        LaunchJoinTable* table;
        std::vector<ActivityRecord>* done;
    } ctx{this, &done};
    // The callback captures nothing and gets the table and the result list through ctx. It passes
    // failed as false because only calls that succeeded are queued.
    exits_.drain(
        [](void* p, uint64_t corr, int64_t exitNs) {
            auto* c = static_cast<Ctx*>(p);
            if (std::optional<ActivityRecord> early = c->table->exit(corr, exitNs, false)) {
                c->done->push_back(std::move(*early));
            }
        },
        &ctx);
    return done;
}

void LaunchJoinTable::applyForInspection() {
    // Must run before the lock below, as it takes ready_mutex_ itself. It also empties ready_, so
    // whatever it returns has to be put back or an inspection would swallow finished records.
    std::vector<ActivityRecord> done = applyQueuedExits();
    if (done.empty()) return;
    std::lock_guard<std::mutex> lock(ready_mutex_);
    for (ActivityRecord& r : done) ready_.push_back(std::move(r));
}

std::optional<LaunchMeta> LaunchJoinTable::find(uint64_t corr) {
    applyForInspection();
    return findApplied(corr);
}

// Returns a copy, so the result stays valid after the lock is gone. For an alias the first lock is
// released before the outer shard is locked; if the entry was consumed in between, the result is
// empty.
std::optional<LaunchMeta> LaunchJoinTable::findApplied(uint64_t corr) const {
    uint64_t outer = 0;
    {
        const Shard& s = shardOf(corr);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (const LaunchMeta* entry = s.entries.find(corr)) return *entry;
        auto a = s.aliases.find(corr);
        if (a == s.aliases.end()) return std::nullopt;
        outer = a->second;
    }
    const Shard& s = shardOf(outer);
    std::lock_guard<std::mutex> lock(s.mutex);
    const LaunchMeta* entry = s.entries.find(outer);
    if (entry == nullptr) return std::nullopt;
    return *entry;
}

size_t LaunchJoinTable::size() {
    applyForInspection();
    size_t n = 0;
    for (const Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A runtime call with an aliased driver call counts as two, matching what fullLocked
        // measures.
        n += s.entries.size() + s.aliases.size();
    }
    return n;
}

// Does not apply queued exits, so a record whose exit is still queued counts as held.
size_t LaunchJoinTable::heldCount() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += s.held.size();
    }
    return n;
}

void LaunchJoinTable::clear() {
    // Drains the queues and discards the result, so that an old exit cannot later land on a new
    // entry with the same id.
    applyQueuedExits();
    {
        std::lock_guard<std::mutex> lock(ready_mutex_);
        ready_.clear();
    }
    for (Shard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.entries.clear();
        s.aliases.clear();
        s.held.clear();
    }
    // No marked entry is left to count down, and a leftover count would keep exitLater() from
    // queueing.
    waiting_.store(0, std::memory_order_relaxed);
}

}  // namespace vexol
