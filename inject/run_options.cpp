/*
 * Turns the launcher's argument list into either a RunCommand or a UsageError, giving up at the
 * first argument it cannot accept. parseRunArguments walks the options from left to right up to
 * the program, then derives the app name and log path that were not given from the program's base
 * name, and last checks the environment values used by the resulting log template.
 * handedOverOptions later blanks those derived defaults again, relying on the two given flags. So
 * the launcher itself works with complete options, while the program's processes receive empty
 * fields to fill in.
 */
#include "inject/run_options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "inject/handover.h"

namespace vexol::inject {
namespace {

// Keeps what follows the last slash: "/usr/bin/python3" gives "python3", and a name without a
// slash comes back whole.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts a decimal int32_t from 0 up and nothing around it; the caller turns nullopt into its own
// usage message.
std::optional<int32_t> parseMilliseconds(const std::string& text) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "5ms". "3000000000" fails through ec as out of range, "-5" parses and is refused by the sign
    // test, and "+5" fails because from_chars takes no plus sign.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Every %q{NAME} the launcher can already see must expand safely: a value
// that would be rewritten is refused here rather than silently renamed.
std::string checkTemplateValues(std::string_view templ, const char* (*getenv)(const char*)) {
    for (size_t at = templ.find("%q{"); at != std::string_view::npos; at = templ.find("%q{", at + 1)) {
        if (at > 0 && templ[at - 1] == '%') continue;  // "%%q{" is a literal
        const size_t close = templ.find('}', at);
        // The name lies between the three characters of "%q{" and the brace: for "%q{USER}" at 0,
        // close is 7 and the four characters from 3 on are USER.
        const std::string name(templ.substr(at + 3, close - at - 3));
        // An unset variable, or a null getenv, gives no value to judge and passes; only a value
        // that is set can be refused.
        const char* value = getenv != nullptr ? getenv(name.c_str()) : nullptr;
        if (value != nullptr && !isSafeComponentValue(value)) {
            return "--log: %q{" + name + "} is \"" + value +
                   "\", which is not a file name part (no '/', not \".\" or \"..\")";
        }
    }
    return {};
}

}  // namespace

// The parser does not read this text, so an option or default changed in parseRunArguments has to
// be changed here by hand as well.
std::string runUsage() {
    return "usage: vexol-run [OPTIONS] -- PROGRAM [ARGS...]\n"
           "Runs PROGRAM with vexol monitoring its GPU work and NVTX ranges; exits with its status.\n"
           "\n"
           "  --log PATH                  log base path (default vexol-<program>.%p); in PATH\n"
           "                              %p is the process id, %h the host name, %q{NAME} the\n"
           "                              value of environment variable NAME, %% a percent sign\n"
           "  --app NAME                  application name in every record (default: each\n"
           "                              process's own program name)\n"
           "  --engine none|pc-sampling|sass\n"
           "                              profiling engine run inside scopes (default none;\n"
           "                              pc-sampling and sass serialise the program's kernels)\n"
           "  --no-stacks                 do not capture launch call stacks\n"
           "  --details                   kernel launch details (shape, occupancy)\n"
           "  --launch-api-events         an api_event record for every launch call too (off:\n"
           "                              only synchronising, copy, memset and allocation calls)\n"
           "  --kernel-sample-rate-ms N   kernel sample rate in milliseconds (default 0)\n"
           "  --system-sample-rate-ms N   system sampler period in milliseconds (default 0: off)\n"
           "  --debug                     print vexol's diagnostics on the console\n"
           "  -h, --help                  print this text\n";
}

std::variant<RunCommand, UsageError> parseRunArguments(const std::vector<std::string>& args,
                                                      const char* (*getenv)(const char*)) {
    RunCommand command;
    // A launcher for unmodified programs changes nothing of how they run by
    // default: the profiling engines serialise kernels, so they are asked for.
    command.options.profiling_engine = ProfilingEngine::None;
    // Kept apart from command.options until the program is known: an empty optional means "not
    // given", which decides both the default and the given flags below.
    std::optional<std::string> log;
    std::optional<std::string> app;
    size_t i = 0;
    // The value of an option given as "--opt VALUE" or "--opt=VALUE".
    auto valueOf = [&](const std::string& arg, std::string_view opt, std::string& value) -> std::optional<bool> {
        if (arg == opt) {
            if (i + 1 >= args.size()) return false;
            // Moves the outer loop's index onto the value, so the loop's own ++i then steps past
            // it. The next argument is taken whatever it looks like, even one that starts with a
            // dash.
            value = args[++i];
            return true;
        }
        // Requiring '=' right after the name keeps a longer option that merely starts with opt
        // from matching. For "--app=demo" the value starts at index 6; "--app=" matches with an
        // empty value, which the caller refuses.
        if (arg.size() > opt.size() && arg.compare(0, opt.size(), opt) == 0 && arg[opt.size()] == '=') {
            value = arg.substr(opt.size() + 1);
            return true;
        }
        return std::nullopt;  // not this option
    };

    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // The first argument without a dash ends the options even when no "--" was given, so later
        // dashes belong to the program: in "--debug train --debug" the second one is passed on to
        // train.
        if (arg.empty() || arg[0] != '-') break;  // PROGRAM
        std::string value;
        if (arg == "-h" || arg == "--help") {
            // Returns before the check for a program, so --help works alone; a bad option placed
            // before it is still reported instead.
            command.help = true;
            return command;
        } else if (arg == "--no-stacks") {
            command.options.enable_stack_trace = false;
        } else if (arg == "--details") {
            command.options.enable_kernel_details = true;
        } else if (arg == "--debug") {
            command.options.enable_debug_output = true;
        } else if (arg == "--launch-api-events") {
            command.options.record_launch_api_events = true;
        } else if (auto got = valueOf(arg, "--log", value)) {
            if (!*got) return UsageError{"--log needs a PATH"};
            if (value.empty()) return UsageError{"--log: the path must not be empty"};
            if (auto problem = checkLogTemplate(value); !problem.empty()) return UsageError{"--log: " + problem};
            // A repeated option replaces the earlier value, so the last --log wins.
            log = value;
        } else if (auto got = valueOf(arg, "--app", value)) {
            if (!*got) return UsageError{"--app needs a NAME"};
            if (value.empty()) return UsageError{"--app: the name must not be empty"};
            app = value;
        } else if (auto got = valueOf(arg, "--engine", value)) {
            if (!*got) return UsageError{"--engine needs one of none, pc-sampling, sass"};
            if (value == "none") command.options.profiling_engine = ProfilingEngine::None;
            else if (value == "pc-sampling") command.options.profiling_engine = ProfilingEngine::PcSampling;
            else if (value == "sass") command.options.profiling_engine = ProfilingEngine::SassMetrics;
            else return UsageError{"--engine: \"" + value + "\" is not one of none, pc-sampling, sass"};
        } else if (auto got = valueOf(arg, "--kernel-sample-rate-ms", value)) {
            // A missing value and a malformed one both become nullopt here and share one message.
            auto ms = *got ? parseMilliseconds(value) : std::nullopt;
            if (!ms) return UsageError{"--kernel-sample-rate-ms needs a whole number of milliseconds (0 or more)"};
            command.options.kernel_sample_rate_ms = *ms;
        } else if (auto got = valueOf(arg, "--system-sample-rate-ms", value)) {
            auto ms = *got ? parseMilliseconds(value) : std::nullopt;
            if (!ms) return UsageError{"--system-sample-rate-ms needs a whole number of milliseconds (0 or more)"};
            command.options.system_sample_rate_ms = *ms;
        } else {
            return UsageError{"unknown option " + arg};
        }
    }
    // Reached with i at the program, or at args.size() when the arguments ran out, as with a bare
    // "--". This check is what makes front() below valid.
    if (i >= args.size() || args[i].empty()) return UsageError{"no PROGRAM to run"};
    command.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    const std::string program = baseName(command.program.front());
    command.options.app_name = app.value_or(program);
    // app_name is filled in either way, so these flags are the only remaining sign of whether the
    // user chose the value.
    command.appGiven = app.has_value();
    command.logGiven = log.has_value();
    command.options.log_path = log.value_or(defaultLogTemplate(program));
    // Runs on the final path, after the default has been put in, and only looks at values:
    // log_path itself stays unexpanded.
    if (auto problem = checkTemplateValues(command.options.log_path, getenv); !problem.empty()) {
        return UsageError{problem};
    }
    return command;
}

InitOptions handedOverOptions(const RunCommand& command) {
    // Works on a copy, because the launcher still needs the filled-in log path of command for its
    // own check of the log location.
    InitOptions options = command.options;
    if (!command.appGiven) options.app_name.clear();
    if (!command.logGiven) options.log_path.clear();
    return options;
}

}  // namespace vexol::inject
