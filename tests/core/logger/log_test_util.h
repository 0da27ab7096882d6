#pragma once
// Small file helpers shared by the event-log tests.

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexol::test {

namespace fs = std::filesystem;

// A fresh directory under the temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vexol-log-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Decompresses a gzip file with zlib's reader; nullopt if it is not valid gzip.
inline std::optional<std::string> gunzipFile(const std::string& path) {
    if (!fs::is_regular_file(path)) return std::nullopt;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return std::nullopt;
    std::string out;
    char buf[8192];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int err = Z_OK;
    gzerror(gz, &err);
    const bool ok = n == 0 && (err == Z_OK || err == Z_STREAM_END) && gzclose(gz) == Z_OK;
    if (n < 0) gzclose(gz);
    if (!ok) return std::nullopt;
    return out;
}

inline void gzipFile(const std::string& path, const std::string& content) {
    gzFile gz = gzopen(path.c_str(), "wb");
    if (!content.empty()) gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    gzclose(gz);
}

// Directory contents: name -> content, with ".gz" files decompressed (an
// invalid one reads as "<bad gzip>") and subdirectories as "<dir>". A file
// set's lock file (empty, tested on its own) is left out.
inline std::map<std::string, std::string> snapshotDir(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".lock")) continue;
        if (entry.is_directory())
            files[name] = "<dir>";
        else if (name.ends_with(".gz"))
            files[name] = gunzipFile(entry.path().string()).value_or("<bad gzip>");
        else
            files[name] = readFile(entry.path().string());
    }
    return files;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vexol::test
