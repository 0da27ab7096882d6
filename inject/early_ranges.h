#pragma once
// NVTX ranges that end before the program's session opens. Under vexol-run
// the session opens at the program's first CUDA context (or, for a program
// that never initialises CUDA, at its exit), but programs annotate their
// start-up before that, and some never use CUDA at all. Ranges ended before
// the session are kept, with their own times, names, tags and paths, and
// written as scope_begin/scope_end pairs as soon as the session opens; past a
// bound they are counted instead, in a diagnostic of that session.

#include <cstdint>
#include <string>

namespace vexol::inject {

struct EarlyRange {
    std::string name;
    std::string tag;
    std::string path;  // as its scope records carry it
    int32_t depth = 0;
    int32_t pid = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
};

// Ranges kept at most; later ones are counted.
inline constexpr size_t kEarlyRangeLimit = 65536;

// True when ranges ending now, without a session, are kept for the session
// to come: vexol-run started this process and no session has opened in it.
bool keepsEarlyRanges();

// Keeps one ended range (or counts it past the bound).
void keepEarlyRange(EarlyRange range);

// Writes the kept ranges into the session now open, and counts those past
// the bound in a diagnostic. After the first session has opened nothing is
// kept any more.
void writeEarlyRanges();

}  // namespace vexol::inject
