// _vexol_fastread: vexol-report's reader of the channel files.  Each file
// becomes an object with __arrow_c_stream__ (the Arrow PyCapsule protocol),
// which DuckDB scans without pyarrow.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "file_scan.h"

namespace py = pybind11;
using vexol::fastread::ColumnSpec;
using vexol::fastread::ColumnType;
using vexol::fastread::FileScan;
using vexol::fastread::ScanLimits;

namespace {

ColumnType type_of(const std::string& sql_type) {
  if (sql_type == "VARCHAR") return ColumnType::kText;
  if (sql_type == "BIGINT") return ColumnType::kInt64;
  if (sql_type == "UBIGINT") return ColumnType::kUInt64;
  if (sql_type == "DOUBLE") return ColumnType::kFloat64;
  if (sql_type == "BOOLEAN") return ColumnType::kBool;
  if (sql_type == "STRUCT") return ColumnType::kStruct;
  if (sql_type == "EMPTY_LIST") return ColumnType::kEmptyList;
  return ColumnType::kNested;  // JSON, lists with entries: lines with such values go to the engine
}

void release_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);  // not taken by a consumer
  delete stream;
}

using ColumnArg = std::tuple<std::string, std::string, bool, std::vector<std::pair<std::string, std::string>>>;

class Scan {
 public:
  // columns: (name, type, innermost frame only, the fields of a STRUCT as (name, type)).
  Scan(std::string path, const std::vector<ColumnArg>& columns, int threads, size_t max_line_bytes)
      : path_(std::move(path)) {
    for (const auto& [name, sql_type, innermost, fields] : columns) {
      int parent = static_cast<int>(columns_.size());
      columns_.push_back(ColumnSpec{name, type_of(sql_type), innermost, static_cast<int>(fields.size()), -1});
      for (const auto& [field, field_type] : fields) {
        ColumnType t = type_of(field_type);
        if (t == ColumnType::kStruct || t == ColumnType::kEmptyList || t == ColumnType::kNested) {
          throw py::value_error("a STRUCT field must be of a flat type");
        }
        columns_.push_back(ColumnSpec{name + "." + field, t, false, 0, parent});
      }
    }
    limits_.threads = threads;
    limits_.max_line_bytes = max_line_bytes;
  }

  // Each call starts a new read of the file (a consumer may ask once for
  // the schema and once more for the rows); nothing is read before the
  // first batch is asked for.
  py::object arrow_c_stream(py::object /*requested_schema*/) {
    auto scan = std::make_shared<FileScan>(path_, columns_, limits_);
    scans_.push_back(scan);
    auto* stream = new ArrowArrayStream;
    FileScan::export_stream(scan, stream);
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_capsule);
    if (capsule == nullptr) {
      stream->release(stream);
      delete stream;
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
  }

  // The flat columns each batch holds, in order (nested ones are left out).
  std::vector<std::string> columns() const {
    std::vector<std::string> out;
    for (const auto& c : columns_) {
      if (c.type != ColumnType::kNested) out.push_back(c.name);
    }
    return out;
  }

  const FileScan* read() const {
    for (auto it = scans_.rbegin(); it != scans_.rend(); ++it) {
      if ((*it)->started()) return it->get();
    }
    return nullptr;
  }

  std::string refused() const {
    const FileScan* s = read();
    return s ? s->refused() : std::string();
  }
  py::bytes deferred() const {
    const FileScan* s = read();
    return py::bytes(s ? s->deferred() : std::string());
  }
  int64_t rows() const {
    const FileScan* s = read();
    return s ? s->rows() : 0;
  }

 private:
  std::string path_;
  std::vector<ColumnSpec> columns_;
  ScanLimits limits_;
  std::vector<std::shared_ptr<FileScan>> scans_;
};

}  // namespace

PYBIND11_MODULE(_vexol_fastread, m) {
  m.doc() = "vexol-report's native reader of the channel files";
  py::class_<Scan>(m, "Scan")
      .def(py::init<std::string, const std::vector<ColumnArg>&, int, size_t>(),
           py::arg("path"), py::arg("columns"), py::arg("threads") = 2, py::arg("max_line_bytes") = 1 << 20)
      .def("__arrow_c_stream__", &Scan::arrow_c_stream, py::arg("requested_schema") = py::none())
      .def_property_readonly("columns", &Scan::columns)
      .def_property_readonly("refused", &Scan::refused)
      .def_property_readonly("deferred", &Scan::deferred)
      .def_property_readonly("rows", &Scan::rows);
}
