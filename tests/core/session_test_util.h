#pragma once
// Helpers for the session, scope, monitor and collector tests: a scratch
// directory, the lines of a channel file and typed access to their members.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_check.h"

namespace vexol::test {

// A fresh directory under the system's temp directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexol_session_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The decoded string member key of a JSON line ("" when absent).
inline std::string str(std::string_view line, std::string_view key) {
    auto raw = jsonRawValue(line, key);
    if (!raw) return {};
    auto text = jsonUnquote(*raw);
    return text ? *text : *raw;
}

// The numeric member key of a JSON line, written as a number or as a
// num-string (0 when absent).
inline int64_t num(std::string_view line, std::string_view key) {
    auto raw = jsonRawValue(line, key);
    if (!raw) return 0;
    auto text = jsonUnquote(*raw);
    return std::strtoll(text ? text->c_str() : raw->c_str(), nullptr, 10);
}

inline bool has(std::string_view line, std::string_view key) { return jsonRawValue(line, key).has_value(); }

inline std::vector<std::string> ofType(const std::vector<std::string>& lines, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (str(l, "type") == type) out.push_back(l);
    return out;
}

// lines without the records of one type (a session's options, say, where a
// test follows the records around them).
inline std::vector<std::string> withoutType(const std::vector<std::string>& lines, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (str(l, "type") != type) out.push_back(l);
    return out;
}

// The three channel files of a base path (with ".log" already stripped).
struct ChannelFiles {
    std::string device, scope, system;
    explicit ChannelFiles(const std::string& prefix)
        : device(prefix + ".device.log"), scope(prefix + ".scope.log"), system(prefix + ".system.log") {}
};

}  // namespace vexol::test
