#include "inject/log_location.h"

#include <limits.h>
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
    return {};
}

}  // namespace vexol::inject
