/*
 * Turns parsed rows into Arrow C structs that the consumer owns and frees. The schema export and
 * the BatchBuilder constructor both walk the column list in order and drop nested columns, so
 * child k of the schema describes child k of a batch. Rows are appended one slot per kept column;
 * finishing moves the columns into heap holders, hands out a struct array over them and leaves the
 * builder empty for the next batch. Exported memory hangs on private_data and is freed through the
 * release callbacks.
 */
#include "batch_builder.h"

#include <cstdlib>
#include <cstring>

namespace vexol::fastread {

// --- the schema ----------------------------------------------------------------

namespace {

// The format promises a memory layout that finish must then write. Struct and empty-list columns
// share the bit-packed layout of bools, so these three cases have to stay together in both places.
const char* format_of(ColumnType t) {
  switch (t) {
    case ColumnType::kInt64: return "l";
    case ColumnType::kUInt64: return "L";
    case ColumnType::kFloat64: return "g";
    case ColumnType::kBool:
    case ColumnType::kStruct:
    case ColumnType::kEmptyList: return "b";
    case ColumnType::kText: return "i";  // int32 indices into a utf8 dictionary
    case ColumnType::kNested: break;
  }
  return "n";
}

// Lives on the heap as private_data because the schema points into it: the name's characters and
// the array of child pointers must not move until release.
struct SchemaNode {
  std::string name;
  std::vector<ArrowSchema*> children;
};

// A null release marks a struct as already released or moved out by the consumer, so a second call
// does nothing. The child structs were allocated here and are deleted even when their contents
// have been moved away.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  for (int64_t i = 0; i < s->n_children; ++i) {
    ArrowSchema* child = s->children[i];
    if (child->release) child->release(child);
    delete child;
  }
  if (s->dictionary) {
    if (s->dictionary->release) s->dictionary->release(s->dictionary);
    delete s->dictionary;
  }
  delete static_cast<SchemaNode*>(s->private_data);
  s->release = nullptr;
}

void fill_schema(ArrowSchema* s, const char* format, std::string name, int64_t flags) {
  auto* node = new SchemaNode{std::move(name), {}};
  *s = ArrowSchema{format, node->name.c_str(), nullptr, flags, 0, nullptr, nullptr, release_schema, node};
}

}  // namespace

void export_schema(const std::vector<ColumnSpec>& columns, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0);
  auto* node = static_cast<SchemaNode*>(out->private_data);
  for (const auto& c : columns) {
    // Must skip the same columns as the BatchBuilder constructor, or the schema's children would
    // no longer line up with the arrays.
    if (c.type == ColumnType::kNested) continue;
    auto* child = new ArrowSchema;
    fill_schema(child, format_of(c.type), c.name, ARROW_FLAG_NULLABLE);
    if (c.type == ColumnType::kText) {
      child->dictionary = new ArrowSchema;
      fill_schema(child->dictionary, "u", "", ARROW_FLAG_NULLABLE);
    }
    node->children.push_back(child);
  }
  // Count and pointer are taken after the loop because push_back may reallocate the vector.
  out->n_children = static_cast<int64_t>(node->children.size());
  out->children = node->children.data();
}

// --- the arrays ----------------------------------------------------------------

namespace {

// Owns the buffers of one exported array and its children.
struct ArrayHolder {
  std::vector<uint8_t> validity;
  std::vector<uint8_t> values;  // fixed-width values, bits or offsets
  std::string data;             // utf8 bytes of a dictionary
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

// Frees the children, the dictionary and the holder with its buffers, but not `a` itself, which
// belongs to the caller.
void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* h = static_cast<ArrayHolder*>(a->private_data);
  for (ArrowArray* child : h->children) {
    if (child->release) child->release(child);
    delete child;
  }
  if (h->dictionary) {
    if (h->dictionary->release) h->dictionary->release(h->dictionary);
    delete h->dictionary;
  }
  delete h;
  a->release = nullptr;
}

// Takes ownership of h. Its buffers must be complete before this call: their count and address are
// copied here, and a later push_back could leave both stale.
ArrowArray* new_array(ArrayHolder* h, int64_t length, int64_t null_count) {
  auto* a = new ArrowArray;
  *a = ArrowArray{length, null_count, 0, static_cast<int64_t>(h->buffers.size()), 0, h->buffers.data(), nullptr,
                  nullptr, release_array, h};
  return a;
}

// Arrow bitmaps start at the lowest bit, so row 10 is bit 2 of byte 1. The vector grows for a
// false value too, which gives null rows their place.
inline void set_bit(std::vector<uint8_t>& bits, int64_t i, bool v) {
  if (static_cast<size_t>(i >> 3) >= bits.size()) bits.resize((i >> 3) + 1, 0);
  if (v) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

// Lets the dictionary be searched with a string_view, without building a std::string for each
// lookup. The standard guarantees that both types hash equal text alike.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// One output column of the batch being built. Depending on type, the rows go into ints, doubles or
// indices, one entry per row whether null or not.
struct BatchBuilder::Column {
  ColumnType type;
  std::vector<uint8_t> validity;
  int64_t nulls = 0;
  std::vector<int64_t> ints;  // kInt64, kUInt64 (same bits), kBool (0/1)
  std::vector<double> doubles;
  // Text: indices into a dictionary of the distinct values of this batch.
  std::vector<int32_t> indices;
  // Entry i is the bytes of data from offsets[i] up to offsets[i + 1], so there is one offset more
  // than there are entries.
  std::vector<int32_t> offsets{0};
  std::string data;
  std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>> index;
  int32_t last = -1;  // the previous row's entry: runs of one value are the rule

  // Returns the dictionary index of s, adding it when new. The values "a", "a", "bc" give 0, 0, 1:
  // the second matches the last entry and skips the hash lookup, and the offsets end as 0, 1, 3.
  int32_t intern(std::string_view s) {
    if (last >= 0 && static_cast<size_t>(offsets[last + 1] - offsets[last]) == s.size() &&
        std::memcmp(data.data() + offsets[last], s.data(), s.size()) == 0) {
      return last;
    }
    auto it = index.find(s);
    if (it != index.end()) return last = it->second;
    auto id = static_cast<int32_t>(offsets.size() - 1);
    data.append(s.data(), s.size());
    offsets.push_back(static_cast<int32_t>(data.size()));
    index.emplace(std::string(s), id);
    return last = id;
  }
};

BatchBuilder::BatchBuilder(const std::vector<ColumnSpec>& columns) : columns_(columns) {
  for (size_t c = 0; c < columns_.size(); ++c) {
    // With the columns int64, nested, text, source_ becomes 0, 2: output column 1 reads field 2.
    if (columns_[c].type == ColumnType::kNested) continue;
    out_.push_back(std::make_unique<Column>());
    out_.back()->type = columns_[c].type;
    source_.push_back(static_cast<int>(c));
  }
}

BatchBuilder::~BatchBuilder() = default;

// The fields must be in the order of the constructor's columns and reach at least the last kept
// one, as they are indexed without a bounds check.
void BatchBuilder::append(const std::vector<FieldValue>& fields) {
  for (size_t k = 0; k < out_.size(); ++k) {
    Column& col = *out_[k];
    const FieldValue& f = fields[source_[k]];
    set_bit(col.validity, rows_, f.valid);
    if (!f.valid) ++col.nulls;
    switch (col.type) {
      case ColumnType::kInt64:
      case ColumnType::kUInt64:
      case ColumnType::kBool:
      case ColumnType::kStruct:
      case ColumnType::kEmptyList:
        // A null still pushes a placeholder, so that entry i stays row i.
        col.ints.push_back(f.valid ? f.i : 0);
        break;
      case ColumnType::kFloat64:
        col.doubles.push_back(f.valid ? f.d : 0.0);
        break;
      case ColumnType::kText:
        col.indices.push_back(f.valid ? col.intern(f.s) : 0);
        break;
      case ColumnType::kNested:
        break;
    }
  }
  ++rows_;
}

void BatchBuilder::finish(ArrowArray* out) {
  auto* top = new ArrayHolder;
  top->buffers.push_back(nullptr);
  const int64_t n = rows_;
  const size_t bitmap_bytes = static_cast<size_t>((n + 7) / 8);
  for (auto& colp : out_) {
    Column& col = *colp;
    auto* h = new ArrayHolder;
    h->validity = std::move(col.validity);
    h->validity.resize(bitmap_bytes, 0);
    switch (col.type) {
      case ColumnType::kInt64:
      case ColumnType::kUInt64:
        h->values.resize(col.ints.size() * sizeof(int64_t));
        if (!col.ints.empty()) std::memcpy(h->values.data(), col.ints.data(), h->values.size());
        break;
      case ColumnType::kFloat64:
        h->values.resize(col.doubles.size() * sizeof(double));
        if (!col.doubles.empty()) std::memcpy(h->values.data(), col.doubles.data(), h->values.size());
        break;
      case ColumnType::kBool:
      case ColumnType::kStruct:
      case ColumnType::kEmptyList:
        h->values.assign(bitmap_bytes, 0);
        for (int64_t i = 0; i < n; ++i) {
          if (col.ints[i]) h->values[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        }
        break;
      case ColumnType::kText: {
        // Null rows were given index 0. If no valid text came, that entry would not exist, so an
        // empty string is added; otherwise index 0 is the first distinct value and the validity
        // bitmap hides it.
        if (col.offsets.size() == 1) col.intern("");  // null rows point at a real entry
        h->values.resize(col.indices.size() * sizeof(int32_t));
        if (!col.indices.empty()) std::memcpy(h->values.data(), col.indices.data(), h->values.size());
        auto* d = new ArrayHolder;
        d->values.resize(col.offsets.size() * sizeof(int32_t));
        std::memcpy(d->values.data(), col.offsets.data(), d->values.size());
        d->data = std::move(col.data);
        // The addresses are taken only after the text has moved into the holder, since a short
        // string is stored inside the string object and changes address when moved.
        d->buffers = {nullptr, d->values.data(), d->data.data()};
        h->dictionary = new_array(d, static_cast<int64_t>(col.offsets.size() - 1), 0);
        break;
      }
      case ColumnType::kNested:
        break;
    }
    // Arrow allows a null validity pointer when the null count is zero.
    h->buffers = {col.nulls ? h->validity.data() : nullptr, h->values.data()};
    ArrowArray* child = new_array(h, n, col.nulls);
    // The holder stays the owner; release_array deletes the dictionary through it, so this pointer
    // is only a view for the consumer.
    child->dictionary = h->dictionary;
    top->children.push_back(child);
    // Start the next batch empty.
    ColumnType type = col.type;
    // Also resets last, the hash index and the leading 0 offset, which would otherwise refer to a
    // dictionary that has just been given away.
    col = Column{};
    col.type = type;
  }
  *out = ArrowArray{n, 0, 0, 1, static_cast<int64_t>(top->children.size()), top->buffers.data(),
                    top->children.data(), nullptr, release_array, top};
  rows_ = 0;
}

}  // namespace vexol::fastread
