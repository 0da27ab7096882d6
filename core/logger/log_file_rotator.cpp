#include "core/logger/log_file_rotator.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace vexol {
namespace fs = std::filesystem;

namespace {

// A path whose status cannot be determined counts as absent.
bool fileExists(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void renameQuietly(const std::string& from, const std::string& to) {
    std::error_code ignored;
    fs::rename(from, to, ignored);
}

// Up to this many indices are simply probed one by one.
constexpr uint64_t kProbeLimit = 1024;

}  // namespace

LogFileRotator::LogFileRotator(LogRotationOptions options, IFileCompressor* compressor_)
    : basePath(std::move(options.basePath)),
      channelName(std::move(options.channelName)),
      maxFiles(options.maxFiles),
      compressRotated(options.compressRotated),
      compressor(compressor_) {}

std::string LogFileRotator::basePrefix() const {
    fs::path path(basePath);
    if (path.extension() == ".log") path.replace_extension();
    return path.string();
}

std::string LogFileRotator::activePath() const {
    return basePrefix() + "." + channelName + ".log";
}

std::string LogFileRotator::rotatedPath(uint64_t index) const {
    return basePrefix() + "." + channelName + "." + std::to_string(index) + ".log";
}

uint64_t LogFileRotator::shiftStart_(uint64_t keep) const {
    if (keep <= kProbeLimit) return keep;
    const fs::path prefix(basePrefix());
    const std::string stem = prefix.filename().string() + "." + channelName + ".";
    const fs::path dir = prefix.parent_path().empty() ? fs::path(".") : prefix.parent_path();

    uint64_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.compare(0, stem.size(), stem) != 0) continue;
        std::string_view rest(file);
        rest.remove_prefix(stem.size());
        if (rest.ends_with(".gz")) rest.remove_suffix(3);
        if (!rest.ends_with(".log")) continue;
        rest.remove_suffix(4);
        uint64_t index = 0;
        const auto [end_ptr, err] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
        if (err == std::errc() && end_ptr == rest.data() + rest.size() && !rest.empty())
            highest = std::max(highest, index);
    }
    return std::min(keep, highest + 1);
}

void LogFileRotator::rotate() const {
    const uint64_t keep = maxFiles == 0 ? 1 : maxFiles;

    // The oldest slot makes room for the shift below.
    const std::string oldest = rotatedPath(keep);
    removeQuietly(oldest);
    removeQuietly(oldest + ".gz");

    if (maxFiles > 1) {
        // A compressed file wins over a plain one of the same index: the plain
        // one stays behind and is overwritten by the next lower index.
        const uint64_t start = shiftStart_(keep);
        std::string to = rotatedPath(start);
        for (uint64_t i = start; i >= 2; --i) {
            std::string from = rotatedPath(i - 1);
            const std::string fromGz = from + ".gz";
            if (fileExists(fromGz))
                renameQuietly(fromGz, to + ".gz");
            else if (fileExists(from))
                renameQuietly(from, to);
            to = std::move(from);
        }
    }

    const std::string active = activePath();
    if (!fileExists(active)) return;
    const std::string newest = rotatedPath(1);
    renameQuietly(active, newest);
    if (compressRotated && compressor != nullptr && fileExists(newest))
        compressor->compress(newest);
}

}  // namespace vexol
