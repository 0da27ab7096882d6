/*
 * Runs random insertions, overwrites and erasures on a CorrTable and on a std::map side by side,
 * and requires both to agree on size and on presence at every step. The survivors are then looked
 * up, thinned out by eraseIf and walked by forEach. A second test covers the reserved free mark,
 * the key 0 and clear.
 */
#include "backends/nvidia/corr_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace vexol {
namespace {

// The table against std::map under random insertions and erasures, with
// keys as a join-table shard sees them (ids sharing bits) and dense enough
// that clusters wrap around the array's end, where backward shifting errs
// first; then an eraseIf over the survivors.
TEST(CorrTableTest, AgreesWithAMapThroughGrowthErasureAndWrap) {
    // Stride 1 packs the keys into 3 to 302; stride 256 gives them all the same low byte, and 4 <<
    // 20 the same low 22 bits.
    for (const uint64_t stride : {1ull, 256ull, 4ull << 20}) {
        SCOPED_TRACE(stride);
        // Up to 300 keys can be live, far more than the 8 passed here.
        CorrTable<uint64_t> table(8);
        std::map<uint64_t, uint64_t> model;
        std::mt19937_64 rng(stride);
        for (int step = 0; step < 20000; ++step) {
            const uint64_t key = (rng() % 300) * stride + 3;
            if (rng() % 3 != 0) {
                if (uint64_t* v = table.find(key)) {
                    *v = step;
                } else {
                    ASSERT_TRUE(table.insert(key, step));
                }
                model[key] = step;
            } else if (uint64_t* v = table.find(key)) {
                table.erase(v);
                ASSERT_EQ(model.erase(key), 1u);
            } else {
                ASSERT_EQ(model.count(key), 0u);
            }
            ASSERT_EQ(table.size(), model.size());
        }
        for (const auto& [key, value] : model) {
            const uint64_t* v = table.find(key);
            ASSERT_NE(v, nullptr) << key;
            EXPECT_EQ(*v, value);
        }

        std::map<uint64_t, int> erased;
        // Values are step numbers, so even steps go. The counter shows that the predicate accepted
        // each erased key exactly once, even if erasing moves other entries during the sweep.
        table.eraseIf([&](uint64_t key, uint64_t value) {
            if (value % 2 != 0) return false;
            ++erased[key];
            return true;
        });
        for (const auto& [key, value] : model) {
            if (value % 2 == 0) {
                EXPECT_EQ(erased[key], 1) << key;
                EXPECT_EQ(table.find(key), nullptr) << key;
            } else {
                EXPECT_NE(table.find(key), nullptr) << key;
            }
        }
        size_t seen = 0;
        table.forEach([&](uint64_t key, uint64_t) {
            ++seen;
            EXPECT_EQ(model.at(key) % 2, 1u);
        });
        EXPECT_EQ(seen, table.size());
    }
}

// kFree is refused by insert and not found by find, while 0 is an ordinary key.
TEST(CorrTableTest, TheFreeMarkIsNoKeyAndClearEmpties) {
    CorrTable<int> table;
    EXPECT_FALSE(table.insert(CorrTable<int>::kFree, 1));
    EXPECT_EQ(table.find(CorrTable<int>::kFree), nullptr);
    ASSERT_TRUE(table.insert(0, 7));
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_EQ(*table.find(0), 7);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(0), nullptr);
}

}  // namespace
}  // namespace vexol
