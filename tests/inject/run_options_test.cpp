// vexol-run's command line: options onto InitOptions, defaults from the
// program, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "inject/run_options.h"

namespace vexol::inject {
namespace {

// Stands in for the process environment, so results do not depend on the shell that runs the
// tests. RANK and BAD are set and every other name is unset. BAD holds "..", the value behind the
// refused path x.%q{BAD} further down.
const char* environment(const char* name) {
    if (std::strcmp(name, "RANK") == 0) return "2";
    if (std::strcmp(name, "BAD") == 0) return "..";
    return nullptr;
}

// Yields either a RunCommand or a UsageError, so each test checks which one it holds before
// calling std::get, which throws on the wrong alternative.
std::variant<RunCommand, UsageError> parse(std::vector<std::string> args) {
    return parseRunArguments(args, environment);
}

TEST(RunOptionsTest, DefaultsComeFromTheProgramAndInitOptions) {
    auto parsed = parse({"--", "/opt/bin/train", "--epochs", "3"});
    ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed));
    const auto& c = std::get<RunCommand>(parsed);
    EXPECT_EQ(c.program, (std::vector<std::string>{"/opt/bin/train", "--epochs", "3"}));
    // The default name is the last component of the program path: /opt/bin/train gives "train",
    // which also goes into the default log path.
    EXPECT_EQ(c.options.app_name, "train");
    EXPECT_EQ(c.options.log_path, "vexol-train.%p");
    // The options below are compared with a default-constructed InitOptions instead of literals,
    // so changing a library default does not break this test. The engine alone is held to a fixed
    // value.
    const InitOptions defaults;
    // No engine unless asked for: the engines serialise the program's kernels.
    EXPECT_EQ(c.options.profiling_engine, ProfilingEngine::None);
    // Each process of the tree names itself unless --app/--log say otherwise.
    EXPECT_EQ(handedOverOptions(c).app_name, "");
    EXPECT_EQ(handedOverOptions(c).log_path, "");
    // Names given on the command line survive the handover, unlike the derived ones above, and
    // x.%p is passed on with its pattern unexpanded.
    auto named = parse({"--app", "job", "--log", "x.%p", "--", "/bin/sh"});
    ASSERT_TRUE(std::holds_alternative<RunCommand>(named));
    EXPECT_EQ(handedOverOptions(std::get<RunCommand>(named)).app_name, "job");
    EXPECT_EQ(handedOverOptions(std::get<RunCommand>(named)).log_path, "x.%p");
    EXPECT_EQ(c.options.enable_stack_trace, defaults.enable_stack_trace);
    EXPECT_EQ(c.options.enable_kernel_details, defaults.enable_kernel_details);
    EXPECT_EQ(c.options.enable_debug_output, defaults.enable_debug_output);
    EXPECT_EQ(c.options.kernel_sample_rate_ms, defaults.kernel_sample_rate_ms);
    EXPECT_EQ(c.options.system_sample_rate_ms, defaults.system_sample_rate_ms);

    // Without "--" the first non-option starts the program; a '%' in its
    // name stays literal in the default path.
    auto bare = parse({"--details", "a%b", "-x"});
    ASSERT_TRUE(std::holds_alternative<RunCommand>(bare));
    // In a log path '%' starts a pattern, so the one from the program name is doubled, while the
    // final %p remains a real pattern: a%b becomes vexol-a%%b.%p.
    EXPECT_EQ(std::get<RunCommand>(bare).options.log_path, "vexol-a%%b.%p");
    // Once the program is found, -x belongs to it and is not read as an unknown option.
    EXPECT_EQ(std::get<RunCommand>(bare).program, (std::vector<std::string>{"a%b", "-x"}));
}

TEST(RunOptionsTest, EachOptionSetsItsMember) {
    const struct {
        // Holds only the option under test, in both the "--name value" and "--name=value"
        // spellings. A path such as runs/t.%q{RANK} must come back as typed, because parsing
        // checks patterns but does not expand them.
        std::vector<std::string> args;
        std::function<bool(const InitOptions&)> holds;
    } cases[] = {
        {{"--log", "runs/t.%q{RANK}"}, [](const InitOptions& o) { return o.log_path == "runs/t.%q{RANK}"; }},
        {{"--log=runs/x"}, [](const InitOptions& o) { return o.log_path == "runs/x"; }},
        {{"--app", "trainer"}, [](const InitOptions& o) { return o.app_name == "trainer"; }},
        {{"--engine", "none"}, [](const InitOptions& o) { return o.profiling_engine == ProfilingEngine::None; }},
        {{"--engine=sass"}, [](const InitOptions& o) { return o.profiling_engine == ProfilingEngine::SassMetrics; }},
        {{"--engine", "pc-sampling"},
         [](const InitOptions& o) { return o.profiling_engine == ProfilingEngine::PcSampling; }},
        {{"--no-stacks"}, [](const InitOptions& o) { return !o.enable_stack_trace; }},
        {{"--details"}, [](const InitOptions& o) { return o.enable_kernel_details; }},
        {{"--debug"}, [](const InitOptions& o) { return o.enable_debug_output; }},
        {{"--launch-api-events"}, [](const InitOptions& o) { return o.record_launch_api_events; }},
        {{"--kernel-sample-rate-ms", "15"}, [](const InitOptions& o) { return o.kernel_sample_rate_ms == 15; }},
        {{"--system-sample-rate-ms=100"}, [](const InitOptions& o) { return o.system_sample_rate_ms == 100; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The row is const, so its arguments are copied before the program is added. The option
        // has to stand before "--", since after it the option would belong to the program.
        auto args = c.args;
        args.insert(args.end(), {"--", "prog"});
        auto parsed = parse(args);
        // The streamed message is evaluated only when the assertion fails, so std::get<UsageError>
        // does not throw on a successful parse.
        ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed)) << std::get<UsageError>(parsed).message;
        EXPECT_TRUE(c.holds(std::get<RunCommand>(parsed).options));
    }
}

TEST(RunOptionsTest, BadCommandLinesSayWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        // Text that the error message must contain, usually the option or value at fault. Null
        // marks a command line that must parse. Among the refused numbers, 99999999999 is above
        // 4294967295, the largest value 32 bits can hold.
        const char* says;
    } cases[] = {
        {{"--", "prog", "--engine", "x"}, nullptr},  // after "--" everything is the program's
        {{"--engine", "turbo", "--", "p"}, "turbo"},
        {{"--engine"}, "--engine needs"},
        {{"--kernel-sample-rate-ms", "-5", "--", "p"}, "--kernel-sample-rate-ms"},
        {{"--system-sample-rate-ms", "1.5", "--", "p"}, "--system-sample-rate-ms"},
        {{"--system-sample-rate-ms", "99999999999", "--", "p"}, "--system-sample-rate-ms"},
        {{"--log", "", "--", "p"}, "--log"},
        {{"--log", "x.%y", "--", "p"}, "%y"},
        {{"--log", "x.%q{BAD}", "--", "p"}, "%q{BAD}"},
        {{"--app", "", "--", "p"}, "--app"},
        {{"--colour", "--", "p"}, "unknown option --colour"},
        {{"--details"}, "no PROGRAM"},
        {{"--details", "--"}, "no PROGRAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto parsed = parse(c.args);
        if (c.says == nullptr) {
            EXPECT_TRUE(std::holds_alternative<RunCommand>(parsed));
            // A parsed command holds no UsageError, so the checks below do not apply to it.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
        EXPECT_NE(std::get<UsageError>(parsed).message.find(c.says), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
    // Help needs no program: it comes back as a RunCommand with its help flag set, not as the "no
    // PROGRAM" error.
    auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<RunCommand>(help));
    EXPECT_TRUE(std::get<RunCommand>(help).help);
}

}  // namespace
}  // namespace vexol::inject
