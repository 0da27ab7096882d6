#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if VEXOL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/logger/file_compressor.h"
#include "core/logger/log_file_io.h"

namespace vexol {
namespace {

// Read and compressed in 1 MiB steps: fewer system calls, and igzip (or
// zlib) works best on large blocks.
constexpr size_t kChunk = size_t{1} << 20;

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
    FileIdentity source, archive;
    (void)identityOf(in, source);
    const int out = createTempBeside(target, temp);
    if (out < 0) {
        (void)closeIfStill(in, source);
        return false;
    }
    (void)identityOf(out, archive);
    // Complete on disk before it takes the archive's name.
    bool ok = compressStream(in, out) && stillRefersTo(out, archive) && ::fdatasync(out) == 0;
    ok = closeIfStill(out, archive) && ok;
    (void)closeIfStill(in, source);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
        ::unlink(path.c_str());
        return true;
    }
    ::unlink(temp.c_str());
    return false;
}

namespace {

// Compressing a large file takes a while: a program that closes our numbers
// meanwhile and opens its own must not have its files read from or written
// into. Each step checks the numbers first.
class OwnDescriptors {
public:
    OwnDescriptors(int in, int out) : in_(in), out_(out) {
        taken_ = identityOf(in, source_) && identityOf(out, archive_);
    }
    bool taken() const { return taken_; }
    bool still() const {
        if (stillRefersTo(in_, source_) && stillRefersTo(out_, archive_)) return true;
        errno = EBADF;
        return false;
    }

private:
    int in_, out_;
    FileIdentity source_, archive_;
    bool taken_ = false;
};

}  // namespace

#if VEXOL_HAVE_ISAL
bool GzipFileCompressor::compressStream(int in, int out) {
    auto input = std::make_unique<uint8_t[]>(kChunk);
    auto output = std::make_unique<uint8_t[]>(kChunk);
    auto levelBuffer = std::make_unique<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream z;
    isal_deflate_init(&z);
    z.gzip_flag = IGZIP_GZIP;  // gzip header and trailer: any gzip reader takes it
    z.level = 1;
    z.level_buf = levelBuffer.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    const OwnDescriptors ours(in, out);
    if (!ours.taken()) return false;
    const auto stillOurs = [&ours] { return ours.still(); };
    for (;;) {
        if (!stillOurs()) return false;
        const ssize_t got = readSome(in, reinterpret_cast<char*>(input.get()), kChunk);
        // A read error is not the end of the file: taking it for one would
        // remove the source with everything after the error.
        if (got < 0) return false;
        z.next_in = input.get();
        z.avail_in = static_cast<uint32_t>(got);
        z.end_of_stream = got == 0 ? 1 : 0;
        do {
            z.next_out = output.get();
            z.avail_out = static_cast<uint32_t>(kChunk);
            if (isal_deflate(&z) != COMP_OK) return false;
            const size_t produced = kChunk - z.avail_out;
            if (produced != 0 && (!stillOurs() || !writeAll(out, reinterpret_cast<const char*>(output.get()),
                                                              produced, nullptr)))
                return false;
        } while (z.avail_in != 0 || z.avail_out == 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
        if (got == 0) return true;
    }
}

#else
// A build without ISA-L: zlib's deflate at its fastest level, with a gzip
// header and trailer (window bits 15 + 16).
bool GzipFileCompressor::compressStream(int in, int out) {
    auto input = std::make_unique<uint8_t[]>(kChunk);
    auto output = std::make_unique<uint8_t[]>(kChunk);
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
    const OwnDescriptors ours(in, out);
    if (!ours.taken()) return false;
    for (;;) {
        if (!ours.still()) return false;
        const ssize_t got = readSome(in, reinterpret_cast<char*>(input.get()), kChunk);
        // A read error is not the end of the file (see above).
        if (got < 0) return false;
        z.next_in = input.get();
        z.avail_in = static_cast<uInt>(got);
        const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = output.get();
            z.avail_out = static_cast<uInt>(kChunk);
            status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) return false;
            const size_t produced = kChunk - z.avail_out;
            if (produced != 0 &&
                (!ours.still() || !writeAll(out, reinterpret_cast<const char*>(output.get()), produced, nullptr)))
                return false;
        } while (z.avail_out == 0);
        if (got == 0) return status == Z_STREAM_END;
    }
}
#endif

}  // namespace vexol
