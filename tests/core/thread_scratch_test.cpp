/*
 * Checks a per-thread scratch object lent to a callback: successive uses on one thread get the
 * same object with its contents intact, while a nested use or another thread gets a different one.
 * Object addresses and the uses counter tell a reused object from a fresh one.
 */
#include "core/thread_scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vexol {
namespace {

struct Scratch {
    std::string text;
    int uses = 0;
};

TEST(ThreadScratchTest, SameThreadReusesItsObjectAndNestedUseGetsAFreshOne) {
    const Scratch* first = nullptr;
    ThreadScratch<Scratch>::use([&](Scratch& s) {
        first = &s;
        s.text = "kept";
        ++s.uses;
    });
    const int result = ThreadScratch<Scratch>::use([&](Scratch& s) {
        EXPECT_EQ(&s, first);
        EXPECT_EQ(s.text, "kept");  // left as the previous use left it
        ThreadScratch<Scratch>::use([&](Scratch& nested) {
            EXPECT_NE(&nested, first);
            EXPECT_EQ(nested.uses, 0);
            nested.text = "scribbled";
        });
        EXPECT_EQ(s.text, "kept");
        // The first use left the counter at 1, so this returns 2 through use().
        return ++s.uses;
    });
    EXPECT_EQ(result, 2);

    // Another thread has its own.
    std::thread other([&] {
        ThreadScratch<Scratch>::use([&](Scratch& s) {
            EXPECT_NE(&s, first);
            EXPECT_EQ(s.uses, 0);
        });
    });
    other.join();
}

TEST(ThreadScratchTest, AnExceptionLeavesTheObjectUsableAgain) {
    // The explicit int return type is needed because a body that only throws would deduce void.
    EXPECT_THROW(ThreadScratch<Scratch>::use([](Scratch&) -> int { throw 1; }), int);
    const Scratch* a = nullptr;
    const Scratch* b = nullptr;
    ThreadScratch<Scratch>::use([&](Scratch& s) { a = &s; });
    ThreadScratch<Scratch>::use([&](Scratch& s) { b = &s; });
    EXPECT_EQ(a, b);  // not stuck in the "busy" state
}

}  // namespace
}  // namespace vexol
