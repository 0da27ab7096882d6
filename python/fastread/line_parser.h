// Parses one JSON-lines record into the typed fields the report reads.
//
// The parser takes only what it can read exactly as DuckDB's JSON reader
// would: a flat object whose wanted fields are strings, integers, numbers
// or booleans of the column's own kind, or integers in a text column (taken
// as their decimal text, as the engine takes profile_sample's numeric
// "device_id").  Anything else — a damaged line, a
// number written as a string, a duplicate key, an escaped key, a value the
// engine would coerce — is refused, and the caller hands the whole file to
// the engine's own reader (which also names the bad lines).  Lines whose
// nested fields hold values (device and host samples, the static device
// list) are "deferred": well-formed, but read by the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexol::fastread {

// kStruct: an object of flat fields, read as a flag (the object is there)
// and one column per field ("host.cpu_pct"), which follow it in the list.
// kEmptyList: a list the reader takes only when empty, read as a flag
// (true for []); a list with entries defers the line.  kNested: any other
// value defers the line.
enum class ColumnType { kText, kInt64, kUInt64, kFloat64, kBool, kStruct, kEmptyList, kNested };

struct ColumnSpec {
  std::string name;
  ColumnType type;
  bool innermost_frame = false;  // keep only the text after the last '|'
  int fields = 0;                // kStruct: how many field columns follow
  int parent = -1;               // a field column: its struct's column
};

// Columns that hold one 0/1 value per row in the batches.
inline bool is_flag(ColumnType t) {
  return t == ColumnType::kBool || t == ColumnType::kStruct || t == ColumnType::kEmptyList;
}

struct FieldValue {
  bool valid = false;
  int64_t i = 0;  // kInt64, kUInt64 (as the same bits), kBool
  double d = 0;
  std::string_view s;
};

enum class LineKind { kRow, kEmpty, kDeferred, kRefused };

class LineParser {
 public:
  explicit LineParser(const std::vector<ColumnSpec>& columns);

  // Parses the line at `line` in a block of `size` bytes (it ends at the
  // first newline outside a string, or at the end of the block); next()
  // is where the following line starts.  A raw newline cannot occur
  // inside a JSON string, so the object's end is the line's end.  For kRow,
  // fields() holds one value per column (string views stay valid until the
  // next call); for kRefused, reason() says why.
  LineKind parse(const char* line, size_t size);
  const char* next() const { return line_end_; }

  const std::vector<FieldValue>& fields() const { return fields_; }
  const std::string& reason() const { return reason_; }

 private:
  int lookup(std::string_view key) const;
  int classify(std::string_view key, uint64_t hash);
  bool refuse(const char* why);
  bool skip_value(const char*& p, const char* end, int depth);
  bool scan_string(const char*& p, const char* end, std::string_view* out);
  bool scan_number(const char*& p, const char* end, const char** begin, bool* integral);
  bool integer_magnitude(const char* d, const char* stop, uint64_t* out);
  bool scan_integer(const char*& p, const char* end, uint64_t* magnitude);
  bool read_field(int col, const char*& p, const char* end, bool* deferred);
  bool read_struct(int col, const char*& p, const char* end);
  bool read_key(const char*& p, const char* end, std::string_view* key);

  std::vector<ColumnSpec> columns_;
  std::vector<std::string> lower_names_;
  std::vector<std::vector<int>> by_length_;  // key length -> columns
  struct KeySlot {
    uint64_t hash = 0;
    std::string key;
    int column = -1;
  };
  static constexpr size_t kKeyCacheSize = 256;
  std::vector<KeySlot> key_cache_ = std::vector<KeySlot>(kKeyCacheSize);
  std::vector<FieldValue> fields_;
  std::vector<uint8_t> seen_;
  std::string scratch_;  // unescaped strings of the current line
  size_t scratch_used_ = 0;
  std::string reason_;
  const char* line_end_ = nullptr;
};

}  // namespace vexol::fastread
