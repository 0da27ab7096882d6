#pragma once
// Compression of a rotated log file in place: path -> path + ".gz".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vexol {

class IFileCompressor {
public:
    virtual ~IFileCompressor() = default;

    // The gzip form of everything readable from descriptor in, written to
    // descriptor out. False on any read, write or compression error.
    virtual bool compressStream(int in, int out) = 0;

    // True when path + ".gz" holds the whole file and path has been removed;
    // on false the original file is left as it was. The archive is written
    // to a temporary file created exclusively beside it and renamed into
    // place once complete, so a process killed meanwhile never leaves an
    // incomplete .gz, and a symbolic link at either name is never followed.
    virtual bool compress(const std::string& path);

    // The rotator renumbers rotated files between these two calls; a
    // compressor still working on one of them (see BackgroundCompressor)
    // learns its new name from newName (nullopt: the file was dropped).
    using Renamer = std::function<std::optional<std::string>(const std::string&)>;
    virtual void beginShift() {}
    virtual void endShift(const Renamer& newName) { (void)newName; }
};

// gzip through ISA-L's igzip at its fastest level (many times zlib's speed on
// log lines, for a somewhat larger file; bench/gzip_codec_bench.cpp), read in
// 1 MiB chunks. The output is one ordinary gzip stream. Stateless, so one
// instance may be shared.
class GzipFileCompressor final : public IFileCompressor {
public:
    bool compressStream(int in, int out) override;
};

// Creates a new file beside target (same directory, a hidden name that no
// reader takes for a log file), exclusively: never an existing file, never
// through a link. Returns its descriptor and sets tempPath, or -1.
int createTempBeside(const std::string& target, std::string& tempPath);

// Hidden temporary names start with "." + the target's file name + this.
inline constexpr const char* kTempMarker = ".tmp-";

}  // namespace vexol
