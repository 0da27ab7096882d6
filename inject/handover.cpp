/*
 * Turns session options into one line of text and back, and builds log paths from templates.
 * encodeOptions writes a version followed by key=value fields; decodeOptions splits that text,
 * undoes the escaping and passes each field to applyField, giving up on the first one it can't
 * accept. Separately, logTemplateFor settles which template applies, checkLogTemplate reports what
 * is malformed in one, and expandLogTemplate fills it in from a TemplateContext. The functions
 * share no mutable state, so the only coupling is that both directions must agree on keys, engine
 * names and escaping.
 */
#include "inject/handover.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/logger/log_base_path.h"

namespace vexol::inject {
namespace {

// Compared whole against the first ';'-separated part, so text that starts with anything else is
// rejected before a field is read.
constexpr std::string_view kVersion = "v1";

// Escapes the bytes that carry meaning in the format (';', '=', '%') and control characters, so
// "a;b" becomes "a%3Bb" and can't split a field. The loop variable is unsigned so that bytes from
// 0x80 up, as in UTF-8 names, pass through unchanged instead of comparing below 0x20.
std::string percentEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == '%' || c == ';' || c == '=' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it, while
        // "%41" passes.
        if (i + 2 >= value.size()) return std::nullopt;
        const int hi = hexDigit(value[i + 1]);
        const int lo = hexDigit(value[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%3B" gives 3 * 16 + 11 = 59, the code of ';'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<int32_t> parseInt32(std::string_view text) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what rejects
    // "12x"; empty and out-of-range text fail through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> parseFlag(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

// These names must match those in engineFromName, or decodeOptions refuses the whole text.
const char* engineName(ProfilingEngine engine) {
    switch (engine) {
        case ProfilingEngine::None: return "none";
        case ProfilingEngine::SassMetrics: return "sass";
        default: return "pc-sampling";
    }
}

std::optional<ProfilingEngine> engineFromName(std::string_view name) {
    if (name == "none") return ProfilingEngine::None;
    if (name == "pc-sampling") return ProfilingEngine::PcSampling;
    if (name == "sass") return ProfilingEngine::SassMetrics;
    return std::nullopt;
}

// Applies one key=value pair; false for an unknown key or a bad value.
bool applyField(InitOptions& options, std::string_view key, const std::string& value) {
    if (key == "app") {
        options.app_name = value;
    } else if (key == "log") {
        options.log_path = value;
    } else if (key == "engine") {
        auto engine = engineFromName(value);
        if (!engine) return false;
        options.profiling_engine = *engine;
    } else if (key == "krate" || key == "srate") {
        auto rate = parseInt32(value);
        if (!rate) return false;
        (key == "krate" ? options.kernel_sample_rate_ms : options.system_sample_rate_ms) = *rate;
    } else {
        // Every remaining key is a flag, so the value is parsed once before the key is looked at;
        // anything but "0" or "1" fails whatever the key.
        auto flag = parseFlag(value);
        if (!flag) return false;
        if (key == "stacks") options.enable_stack_trace = *flag;
        else if (key == "details") options.enable_kernel_details = *flag;
        else if (key == "debug") options.enable_debug_output = *flag;
        else if (key == "launchapi") options.record_launch_api_events = *flag;
        else return false;
    }
    return true;
}

}  // namespace

std::string encodeOptions(const InitOptions& o) {
    std::string out(kVersion);
    auto field = [&](std::string_view key, std::string_view value) {
        out += ';';
        out += key;
        out += '=';
        out += value;
    };
    // Only the two free-text values need escaping; the engine names, flags and numbers below
    // contain no reserved character.
    field("app", percentEncode(o.app_name));
    field("log", percentEncode(o.log_path));
    field("engine", engineName(o.profiling_engine));
    field("stacks", o.enable_stack_trace ? "1" : "0");
    field("details", o.enable_kernel_details ? "1" : "0");
    field("krate", std::to_string(o.kernel_sample_rate_ms));
    field("srate", std::to_string(o.system_sample_rate_ms));
    field("debug", o.enable_debug_output ? "1" : "0");
    // Only when asked: the text of every other run stays as it was.
    if (o.record_launch_api_events) field("launchapi", "1");
    return out;
}

std::optional<InitOptions> decodeOptions(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(';', start);
        // Splitting comes before decoding, so an escaped ';' inside a value is still "%3B" here
        // and doesn't end the part.
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.empty() || parts.front() != kVersion) return std::nullopt;
    InitOptions options;
    // Fields may come in any order, and a repeated key keeps its last value. "v1" alone yields the
    // defaults, but a trailing ';' leaves an empty part without '=' and fails.
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto value = percentDecode(parts[i].substr(eq + 1));
        if (!value || !applyField(options, parts[i].substr(0, eq), *value)) return std::nullopt;
    }
    return options;
}

std::string checkLogTemplate(std::string_view templ) {
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] != '%') continue;
        if (i + 1 == templ.size()) return "a '%' at the end (write '%%' for a percent sign)";
        const char c = templ[i + 1];
        if (c == 'p' || c == 'h' || c == '%') {
            // Steps over the second character, so in "%%p" the 'p' is plain text and not a process
            // id.
            ++i;
            continue;
        }
        if (c != 'q') return std::string("unknown '%") + c + "' (known: %p, %h, %q{NAME}, %%)";
        if (i + 2 >= templ.size() || templ[i + 2] != '{') return "'%q' must be followed by {NAME}";
        const size_t close = templ.find('}', i + 3);
        if (close == std::string_view::npos) return "'%q{' without its closing '}'";
        if (close == i + 3) return "'%q{}' names no variable";
        for (size_t k = i + 3; k < close; ++k) {
            const char n = templ[k];
            const bool ok = (n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == '_';
            if (!ok) return "'%q{" + std::string(templ.substr(i + 3, close - i - 3)) + "}' is not a variable name";
        }
        i = close;
    }
    return {};
}

// True for an empty value too.
bool isSafeComponentValue(std::string_view value) {
    return value.find('/') == std::string_view::npos && value != "." && value != "..";
}

std::string defaultLogTemplate(std::string_view program) {
    std::string templ = "vexol-";
    // Doubling each '%' keeps the name literal on expansion: program "a%p" gives "vexol-a%%p.%p".
    for (char c : program) templ += c == '%' ? std::string("%%") : std::string(1, c);
    return templ + ".%p";
}

std::string logTemplateFor(std::string_view templ, std::string_view program) {
    // An empty template comes back empty, not as the default one.
    if (templ.empty() || !namesADirectory(templ)) return std::string(templ);
    std::string inDirectory(templ);
    if (!inDirectory.empty() && inDirectory.back() != '/') inDirectory += '/';
    return inDirectory + defaultLogTemplate(program);
}

// Works one path component at a time, cut only at a '/' of the template itself. With host "a/b"
// and pid 42, "logs/%h.%p" becomes "logs/a_b.42".
std::string expandLogTemplate(std::string_view templ, const TemplateContext& context) {
    std::string out;
    std::string component;  // the path component being built
    bool expanded = false;  // it holds an expansion
    // A component that expansions made "." or ".." would leave its directory.
    auto finishComponent = [&] {
        // The test waits for the whole component because pieces can combine: ".%q{X}" with X set
        // to "." forms ".." and becomes "__". Dots written literally in the template, without an
        // expansion, stay.
        if (expanded && (component == "." || component == "..")) component.assign(component.size(), '_');
        out += component;
        component.clear();
        expanded = false;
    };
    auto expand = [&](std::string value) {
        for (char& ch : value)
            if (ch == '/') ch = '_';
        component += value;
        expanded = true;
    };
    for (size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        const char next = i + 1 < templ.size() ? templ[i + 1] : '\0';
        if (c == '/') {
            finishComponent();
            out += '/';
        } else if (c != '%' || next == '\0') {
            component += c;
        } else if (next == 'p') {
            expand(std::to_string(context.pid));
            ++i;
        } else if (next == 'h') {
            expand(context.host);
            ++i;
        } else if (next == '%') {
            component += '%';
            ++i;
        } else if (next == 'q' && i + 2 < templ.size() && templ[i + 2] == '{' &&
                   templ.find('}', i + 3) != std::string_view::npos) {
            const size_t close = templ.find('}', i + 3);
            const std::string name(templ.substr(i + 3, close - i - 3));
            const char* value = context.getenv != nullptr ? context.getenv(name.c_str()) : nullptr;
            expand(value != nullptr ? value : "");
            i = close;
        } else {
            component += c;
        }
    }
    // The last component has no '/' after it to flush it.
    finishComponent();
    return out;
}

TemplateContext currentProcessContext() {
    TemplateContext context;
    context.pid = static_cast<long>(::getpid());
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it. If the call fails, host stays empty and %h expands to nothing.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) context.host = host;
    context.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    return context;
}

}  // namespace vexol::inject
