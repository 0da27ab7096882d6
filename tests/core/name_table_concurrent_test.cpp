#include "core/name_table.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vexol {
namespace {

// Threads interning the same texts at once agree on every id, and a reader
// sees each text whole as soon as it holds its id.
TEST(NameTableConcurrentTest, ThreadsAgreeOnIdsAndReadTextsWhole) {
    constexpr int kThreads = 4;
    constexpr int kNames = 2000;
    std::vector<std::string> texts;
    for (int i = 0; i < kNames; ++i) texts.push_back("kernel_" + std::to_string(i) + std::string(i % 300, 'n'));
    std::vector<std::vector<uint32_t>> ids(kThreads, std::vector<uint32_t>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            NameTable& names = NameTable::instance();
            for (int k = 0; k < kNames; ++k) {
                const int i = (k + t * 487) % kNames;  // each thread from its own start
                ids[t][i] = t % 2 == 0 ? names.intern(texts[i]) : names.internCached(texts[i].c_str());
                ASSERT_EQ(names.text(ids[t][i]), texts[i]);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
}

}  // namespace
}  // namespace vexol
