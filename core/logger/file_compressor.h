#pragma once
// Compression of a rotated log file in place: path -> path + ".gz".

#include <string>

namespace vexol {

class IFileCompressor {
public:
    virtual ~IFileCompressor() = default;
    // True when path + ".gz" holds the whole file and path has been removed;
    // on false the original file is left as it was.
    virtual bool compress(const std::string& path) = 0;
};

// gzip format at zlib's default level, copied in 64 KiB chunks. Stateless, so
// one instance may be shared.
class GzipFileCompressor final : public IFileCompressor {
public:
    bool compress(const std::string& path) override;
};

}  // namespace vexol
