// One channel file read as a stream of Arrow record batches: blocks of
// whole lines parsed on worker threads, handed on in file order, at most a
// few blocks ahead of the consumer (memory stays flat in the file's size).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arrow_c_abi.h"
#include "chunk_source.h"
#include "line_parser.h"

namespace vexol::fastread {

struct ScanLimits {
  size_t block_bytes = 4 << 20;
  size_t max_line_bytes = 1 << 20;  // longer lines are left to the engine
  size_t max_deferred_bytes = 4 << 20;
  int threads = 2;
};

class FileScan {
 public:
  FileScan(std::string path, std::vector<ColumnSpec> columns, ScanLimits limits);
  ~FileScan();
  FileScan(const FileScan&) = delete;
  FileScan& operator=(const FileScan&) = delete;

  // Arrow stream calls (the stream's private data is a shared_ptr to this).
  int schema(ArrowSchema* out);
  int next(ArrowArray* out);  // out->release == nullptr at the end
  const char* last_error() const { return error_.c_str(); }

  bool started() const { return started_; }
  // Why the file was refused ("" when it was not): the caller reads it with the engine instead.
  std::string refused() const;
  // The lines held back for the engine (nested values), each with its newline.
  std::string deferred() const;
  int64_t rows() const { return rows_; }

  static void export_stream(const std::shared_ptr<FileScan>& scan, ArrowArrayStream* out);

 private:
  struct Block {
    bool done = false;
    ArrowArray batch{};
    std::string deferred;
    std::string refused;
  };
  void work();
  void parse_blocks();
  void start();
  void stop();

  std::string path_;
  std::vector<ColumnSpec> columns_;
  ScanLimits limits_;
  std::unique_ptr<ChunkSource> source_;

  std::mutex source_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::map<int64_t, Block> blocks_;  // parsed or being parsed, by sequence number
  int64_t handed_out_ = 0;           // blocks given to workers
  int64_t consumed_ = 0;             // blocks returned to the stream
  bool source_done_ = false;
  bool stopping_ = false;
  bool started_ = false;
  int64_t rows_ = 0;
  std::string deferred_;
  std::string refused_;
  std::string error_;
};

}  // namespace vexol::fastread
