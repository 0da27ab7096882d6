#include "inject/log_location.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vexol::inject {
namespace fs = std::filesystem;

namespace {

// The longest process id Linux hands out (PID_MAX_LIMIT is 2^22).
constexpr long kLongestPid = 4194304;

// The longest name the log gives a file beside its base: the file set
// diverted to "-<pid>-<n>" when another process holds it, the system
// channel, rotated file 100, compressed, as a hidden temporary archive.
std::string longestFileName(const std::string& prefixName) {
    return "." + prefixName + "-" + std::to_string(kLongestPid) + "-100" + ".system.100.log.gz" + ".tmp-XXXXXX";
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// What is at a channel's file name when it is not a file (nor a link, which
// the log refuses on its own), else empty.
std::string notAFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    return S_ISDIR(st.st_mode) ? "a directory" : S_ISFIFO(st.st_mode) ? "a named pipe" : "not a regular file";
}

}  // namespace

std::string checkLogLocation(const std::string& templ, const TemplateContext& context) {
    TemplateContext longest = context;
    longest.pid = kLongestPid;
    fs::path prefix(expandLogTemplate(templ, longest));
    if (prefix.extension() == ".log") prefix.replace_extension();
    const fs::path dir = prefix.parent_path().empty() ? fs::path(".") : prefix.parent_path();

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "cannot create the log directory " + dir.string() + ": " + ec.message();
    if (!fs::is_directory(dir, ec)) return dir.string() + " is not a directory";
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write log files in " + dir.string() + ": " + reason(errno);

    const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const std::string name = longestFileName(prefix.filename().string());
    if (nameMax > 0 && name.size() > static_cast<size_t>(nameMax))
        return "the log's file names (up to " + std::to_string(name.size()) + " bytes, as in " + name +
               ") are longer than the " + std::to_string(nameMax) + " bytes the file system allows";
    const std::string full = (dir / name).string();
    if (full.size() >= PATH_MAX)
        return "the log's paths (up to " + std::to_string(full.size()) + " bytes) are longer than the " +
               std::to_string(PATH_MAX - 1) + " bytes the system allows";

    // The names a process's own pid shapes cannot be known before it runs.
    TemplateContext another = longest;
    another.pid = kLongestPid - 1;
    if (expandLogTemplate(templ, another) != expandLogTemplate(templ, longest)) return {};
    for (const char* channel : {"device", "scope", "system"}) {
        const std::string file = prefix.string() + "." + channel + ".log";
        if (const std::string what = notAFile(file); !what.empty())
            return file + " is " + what + ", not a file the log can be written to";
    }
    return {};
}

}  // namespace vexol::inject
