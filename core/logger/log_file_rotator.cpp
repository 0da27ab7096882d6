/*
 * Renames one channel's numbered log files up by one, puts the active file at number 1 and hands
 * it to the compressor. No list of files is kept in memory: paths are rebuilt from the base path
 * and channel name, and the numbers in use are read back from the directory when they matter.
 * rotate() does its renames between the compressor's beginShift and endShift, and asks for a new
 * compression only after that. leftBehind() works the other way, from directory entries back to
 * numbers and paths.
 */
#include "core/logger/log_file_rotator.h"

#include <algorithm>
#include <optional>
#include <vector>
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

// A rename replaces an existing target, so the caller must have emptied the target's slot first.
void renameQuietly(const std::string& from, const std::string& to) {
    std::error_code ignored;
    fs::rename(from, to, ignored);
}

// The number in stem + "<i>.log" (or, with gz, stem + "<i>.log.gz").
std::optional<uint64_t> numberAfter(std::string_view file, std::string_view stem, bool gz) {
    if (!file.starts_with(stem)) return std::nullopt;
    file.remove_prefix(stem.size());
    if (gz && file.ends_with(".gz")) file.remove_suffix(3);
    // The active file drops out here: with stem "run.device.", "run.device.log" leaves just "log",
    // which has no dot before it.
    if (!file.ends_with(".log")) return std::nullopt;
    file.remove_suffix(4);
    uint64_t index = 0;
    const auto [end, err] = std::from_chars(file.data(), file.data() + file.size(), index);
    // The digits must fill the whole remainder: "12" gives 12, while "1x", an empty remainder or a
    // number too large for 64 bits gives nullopt.
    if (err != std::errc() || end != file.data() + file.size() || file.empty()) return std::nullopt;
    return index;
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
    // Only ".log" is stripped: "logs/run.log" becomes "logs/run", but "run.txt" stays as it is.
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
        // Archives count too, since they have to move with the plain files.
        if (const auto index = numberAfter(it->path().filename().string(), stem, true))
            highest = std::max(highest, *index);
    }
    // With keep 5000 and 7 as the highest number found, this gives 8, so the first move is 7 to 8.
    // With no rotated files it gives 1 and the shift loop does not run.
    return std::min(keep, highest + 1);
}

std::optional<uint64_t> LogFileRotator::indexOf(const std::string& path) const {
    // The stem includes the directory, so a path matches only when spelled the way rotatedPath()
    // spells it.
    return numberAfter(path, basePrefix() + "." + channelName + ".", false);
}

void LogFileRotator::rotate() const {
    const uint64_t keep = maxFiles == 0 ? 1 : maxFiles;
    {
        // A compression in flight learns the new numbers before it can
        // finish under an old one.
        struct Shift {
            // Ends the shift in its destructor, so the early return for a missing active file
            // cannot leave the compressor waiting in a begun shift.
            IFileCompressor* c;
            const LogFileRotator& r;
            uint64_t keep;
            explicit Shift(IFileCompressor* compressor, const LogFileRotator& rotator, uint64_t k)
                : c(compressor), r(rotator), keep(k) {
                if (c != nullptr) c->beginShift();
            }
            ~Shift() {
                if (c == nullptr) return;
                // Maps an old path to its new one: with keep 5, number 3 becomes 4, and number 5
                // becomes nullopt because its file is removed. Paths outside this channel's
                // numbering come back unchanged.
                c->endShift([this](const std::string& path) -> std::optional<std::string> {
                    const std::optional<uint64_t> i = r.indexOf(path);
                    if (!i) return path;
                    if (*i + 1 > keep || r.maxFiles <= 1) return std::nullopt;
                    return r.rotatedPath(*i + 1);
                });
            }
        } shift(compressor, *this, keep);

        // The oldest slot makes room for the shift below.
        const std::string oldest = rotatedPath(keep);
        removeQuietly(oldest);
        removeQuietly(oldest + ".gz");

        if (maxFiles > 1) {
            // Plain and compressed files of one number move together: a
            // plain one beside a .gz is a file whose compression did not
            // finish, complete and never to be overwritten.
            const uint64_t start = shiftStart_(keep);
            std::string to = rotatedPath(start);
            // Counts down so that each target is vacated before it is filled: with start 3, 2
            // moves to 3, then 1 to 2. Counting up would overwrite 2 with 1.
            for (uint64_t i = start; i >= 2; --i) {
                std::string from = rotatedPath(i - 1);
                const std::string fromGz = from + ".gz";
                if (fileExists(fromGz)) renameQuietly(fromGz, to + ".gz");
                if (fileExists(from)) renameQuietly(from, to);
                to = std::move(from);
            }
        }

        const std::string active = activePath();
        if (!fileExists(active)) return;
        renameQuietly(active, rotatedPath(1));
    }
    const std::string newest = rotatedPath(1);
    // Runs after the shift has ended, when number 1 is the file's settled name. The existence
    // check covers a rename that failed silently.
    if (compressRotated && compressor != nullptr && fileExists(newest)) compressor->compress(newest);
}

std::vector<std::string> LogFileRotator::leftBehind() const {
    const fs::path prefix(basePrefix());
    const std::string stem = prefix.filename().string() + "." + channelName + ".";
    const std::string tempStem = "." + stem;
    const fs::path dir = prefix.parent_path().empty() ? fs::path(".") : prefix.parent_path();
    std::vector<std::pair<uint64_t, std::string>> plain;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.compare(0, tempStem.size(), tempStem) == 0 && file.find(kTempMarker) != std::string::npos) {
            // A compression a killed process never finished.
            removeQuietly(it->path().string());
            continue;
        }
        // Finished archives yield no number here, so only plain files are returned.
        if (const auto index = numberAfter(file, stem, false))
            plain.emplace_back(*index, rotatedPath(*index));
    }
    // Sorts by number, so 2 comes before 10, which sorting the names as text would reverse.
    std::sort(plain.begin(), plain.end());
    std::vector<std::string> paths;
    for (auto& [i, path] : plain) paths.push_back(std::move(path));
    return paths;
}

}  // namespace vexol
