/*
 * Turns one channel file into an Arrow C stream. Worker threads take numbered blocks from the
 * source in turn and parse them in parallel, while next() hands the finished ones on in number
 * order. The map of blocks, the counters and the refusal reason are shared under mu_, and cv_
 * wakes either side when they change. The first next() call opens the file and starts the workers.
 * A refusal ends the stream with an error, even after some batches have gone out.
 */
#include "file_scan.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "batch_builder.h"

namespace vexol::fastread {

FileScan::FileScan(std::string path, std::vector<ColumnSpec> columns, ScanLimits limits)
    : path_(std::move(path)), columns_(std::move(columns)), limits_(limits) {}

FileScan::~FileScan() { stop(); }

void FileScan::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the map is emptied: with the workers gone, the batches that no consumer took can
  // be released without the lock.
  for (auto& t : workers_) t.join();
  workers_.clear();
  for (auto& [seq, b] : blocks_) {
    if (b.batch.release) b.batch.release(&b.batch);
  }
  blocks_.clear();
}

void FileScan::start() {
  started_ = true;
  source_ = ChunkSource::open(path_, limits_.block_bytes, limits_.max_line_bytes);
  if (!source_) {
    refused_ = "cannot open the file";
    return;
  }
  int n = limits_.threads > 0 ? limits_.threads : 1;
  try {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::exception& e) {  // no thread to be had: the engine reads the file
    std::lock_guard<std::mutex> lock(mu_);
    refused_ = std::string("cannot start a reading thread: ") + e.what();
  }
}

void FileScan::work() {
  // Nothing may escape a thread; a failure refuses the file instead.
  try {
    parse_blocks();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (refused_.empty()) refused_ = std::string("the reader failed: ") + e.what();
    }
    cv_.notify_all();
  }
}

void FileScan::parse_blocks() {
  LineParser parser(columns_);
  BatchBuilder builder(columns_);
  std::string storage;
  std::string_view text;
  // Two threads give 4: a worker that finds four blocks handed out and none consumed waits for
  // next() to take one.
  const int64_t ahead = (limits_.threads > 0 ? limits_.threads : 1) + 2;
  while (true) {
    int64_t seq;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Never more than a few blocks ahead of the consumer.
      cv_.wait(lock, [&] {
        return stopping_ || source_done_ || !refused_.empty() || handed_out_ < consumed_ + ahead;
      });
      if (stopping_ || source_done_ || !refused_.empty()) return;
    }
    {
      // Blocks are read one at a time, in order; parsing runs in parallel.
      std::lock_guard<std::mutex> read_lock(source_mu_);
      // Read without mu_, so that the consumer can take finished blocks meanwhile; the number is
      // given before source_mu_ is let go, so numbers follow file order.
      bool got = source_->next(text, storage);
      std::lock_guard<std::mutex> lock(mu_);
      if (!got) {
        source_done_ = true;
        if (!source_->error().empty() && refused_.empty()) refused_ = source_->error();
        cv_.notify_all();
        return;
      }
      seq = handed_out_++;
      blocks_[seq];
    }
    Block result;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      LineKind kind = parser.parse(p, static_cast<size_t>(end - p));
      const char* line_end = parser.next();
      if (kind == LineKind::kRefused) {
        result.refused = parser.reason();
        break;
      }
      if (static_cast<size_t>(line_end - p) > limits_.max_line_bytes) {
        result.refused = "a line longer than the reader's limit";
        break;
      }
      if (kind == LineKind::kRow) {
        // Text fields may point into the parser's scratch buffer, which the next parse() reuses,
        // so the row is appended at once.
        builder.append(parser.fields());
      } else if (kind == LineKind::kDeferred) {
        result.deferred.append(p, static_cast<size_t>(line_end - p));
        if (result.deferred.back() != '\n') result.deferred.push_back('\n');
      }
      p = line_end;
    }
    source_->done_with(text);
    if (result.refused.empty() && builder.rows() > 0) builder.finish(&result.batch);
    if (!result.refused.empty() && builder.rows() > 0) {
      // The builder serves the worker's next block too, so the rows gathered before the refusal
      // are taken out of it and released.
      ArrowArray dropped;
      builder.finish(&dropped);
      dropped.release(&dropped);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      Block& slot = blocks_[seq];
      slot = std::move(result);
      slot.done = true;
    }
    cv_.notify_all();
  }
}

int FileScan::schema(ArrowSchema* out) {
  export_schema(columns_, out);
  return 0;
}

int FileScan::next(ArrowArray* out) {
  out->release = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) {
    // start() runs unlocked, since it and the new workers take mu_ themselves.
    lock.unlock();
    start();
    lock.lock();
  }
  while (true) {
    if (!refused_.empty()) {
      error_ = "vexol fast reader: " + path_ + ": " + refused_;
      return EIO;
    }
    // Blocks finish in any order, but only number consumed_ is taken: if 5 is done before 4, it
    // stays in the map until 4 has gone out.
    auto it = blocks_.find(consumed_);
    if (it == blocks_.end()) {
      if (source_done_ && consumed_ >= handed_out_) return 0;  // the end
      cv_.wait(lock);
      continue;
    }
    if (!it->second.done) {
      cv_.wait(lock);
      continue;
    }
    Block b = std::move(it->second);
    blocks_.erase(it);
    ++consumed_;
    cv_.notify_all();
    if (!b.refused.empty()) {
      // Set only when the block's turn comes, so the rows of earlier blocks have already gone out;
      // the next pass returns the error.
      refused_ = b.refused;
      continue;
    }
    deferred_ += b.deferred;
    if (deferred_.size() > limits_.max_deferred_bytes) {
      refused_ = "too many records with nested values";
      if (b.batch.release) b.batch.release(&b.batch);
      continue;
    }
    if (b.batch.release == nullptr) continue;  // a block of deferred or empty lines only
    // The plain struct copy below hands the batch's buffers to the consumer, whose duty it is to
    // call release; b must not.
    rows_ += b.batch.length;
    *out = b.batch;
    return 0;
  }
}

std::string FileScan::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

std::string FileScan::deferred() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deferred_;
}

// --- the C stream ----------------------------------------------------------------

namespace {

struct StreamData {
  // Keeps the scan alive until the consumer releases the stream; if this is the last reference,
  // that release joins the workers.
  std::shared_ptr<FileScan> scan;
};

FileScan* scan_of(ArrowArrayStream* s) { return static_cast<StreamData*>(s->private_data)->scan.get(); }

// The engine calls these through C: no exception may pass.
int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    return scan_of(s)->schema(out);
  } catch (const std::exception&) {
    return ENOMEM;
  }
}
int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  try {
    return scan_of(s)->next(out);
  } catch (const std::exception&) {
    out->release = nullptr;
    return ENOMEM;
  }
}
const char* stream_error(ArrowArrayStream* s) { return scan_of(s)->last_error(); }
void stream_release(ArrowArrayStream* s) {
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void FileScan::export_stream(const std::shared_ptr<FileScan>& scan, ArrowArrayStream* out) {
  *out = ArrowArrayStream{stream_schema, stream_next, stream_error, stream_release, new StreamData{scan}};
}

}  // namespace vexol::fastread
