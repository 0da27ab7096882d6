// The hand-over from vexol-run to the injection entry: the options' encoding
// and the log path template.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inject/handover.h"

namespace vexol::inject {
namespace {

// The name and path carry ';', '=', '%' and a newline, characters the encoding uses itself (fields
// are split at ';', a key from its value at '=', escapes start with '%'). The fields come back
// equal only if encodeOptions escapes what decodeOptions would otherwise split on.
TEST(HandoverTest, OptionsSurviveTheRoundTrip) {
    InitOptions o;
    o.app_name = "a;b=c%d\ne";
    o.log_path = "runs/train.%q{RANK}.%p;x";
    o.profiling_engine = ProfilingEngine::SassMetrics;
    o.enable_stack_trace = false;
    o.enable_kernel_details = true;
    o.enable_debug_output = true;
    o.kernel_sample_rate_ms = 7;
    o.system_sample_rate_ms = 250;
    o.record_launch_api_events = true;
    const std::string encoded = encodeOptions(o);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    auto back = decodeOptions(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->app_name, o.app_name);
    EXPECT_EQ(back->log_path, o.log_path);
    EXPECT_EQ(back->profiling_engine, o.profiling_engine);
    EXPECT_EQ(back->enable_stack_trace, false);
    EXPECT_EQ(back->enable_kernel_details, true);
    EXPECT_EQ(back->enable_debug_output, true);
    EXPECT_EQ(back->kernel_sample_rate_ms, 7);
    EXPECT_EQ(back->system_sample_rate_ms, 250);
    EXPECT_EQ(back->record_launch_api_events, true);
    // Default options must decode to false here, so the true above came from the encoded field and
    // not from a fixed answer.
    EXPECT_FALSE(decodeOptions(encodeOptions(InitOptions{}))->record_launch_api_events);

    for (auto engine : {ProfilingEngine::None, ProfilingEngine::PcSampling}) {
        o.profiling_engine = engine;
        EXPECT_EQ(decodeOptions(encodeOptions(o))->profiling_engine, engine);
    }
}

// Each text breaks one rule: no version, another version, a field without '=', an unknown engine,
// a flag that is neither 0 nor 1, digits followed by a letter, an escape that is not hexadecimal,
// one cut short, and an unknown key. One bad field refuses the whole text.
TEST(HandoverTest, ForeignTextIsRefused) {
    for (const char* text : {"", "v2;app=x", "v1;app", "v1;engine=turbo", "v1;stacks=2", "v1;krate=7x",
                             "v1;log=%zz", "v1;log=%4", "v1;colour=1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeOptions(text));
    }
    // A version with no fields is valid, so a field may be left out.
    EXPECT_TRUE(decodeOptions("v1"));
}

// checkLogTemplate returns an empty string for a valid template and a non-empty one otherwise.
TEST(LogTemplateTest, SyntaxIsChecked) {
    for (const char* good : {"run", "a.%p", "%h/%q{RANK}.log", "100%%", "%q{LOCAL_RANK_2}"}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(checkLogTemplate(good), "");
    }
    for (const char* bad : {"a%", "%x", "%q", "%qRANK", "%q{", "%q{}", "%q{A-B}", "%q{A/B}"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(checkLogTemplate(bad), "");
    }
}

TEST(LogTemplateTest, ExpansionsStayInsideTheirComponent) {
    TemplateContext context;
    context.pid = 4242;
    context.host = "node/7";
    // Replaces the real environment, so the results do not depend on where the test runs. A null
    // result means unset and expands to nothing: "r%q{UNSET}.log" becomes "r.log".
    context.getenv = [](const char* name) -> const char* {
        if (std::strcmp(name, "RANK") == 0) return "3";
        if (std::strcmp(name, "UP") == 0) return "../../etc";
        if (std::strcmp(name, "DOTS") == 0) return "..";
        if (std::strcmp(name, "DOT") == 0) return ".";
        if (std::strcmp(name, "NAME") == 0) return "x..y";
        return nullptr;
    };
    // A slash in a value becomes '_', so "../../etc" turns into the single component ".._.._etc".
    // Dots are judged on the whole expanded component: '.' followed by DOT would be "..", and
    // becomes "__", while DOT followed by 'x' stays ".x".
    const struct {
        const char* templ;
        const char* expanded;
    } cases[] = {
        {"runs/train.%p", "runs/train.4242"},
        {"runs/%h.log", "runs/node_7.log"},
        {"runs/train.%q{RANK}", "runs/train.3"},
        {"runs/%q{UP}/x", "runs/.._.._etc/x"},
        {"runs/%q{DOTS}/x", "runs/__/x"},
        {"runs/%q{DOT}/x", "runs/_/x"},
        {"runs/%q{NAME}", "runs/x..y"},
        {"runs/.%q{DOT}/x", "runs/__/x"},
        {"runs/%q{DOT}%q{DOT}/x", "runs/__/x"},
        {"runs/%q{DOT}x/y", "runs/.x/y"},
        {"runs/r%q{UNSET}.log", "runs/r.log"},
        {"100%%.%p", "100%.4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(expandLogTemplate(c.templ, context), c.expanded);
    }
    EXPECT_TRUE(isSafeComponentValue("rank-3"));
    EXPECT_FALSE(isSafeComponentValue("a/b"));
    EXPECT_FALSE(isSafeComponentValue(".."));
}

}  // namespace
}  // namespace vexol::inject
