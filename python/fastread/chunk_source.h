// The text of a channel file in blocks of whole lines, from a plain file or
// a gzip file (one or more members, as the logger's rotation writes them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexol::fastread {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Sets `block` to the next whole lines (the last one may lack its newline
  // only at the end of the file), held in `storage` or in the source's own
  // memory until the source is destroyed.  Returns false at the end of the
  // file or on an error (then error() is set).
  virtual bool next(std::string_view& block, std::string& storage) = 0;
  // Called once a block's lines are parsed: a mapped file drops its pages,
  // so that the process's memory does not grow with the file.
  virtual void done_with(std::string_view) {}
  const std::string& error() const { return error_; }

  // A plain or gzip source by the file's name (".gz" at the end).
  static std::unique_ptr<ChunkSource> open(const std::string& path, size_t block_bytes, size_t max_line_bytes);

 protected:
  std::string error_;
};

}  // namespace vexol::fastread
