/*
 * Merges Python frame texts into a native call stack, counting the loop frames first because runs
 * are numbered from the innermost while the output starts at the outermost.
 */
#include "core/python_frame_placement.h"

namespace vexol {

namespace {

// Walks the run backwards: it comes innermost frame first, and out grows towards the innermost.
void appendRun(std::vector<StackFrameText>& out, const std::vector<std::string>& run) {
    for (auto it = run.rbegin(); it != run.rend(); ++it) out.push_back({*it, true});
}

}  // namespace

std::vector<StackFrameText> PlacePythonFrames(const std::vector<NativeFrameInfo>& native,
                                              const std::vector<std::vector<std::string>>& runs,
                                              size_t runsCut) {
    bool anyPython = false;
    for (size_t k = runsCut; k < runs.size(); ++k) anyPython = anyPython || !runs[k].empty();
    std::vector<StackFrameText> out;
    if (!anyPython) {
        for (const NativeFrameInfo& f : native) {
            if (!f.name.empty()) out.push_back({f.name, false});
        }
        return out;
    }
    size_t loops = 0;
    for (const NativeFrameInfo& f : native) loops += f.evalLoop ? 1 : 0;
    // Runs whose loop frame the native stack no longer reaches, outermost first.
    for (size_t k = runs.size(); k > runsCut + loops; --k) appendRun(out, runs[k - 1]);
    // With runsCut 1, two loop frames and four runs, run 3 is already out and the loop frames take
    // runs 2 and 1.
    size_t run = runsCut + loops;  // one past the outermost loop frame's run
    for (const NativeFrameInfo& f : native) {
        if (f.evalLoop) {
            --run;
            // When there are fewer runs than loop frames, the outermost loop frames add nothing.
            if (run < runs.size()) appendRun(out, runs[run]);
        } else if (!f.interpreter && !f.name.empty()) {
            out.push_back({f.name, false});
        }
    }
    return out;
}

}  // namespace vexol
