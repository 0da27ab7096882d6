#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/logger/file_compressor.h"

namespace vexol {

bool GzipFileCompressor::compress(const std::string& path) {
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;

    const std::string target = path + ".gz";
    gzFile gz = gzopen(target.c_str(), "wb");
    if (gz == nullptr) return false;

    constexpr std::streamsize kChunk = 65536;
    auto chunk = std::make_unique<char[]>(kChunk);
    bool copied = true;
    while (in) {  // end of file leaves the loop through failbit
        in.read(chunk.get(), kChunk);
        const std::streamsize got = in.gcount();
        if (got > 0 && gzwrite(gz, chunk.get(), static_cast<unsigned>(got)) != got) {
            copied = false;
            break;
        }
    }
    // A read error is not the end of the file: removing the source then would
    // lose everything after the error.
    if (in.bad()) copied = false;
    // gzclose writes the last compressed block and the trailer; if that fails
    // the archive is incomplete and the source must stay.
    if (gzclose(gz) != Z_OK) copied = false;

    std::error_code ignored;
    if (!copied) {
        std::filesystem::remove(target, ignored);
        return false;
    }
    in.close();
    std::filesystem::remove(path, ignored);
    return true;
}

}  // namespace vexol
