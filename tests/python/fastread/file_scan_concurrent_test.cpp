// The report's log reader parses blocks on worker threads and hands the
// batches on in file order: every line arrives once, a refused line stops
// the stream with an error, and a consumer may stop at any batch.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file_scan.h"

namespace vexol::fastread {
namespace {

// read_all depends on this list by position: it expects seven columns and takes corr_id from index
// 1. The 4 given for host.cpu_pct equals the index of host, so inserting a column before host
// means changing that number too.
std::vector<ColumnSpec> columns() {
  return {{"name", ColumnType::kText}, {"corr_id", ColumnType::kInt64}, {"occupancy", ColumnType::kFloat64},
          {"has_details", ColumnType::kBool}, {"host", ColumnType::kStruct, false, 1},
          {"host.cpu_pct", ColumnType::kFloat64, false, 0, 4}, {"devices", ColumnType::kEmptyList}};
}

// The id equals the line number, which is how the tests see lost, repeated or reordered lines. For
// i = 8 the name is k1 and has_details is false. The type and stack_trace keys are not among the
// columns, so the reader also has to pass over keys nobody asked for.
std::string line(int i) {
  return "{\"type\":\"kernel_event\",\"name\":\"k" + std::to_string(i % 7) + "\",\"corr_id\":" + std::to_string(i) +
         ",\"occupancy\":0.5,\"has_details\":" + (i % 2 ? "true" : "false") +
         ",\"host\":{\"cpu_pct\":1.5},\"devices\":[],\"stack_trace\":\"a|b\"}";
}

class FileScanTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running side by side out of each other's
  // files. The directory is created here and noted for TearDown, so a test can write to the
  // returned path at once.
  std::string path(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vexol_fastread_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    dirs_.push_back(dir);
    return (dir / name).string();
  }
  void TearDown() override {
    for (auto& d : dirs_) std::filesystem::remove_all(d);
  }
  std::vector<std::filesystem::path> dirs_;
};

// Reads every batch: the corr_id column's values in the order they came.
struct Read {
  int status = 0;
  std::vector<int64_t> ids;
  std::string error;
};

// Drives the stream as a foreign consumer would, through its C function pointers. The loop ends on
// an error, at the end of the stream or after stop_after batches; with stop_after = 0 no batch is
// requested and the status stays 0.
Read read_all(const std::string& file, int threads, size_t block_bytes, size_t stop_after = SIZE_MAX) {
  ScanLimits limits;
  limits.threads = threads;
  limits.block_bytes = block_bytes;
  auto scan = std::make_shared<FileScan>(file, columns(), limits);
  ArrowArrayStream stream;
  FileScan::export_stream(scan, &stream);
  scan.reset();  // the stream alone keeps it
  Read out;
  for (size_t batches = 0; batches < stop_after; ++batches) {
    ArrowArray batch;
    out.status = stream.get_next(&stream, &batch);
    if (out.status != 0) {
      // The message belongs to the stream, so it is copied before the stream is released.
      out.error = stream.get_last_error(&stream);
      break;
    }
    // Status 0 with a released batch marks the end of the stream, not an error.
    if (batch.release == nullptr) break;
    EXPECT_EQ(batch.n_children, 7);  // every column, the struct as its flag and its field
    const ArrowArray* ids = batch.children[1];
    // In an Arrow array of fixed-width values, buffer 0 is the validity bitmap and buffer 1 holds
    // the values.
    const auto* values = static_cast<const int64_t*>(ids->buffers[1]);
    for (int64_t i = 0; i < ids->length; ++i) out.ids.push_back(values[i]);
    // A delivered batch belongs to the consumer. The ids are copied out first, since the child
    // arrays go with it.
    batch.release(&batch);
  }
  // Runs after an early stop too, when the reader may still have blocks in hand.
  stream.release(&stream);
  return out;
}

// The line at bad_at is cut off after a key, so it is not valid JSON; the default -1 matches no
// line.
void write_plain(const std::string& file, int n, int bad_at = -1) {
  std::ofstream f(file);
  for (int i = 0; i < n; ++i) f << (i == bad_at ? std::string("{\"name\":") : line(i)) << "\n";
}

// A line takes about 140 bytes, so the file spans several hundred stretches of 4096 bytes and
// lines fall across their boundaries.
TEST_F(FileScanTest, EveryLineArrivesOnceInFileOrder) {
  const std::string file = path("run.device.log");
  write_plain(file, 20000);
  for (int threads : {1, 2, 4}) {
    Read r = read_all(file, threads, 4096);
    ASSERT_EQ(r.status, 0) << r.error;
    ASSERT_EQ(r.ids.size(), 20000u);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(r.ids[i], i) << "threads " << threads;
  }
}

TEST_F(FileScanTest, GzipMembersReadLikeThePlainFile) {
  const std::string file = path("run.device.1.log.gz");
  for (int member = 0; member < 2; ++member) {  // the logger appends members
    // Mode \"ab\" starts a second gzip member behind the first. The ids run on from 2999 to 3000,
    // so a reader that stops after one member comes up short.
    gzFile gz = gzopen(file.c_str(), member == 0 ? "wb" : "ab");
    for (int i = member * 3000; i < (member + 1) * 3000; ++i) {
      std::string l = line(i) + "\n";
      gzwrite(gz, l.data(), static_cast<unsigned>(l.size()));
    }
    gzclose(gz);
  }
  Read r = read_all(file, 2, 8192);
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.ids.size(), 6000u);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(r.ids[i], i);
}

TEST_F(FileScanTest, ARefusedLineEndsTheStreamWithAnError) {
  const std::string file = path("run.device.log");
  write_plain(file, 20000, 15000);
  Read r = read_all(file, 2, 4096);
  EXPECT_EQ(r.status, EIO);
  EXPECT_NE(r.error.find("run.device.log"), std::string::npos);
  // Lines before the refused one may arrive, but nothing from it onwards. Fewer than 15000 ids
  // also means that good lines sharing its batch are not handed over.
  EXPECT_LT(r.ids.size(), 15000u);
}

TEST_F(FileScanTest, ADamagedGzipFileIsRefused) {
  const std::string file = path("run.device.1.log.gz");
  {
    gzFile gz = gzopen(file.c_str(), "wb");
    for (int i = 0; i < 5000; ++i) {
      std::string l = line(i) + "\n";
      gzwrite(gz, l.data(), static_cast<unsigned>(l.size()));
    }
    gzclose(gz);
  }
  // The file has to be closed first, as gzclose writes out the remaining data and the trailer.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);  // cut inside the member
  Read r = read_all(file, 2, 4096);
  // The id count is left open, because lines from before the cut may already have been delivered.
  EXPECT_EQ(r.status, EIO);
}

// Nothing is asserted about the ids: the point is that releasing an unfinished stream returns,
// with the status still 0.
TEST_F(FileScanTest, AConsumerMayStopAtAnyBatch) {
  const std::string file = path("run.device.log");
  write_plain(file, 20000);
  for (size_t stop : {0u, 1u, 3u}) {
    Read r = read_all(file, 2, 4096, stop);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(FileScanTest, AnEmptyFileHasNoBatches) {
  const std::string file = path("run.device.log");
  std::ofstream(file).close();
  Read r = read_all(file, 2, 4096);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.ids.empty());
}

}  // namespace
}  // namespace vexol::fastread
