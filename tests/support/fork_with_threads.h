#pragma once
// Tests whose forked child allocates while other threads of the parent may be
// allocating too (the session's collector and samplers, a busy thread).
//
// GCC 12's AddressSanitizer allocator takes no locks across fork(): a child
// forked while another thread held one of them hangs in its first
// allocation, whatever the code under test does. These tests run in the
// plain build only.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN() \
    GTEST_SKIP() << "the AddressSanitizer allocator is not fork-safe with other threads allocating"
#else
#define VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN() static_cast<void>(0)
#endif
