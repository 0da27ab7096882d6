#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/logger/file_compressor.h"
#include "core/logger/log_file_io.h"

namespace vexol {
namespace {

constexpr size_t kChunk = 65536;

// Reads up to size bytes; 0 at end of file, -1 on error.
ssize_t readSome(int fd, char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

int createTempBeside(const std::string& target, std::string& tempPath) {
    const std::filesystem::path t(target);
    std::string name = ".";
    name += t.filename().string();
    name += kTempMarker;
    name += "XXXXXX";
    std::string pattern = (t.parent_path() / name).string();
    // mkostemp creates with O_EXCL: an existing name, link or not, fails.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    int moved = fd;
    if (fd <= STDERR_FILENO) {
        moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (moved < 0) {
            ::unlink(pattern.c_str());
            return -1;
        }
    }
    ::fchmod(moved, 0644);
    tempPath = std::move(pattern);
    return moved;
}

bool IFileCompressor::compress(const std::string& path) {
    if (path.empty()) return false;
    const int in = openLogFile(path, O_RDONLY);
    if (in < 0) return false;
    const std::string target = path + ".gz";
    std::string temp;
    const int out = createTempBeside(target, temp);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // Complete on disk before it takes the archive's name.
    bool ok = compressStream(in, out) && ::fdatasync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
        ::unlink(path.c_str());
        return true;
    }
    ::unlink(temp.c_str());
    return false;
}

bool GzipFileCompressor::compressStream(int in, int out) {
    // gzdopen takes over the descriptor it is given; ours stays ours.
    const int dupOut = ::fcntl(out, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (dupOut < 0) return false;
    gzFile gz = gzdopen(dupOut, "wb");
    if (gz == nullptr) {
        ::close(dupOut);
        return false;
    }
    auto chunk = std::make_unique<char[]>(kChunk);
    bool copied = true;
    for (;;) {
        const ssize_t got = readSome(in, chunk.get(), kChunk);
        if (got == 0) break;
        // A read error is not the end of the file: taking it for one would
        // remove the source with everything after the error.
        if (got < 0 || gzwrite(gz, chunk.get(), static_cast<unsigned>(got)) != got) {
            copied = false;
            break;
        }
    }
    // gzclose writes the last block and the trailer; if that fails the
    // archive is incomplete.
    if (gzclose(gz) != Z_OK) copied = false;
    return copied;
}

}  // namespace vexol
