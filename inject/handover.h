#pragma once
// What vexol-run hands to the injected library: the session options, carried
// by one environment variable that only the launcher sets and only the
// injection entry reads. The log path travels as its template; each process
// expands it for itself (its own pid, host and environment).

#include <optional>
#include <string>
#include <string_view>

#include "vexol/options.h"

namespace vexol::inject {

inline constexpr const char* kHandoverVariable = "VEXOL_INJECTION_OPTIONS";

// "v1;app=...;log=...;engine=...;stacks=1;details=0;krate=0;srate=0;debug=0",
// values percent-encoded. Only the members the launcher exposes are carried;
// the rest keep their InitOptions defaults.
std::string encodeOptions(const InitOptions& options);
// Null when the text is not an encoding of this version.
std::optional<InitOptions> decodeOptions(std::string_view text);

// Log path templates: "%p" the process id, "%h" the host name, "%q{NAME}" the
// value of environment variable NAME, "%%" a percent sign.
//
// An expansion only ever adds characters to the path component it stands in:
// a '/' in an expanded value becomes '_', and a component that expansions
// make "." or ".." has its dots replaced by '_', so no value can add a
// directory level or climb out of the directory the template names. An unset
// variable expands to nothing.

// Empty when the template is well formed, else what is wrong with it.
std::string checkLogTemplate(std::string_view templ);
// Whether an environment value would be rewritten by the rule above.
bool isSafeComponentValue(std::string_view value);

struct TemplateContext {
    long pid = 0;
    std::string host;
    // Looks a variable up; null when unset.
    const char* (*getenv)(const char* name) = nullptr;
};

// The template of a process of `program` when none was given:
// "vexol-<program>.%p", the name taken literally.
std::string defaultLogTemplate(std::string_view program);
// templ, or, when it names a directory rather than a file set ("logs/",
// ".", "/", "logs/.."), the default template of `program` in that
// directory: the log's files are named after the program, never hidden
// names such as ".device.log" that no reader would look for.
std::string logTemplateFor(std::string_view templ, std::string_view program);

// Expands a template checked by checkLogTemplate (malformed '%' sequences are
// kept as they stand).
std::string expandLogTemplate(std::string_view templ, const TemplateContext& context);

// The calling process's context: getpid(), gethostname(), ::getenv.
TemplateContext currentProcessContext();

}  // namespace vexol::inject
