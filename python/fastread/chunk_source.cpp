/*
 * Opens a file and delivers its text in blocks that end after a newline, except that the last may
 * lack one. Names ending in .gz are inflated, regular files are mapped and handed out as views,
 * and anything else is read through the descriptor. The reading and inflating sources share one
 * splitting loop and differ only in how they fill a buffer. A source returns false both at the end
 * and on failure; error_ is set only in the second case.
 */
#include "chunk_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <isa-l/igzip_lib.h>

namespace vexol::fastread {
namespace {

// Splits a byte stream into blocks that end after a newline: what follows
// the last newline is carried into the next block.
class LineBlocks : public ChunkSource {
 public:
  // Takes over the descriptor and closes it in the destructor.
  LineBlocks(int fd, size_t block_bytes, size_t max_line_bytes)
      : fd_(fd), block_bytes_(block_bytes), max_line_bytes_(max_line_bytes) {}
  ~LineBlocks() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The view points into the caller's block, so it holds only until that string is changed or
  // passed in again.
  bool next(std::string_view& view, std::string& block) override {
    if (!read_block(block)) return false;
    view = block;
    return true;
  }

  bool read_block(std::string& block) {
    if (!error_.empty()) return false;
    // The swap takes the carried tail without copying. carry_ then holds the caller's old text and
    // must be cleared, or that text could turn up in a later block.
    block.swap(carry_);
    carry_.clear();
    while (true) {
      size_t before = block.size();
      // Tops the block up to block_bytes_: with a size of 100 and 30 bytes carried, 70 are read.
      // If those 100 bytes hold no newline, another 100 are added.
      size_t want = block_bytes_ > before ? block_bytes_ - before : block_bytes_;
      block.resize(before + want);
      ssize_t got = fill(block.data() + before, want);
      if (got < 0) {
        block.clear();
        return false;
      }
      block.resize(before + static_cast<size_t>(got));
      // Only 0 means the end; a short fill just leads to another round. The carried tail comes out
      // here as the final block, and the call after that returns false.
      if (got == 0) return !block.empty();  // the end: the last line may lack its newline
      size_t nl = block.rfind('\n');
      if (nl != std::string::npos) {
        carry_.assign(block, nl + 1, std::string::npos);
        block.resize(nl + 1);
        return true;
      }
      if (block.size() > max_line_bytes_) {
        error_ = "a line longer than the reader's limit";
        block.clear();
        return false;
      }
    }
  }

 protected:
  // Reads up to `n` bytes of the file's text; 0 at its end, -1 on an error.
  virtual ssize_t fill(char* out, size_t n) {
    // read may return fewer bytes than asked, for instance from a pipe, so the loop goes on until
    // the buffer is full or the file ends.
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd_, out + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_ = std::string("read failed: ") + std::strerror(errno);
        return -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
  }

  int fd_;
  size_t block_bytes_;
  size_t max_line_bytes_;
  std::string carry_;
};

// Feeds inflated text to the splitting loop of LineBlocks and treats a file of several gzip
// members as one stream. The inflate state and the unread input persist between calls, so a call
// may stop anywhere inside a member.
class GzipBlocks : public LineBlocks {
 public:
  GzipBlocks(int fd, size_t block_bytes, size_t max_line_bytes) : LineBlocks(fd, block_bytes, max_line_bytes) {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
    in_.resize(1 << 20);
  }

 protected:
  ssize_t fill(char* out, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (state_.avail_in == 0 && !eof_) {
        // The qualified call reads compressed bytes with the base version; an unqualified one
        // would recurse into this method.
        ssize_t got = LineBlocks::fill(in_.data(), in_.size());
        if (got < 0) return -1;
        if (got == 0) {
          eof_ = true;
        } else {
          state_.next_in = reinterpret_cast<uint8_t*>(in_.data());
          state_.avail_in = static_cast<uint32_t>(got);
        }
      }
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        // The end of one member: another may follow.
        if (state_.avail_in == 0 && eof_) break;
        // The unread input already belongs to the next member, so its position and length are
        // carried across the reset.
        uint8_t* next = state_.next_in;
        uint32_t avail = state_.avail_in;
        isal_inflate_reset(&state_);
        state_.crc_flag = ISAL_GZIP;
        state_.next_in = next;
        state_.avail_in = avail;
        in_member_ = false;
        continue;
      }
      if (state_.avail_in == 0 && eof_) {
        // A file with no bytes at all also ends here as an error, because no member was ever
        // started.
        if (in_member_ || !any_member_) {
          error_ = "the compressed file ends inside a member";
          return -1;
        }
        break;
      }
      in_member_ = any_member_ = true;
      // Set on each round, as `out` is a different buffer on each call and done has moved on.
      state_.next_out = reinterpret_cast<uint8_t*>(out + done);
      state_.avail_out = static_cast<uint32_t>(n - done);
      int rc = isal_inflate(&state_);
      if (rc != ISAL_DECOMP_OK) {
        error_ = "the compressed file is damaged";
        return -1;
      }
      // With n at 100 and 40 bytes done, 60 are offered; if 10 stay unused, done becomes 90.
      done = n - state_.avail_out;
    }
    return static_cast<ssize_t>(done);
  }

 private:
  inflate_state state_{};
  std::string in_;
  bool eof_ = false;
  bool in_member_ = false;
  bool any_member_ = false;
};

// A plain file is mapped: its blocks are views of the page cache (no copy).
class MappedBlocks : public ChunkSource {
 public:
  // Takes over the mapping, not a descriptor. For an empty file data is null and size is 0, and
  // the destructor then unmaps nothing.
  MappedBlocks(const char* data, size_t size, size_t block_bytes, size_t max_line_bytes)
      : data_(data), size_(size), block_bytes_(block_bytes), max_line_bytes_(max_line_bytes) {}
  ~MappedBlocks() override {
    if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
  }

  // Views point into the mapping and live as long as this object; the string argument is unused.
  // With a block size of 10, newlines at offsets 6 and 14 and 20 bytes in all, the blocks are 0 to
  // 7, 7 to 15 and 15 to 20.
  bool next(std::string_view& view, std::string&) override {
    if (pos_ >= size_ || !error_.empty()) return false;
    size_t want = std::min(block_bytes_, size_ - pos_);
    size_t stop = pos_ + want;
    if (stop < size_) {
      // Up to the last newline of the block, or on to the first one after it.
      const char* nl = static_cast<const char*>(::memrchr(data_ + pos_, '\n', want));
      if (nl == nullptr) {
        size_t limit = std::min(size_, stop + max_line_bytes_ + 1);
        nl = static_cast<const char*>(std::memchr(data_ + stop, '\n', limit - stop));
        // No newline up to the end of the file just means an unterminated last line, which is
        // delivered whole. It is an error only if the search window stopped earlier.
        if (nl == nullptr && limit < size_) {
          error_ = "a line longer than the reader's limit";
          return false;
        }
      }
      stop = nl ? static_cast<size_t>(nl - data_) + 1 : size_;
    }
    view = std::string_view(data_ + pos_, stop - pos_);
    pos_ = stop;
    return true;
  }

  // Rounds inwards to whole pages, since the edge pages may hold text of neighbouring blocks. With
  // 4096-byte pages, a block at addresses 5000 to 13000 drops only 8192 to 12288. Dropped pages
  // are read from the file again if touched.
  void done_with(std::string_view block) override {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t lo = (reinterpret_cast<uintptr_t>(block.data()) + page - 1) & ~(page - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(block.data() + block.size())) & ~(page - 1);
    // A block inside one page gives hi at or below lo, and the unsigned difference could wrap.
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }

 private:
  const char* data_;
  size_t size_;
  size_t block_bytes_;
  size_t max_line_bytes_;
  size_t pos_ = 0;
};

}  // namespace

// Null means that the file could not be opened; later failures show up through next.
std::unique_ptr<ChunkSource> ChunkSource::open(const std::string& path, size_t block_bytes, size_t max_line_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  if (gz) return std::make_unique<GzipBlocks>(fd, block_bytes, max_line_bytes);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::make_unique<LineBlocks>(fd, block_bytes, max_line_bytes);
  size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The descriptor is still open here, so reading can take over when mapping fails.
    if (data == MAP_FAILED) return std::make_unique<LineBlocks>(fd, block_bytes, max_line_bytes);
    ::madvise(data, size, MADV_SEQUENTIAL);
  }
  ::close(fd);
  // A mapping outlives its descriptor. The size is fixed at this point, so lines appended to the
  // file later are not seen.
  return std::make_unique<MappedBlocks>(static_cast<const char*>(data), size, block_bytes, max_line_bytes);
}

}  // namespace vexol::fastread
