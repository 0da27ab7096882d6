// Collects parsed rows into one Arrow record batch (a struct array whose
// children are the flat columns).  Text columns are dictionary-encoded:
// kernel names, scopes, sessions and call sites repeat on almost every
// line, and the engine keeps a dictionary vector as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow_c_abi.h"
#include "line_parser.h"

namespace vexol::fastread {

// The schema of the batches: one child per column that is not nested.
void export_schema(const std::vector<ColumnSpec>& columns, ArrowSchema* out);

class BatchBuilder {
 public:
  explicit BatchBuilder(const std::vector<ColumnSpec>& columns);
  ~BatchBuilder();
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  void append(const std::vector<FieldValue>& fields);
  int64_t rows() const { return rows_; }
  // Moves the rows into `out` (which then owns them) and starts empty.
  void finish(ArrowArray* out);

  struct Column;

 private:
  std::vector<ColumnSpec> columns_;
  std::vector<std::unique_ptr<Column>> out_;  // one per column that is not nested
  std::vector<int> source_;                   // the field each output column reads
  int64_t rows_ = 0;
};

}  // namespace vexol::fastread
