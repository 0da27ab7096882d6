#include "line_parser.h"

#include <emmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vexol::fastread {
namespace {

// Deeper nesting than any record has; the engine's reader has a limit too.
constexpr int kMaxDepth = 64;

// No '\n' here: a newline ends the record, so an object continued on the next line is refused.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline void skip_space(const char*& p, const char* end) {
  while (p < end && is_space(*p)) ++p;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// At an opening bracket: steps over it, and over the closer too when the
// object or array is empty (then true).
inline bool open_empty(const char*& p, const char* end, char closer) {
  ++p;
  skip_space(p, end);
  if (p < end && *p == closer) {
    ++p;
    return true;
  }
  return false;
}

// kMore promises nothing about what follows: after the comma in [1,] or {"a":1,} the caller finds
// a closer where it needs a value or a key, and refuses.
enum class After { kMore, kClosed, kBad };

// After a member of an object or array: a comma (more follow) or the closer.
inline After after_member(const char*& p, const char* end, char closer) {
  skip_space(p, end);
  if (p < end && *p == ',') {
    ++p;
    return After::kMore;
  }
  if (p < end && *p == closer) {
    ++p;
    return After::kClosed;
  }
  return After::kBad;
}

// Skips characters that need no attention inside a string: not a quote, a
// backslash, a control character or a non-ASCII byte (sixteen at a time).
inline const char* skip_plain(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned less-than for bytes, so max(v, 0x1F) == 0x1F stands in for v <= 0x1F:
    // 0x0A gives 0x1F and hits, 0x20 stays 0x20 and does not.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);  // the sign bit: a non-ASCII byte
    // The lowest set bit is the first byte to stop at: for abc" followed by plain text the mask is
    // 8 and the result p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Short keys and values compare faster inline than through memcmp.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  while (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  while (n > 0) {
    if (*a++ != *b++) return false;
    --n;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char* p, const char* end, uint32_t* out) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// Length of the well-formed UTF-8 sequence at p (no overlongs, surrogates
// or code points past U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    return end - p >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // The second byte narrows the range: below A0 after E0 the code point would fit in two bytes,
    // and from A0 after ED it would be a surrogate (ED A0 80 is U+D800).
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Writes straight into the buffer without growing it, so out must already have room for up to four
// bytes at used; parse() sizes scratch_ for this. U+20AC takes the three-byte branch: E2 82 AC.
void append_utf8(std::string& out, size_t& used, uint32_t cp) {
  char* o = out.data() + used;
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    used += 1;
  } else if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | cp >> 6);
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    used += 2;
  } else if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | cp >> 12);
    o[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    used += 3;
  } else {
    o[0] = static_cast<char>(0xF0 | cp >> 18);
    o[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    used += 4;
  }
}

}  // namespace

// Builds the key index: by_length_[n] lists the top-level columns whose names have n bytes, so
// lookup() compares only names of the right length. lower_names_ runs parallel to columns_, so a
// column's number is also its place there.
LineParser::LineParser(const std::vector<ColumnSpec>& columns)
    : columns_(columns), fields_(columns.size()), seen_(columns.size()) {
  for (const auto& c : columns_) {
    std::string lower = c.name;
    for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    lower_names_.push_back(lower);
    if (c.parent >= 0) continue;  // a struct's field, not a key of the record
    if (c.name.size() >= by_length_.size()) by_length_.resize(c.name.size() + 1);
    by_length_[c.name.size()].push_back(static_cast<int>(lower_names_.size() - 1));
  }
}

bool LineParser::refuse(const char* why) {
  reason_ = why;
  return false;
}

int LineParser::lookup(std::string_view key) const {
  if (key.size() >= by_length_.size()) return -1;
  for (int c : by_length_[key.size()]) {
    if (std::memcmp(columns_[c].name.data(), key.data(), key.size()) == 0) return c;
  }
  return -1;
}

// The column of a key: -1 for a key the report does not read, -2 for one
// that differs from a field only in case (engines may match it either way).
// Keys repeat on every line: a small cache keyed by a hash taken while
// scanning the key saves the search.
int LineParser::classify(std::string_view key, uint64_t hash) {
  // The mask reaches every slot only if kKeyCacheSize is a power of two. Keys that share a slot
  // evict each other, and the full key is compared, so a clash of hashes costs a search but does
  // not give a wrong column.
  KeySlot& slot = key_cache_[hash & (kKeyCacheSize - 1)];
  if (slot.hash == hash && slot.key.size() == key.size() && same_bytes(slot.key.data(), key.data(), key.size())) {
    return slot.column;
  }
  int col = lookup(key);
  // Reached only without an exact match. With a column named price, the key Price gives -2 and
  // parse() refuses the line; -1 and -2 are cached like a real column.
  if (col < 0 && key.size() < by_length_.size() && !by_length_[key.size()].empty()) {
    std::string lower(key);
    for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    for (int c : by_length_[key.size()]) {
      if (lower_names_[c] == lower) col = -2;
    }
  }
  slot.hash = hash;
  slot.key.assign(key);
  slot.column = col;
  return col;
}

// A string at p (p on the opening quote).  Without escapes the view points
// into the line; with them it points into the line's scratch buffer.
bool LineParser::scan_string(const char*& p, const char* end, std::string_view* out) {
  const char* start = ++p;
  bool escaped = false;
  while (p < end) {
    p = skip_plain(p, end);
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      // Steps over the escaped character unseen, so that \" does not end the string; the second
      // pass judges the escape. A backslash as the last byte takes p past end, which is refused
      // below.
      p += 2;
      continue;
    }
    if (c < 0x20) return refuse("a control character inside a string");
    if (c >= 0x80) {
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return refuse("a string that is not valid UTF-8");
      p += n;
      continue;
    }
    ++p;
  }
  if (p >= end) return refuse("an unterminated string");
  const char* stop = p++;
  if (!escaped) {
    if (out) *out = std::string_view(start, stop - start);
    return true;
  }
  size_t begin = scratch_used_;
  for (const char* q = start; q < stop;) {
    if (*q != '\\') {
      scratch_[scratch_used_++] = *q++;
      continue;
    }
    char e = q[1];
    q += 2;
    switch (e) {
      case '"': scratch_[scratch_used_++] = '"'; break;
      case '\\': scratch_[scratch_used_++] = '\\'; break;
      case '/': scratch_[scratch_used_++] = '/'; break;
      case 'b': scratch_[scratch_used_++] = '\b'; break;
      case 'f': scratch_[scratch_used_++] = '\f'; break;
      case 'n': scratch_[scratch_used_++] = '\n'; break;
      case 'r': scratch_[scratch_used_++] = '\r'; break;
      case 't': scratch_[scratch_used_++] = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(q, stop, &cp)) return refuse("a bad \\u escape");
        q += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse("a lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (stop - q < 6 || q[0] != '\\' || q[1] != 'u' || !read_hex4(q + 2, stop, &lo) || lo < 0xDC00 ||
              lo > 0xDFFF) {
            return refuse("a lone high surrogate");
          }
          q += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        // A NUL inside a string is where engines differ: left to the engine.
        if (cp == 0) return refuse("an escaped NUL");
        append_utf8(scratch_, scratch_used_, cp);
        break;
      }
      default:
        return refuse("a bad escape");
    }
  }
  if (out) {
    *out = std::string_view(scratch_.data() + begin, scratch_used_ - begin);
  } else {
    scratch_used_ = begin;  // only checked
  }
  return true;
}

// A JSON number at p; `begin` gets its first character, `integral` whether
// it has neither fraction nor exponent.
bool LineParser::scan_number(const char*& p, const char* end, const char** begin, bool* integral) {
  *begin = p;
  if (p < end && *p == '-') ++p;
  if (p >= end || !is_digit(*p)) return refuse("a bad number");
  // A leading 0 stands alone, as JSON demands: of 012 only the 0 is taken, and the caller refuses
  // the line at the 1.
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  *integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !is_digit(*p)) return refuse("a bad number");
    while (p < end && is_digit(*p)) ++p;
    *integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < end && is_digit(*p)) ++p;
    if (p == digits) return refuse("a bad number");
    // Past 1e99 the value may overflow, and engines treat infinities apart.
    if (p - digits > 2) return refuse("a number with a large exponent");
    *integral = false;
  }
  // This also keeps the number within read_field()'s 256-byte buffer, with room for the closing
  // zero.
  if (p - *begin > 200) return refuse("a number with too many digits");
  return true;
}

// The magnitude of the digits [d, stop); refuses one past 64 bits.
bool LineParser::integer_magnitude(const char* d, const char* stop, uint64_t* out) {
  if (stop - d > 20) return refuse("an integer out of range");
  // Up to 19 digits cannot overflow 64 bits; a 20th is checked.
  uint64_t v = 0;
  for (const char* q = d; q < stop; ++q) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*q - '0'), &v)) {
      return refuse("an integer out of range");
    }
  }
  *out = v;
  return true;
}

// An integer literal at p that the engine keeps as an integer (from -2^63 to
// 2^64-1, not "-0", whose text the engine writes as "0").
bool LineParser::scan_integer(const char*& p, const char* end, uint64_t* magnitude) {
  const char* b;
  bool integral;
  if (!scan_number(p, end, &b, &integral)) return false;
  if (!integral) return refuse("a number with a fraction or exponent in a text field");
  bool negative = *b == '-';
  if (!integer_magnitude(b + (negative ? 1 : 0), p, magnitude)) return false;
  if (negative && (*magnitude == 0 || *magnitude > uint64_t{1} << 63)) return refuse("an integer out of range");
  return true;
}

// Checks a whole value and moves p past it, storing nothing. depth counts the enclosing objects
// and arrays, 1 for a value of the record itself and 2 inside a struct; its limit bounds the
// recursion and so the stack.
bool LineParser::skip_value(const char*& p, const char* end, int depth) {
  if (depth > kMaxDepth) return refuse("nesting too deep");
  skip_space(p, end);
  if (p >= end) return refuse("a missing value");
  char c = *p;
  if (c == '"') return scan_string(p, end, nullptr);
  if (c == '-' || is_digit(c)) {
    const char* b;
    bool integral;
    return scan_number(p, end, &b, &integral);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return refuse("a bad literal");
    p += n;
    return true;
  }
  if (c == '[') {
    if (open_empty(p, end, ']')) return true;
    while (true) {
      if (!skip_value(p, end, depth + 1)) return false;
      After next = after_member(p, end, ']');
      if (next == After::kClosed) return true;
      if (next == After::kBad) return refuse("a bad array");
    }
  }
  if (c == '{') {
    if (open_empty(p, end, '}')) return true;
    while (true) {
      skip_space(p, end);
      if (p >= end || *p != '"' || !scan_string(p, end, nullptr)) return refuse("a bad object key");
      skip_space(p, end);
      if (p >= end || *p != ':') return refuse("a missing colon");
      ++p;
      if (!skip_value(p, end, depth + 1)) return false;
      After next = after_member(p, end, '}');
      if (next == After::kClosed) return true;
      if (next == After::kBad) return refuse("a bad object");
    }
  }
  return refuse("a bad value");
}

bool LineParser::read_field(int col, const char*& p, const char* end, bool* deferred) {
  const ColumnSpec& spec = columns_[col];
  FieldValue& f = fields_[col];
  skip_space(p, end);
  if (p >= end) return refuse("a missing value");
  char c = *p;
  if (c == 'n') {
    if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return refuse("a bad literal");
    p += 4;
    return true;  // stays invalid (NULL)
  }
  switch (spec.type) {
    case ColumnType::kStruct:
      return read_struct(col, p, end);
    case ColumnType::kEmptyList: {
      if (c != '[') return refuse("a list field that is not a list");
      const char* q = p + 1;
      skip_space(q, end);
      if (q < end && *q == ']') {
        p = q + 1;
        f.i = 1;
        f.valid = true;
        return true;
      }
      if (!skip_value(p, end, 1)) return false;
      *deferred = true;  // entries: read by the engine
      return true;
    }
    case ColumnType::kNested: {
      // Well-formed values are read by the engine (the line is deferred).
      if (!skip_value(p, end, 1)) return false;
      *deferred = true;
      return true;
    }
    case ColumnType::kText: {
      if (c == '-' || is_digit(c)) {
        // An integer in a text column is its decimal text, as the engine
        // reads it: profile_sample writes "device_id" as a number where the
        // device channel writes a string of digits.
        const char* b = p;
        uint64_t magnitude;
        if (!scan_integer(p, end, &magnitude)) return false;
        f.s = std::string_view(b, static_cast<size_t>(p - b));
        f.valid = true;
        return true;
      }
      if (c != '"') return refuse("a text field that is not a string");
      std::string_view s;
      if (!scan_string(p, end, &s)) return false;
      if (spec.innermost_frame) {
        size_t bar = s.rfind('|');
        if (bar != std::string_view::npos) s = s.substr(bar + 1);
      }
      f.s = s;
      f.valid = true;
      return true;
    }
    case ColumnType::kBool: {
      if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
        p += 4;
        f.i = 1;
      } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        p += 5;
        f.i = 0;
      } else {
        return refuse("a boolean field that is not true or false");
      }
      f.valid = true;
      return true;
    }
    case ColumnType::kInt64:
    case ColumnType::kUInt64:
    case ColumnType::kFloat64: {
      if (c != '-' && !is_digit(c)) return refuse("a number field that is not a number");
      const char* b;
      bool integral;
      if (!scan_number(p, end, &b, &integral)) return false;
      size_t len = static_cast<size_t>(p - b);
      bool negative = *b == '-';
      if (integral && negative && len == 2 && b[1] == '0') return refuse("a negative zero");
      if (spec.type == ColumnType::kFloat64 && !integral) {
        char buf[256];
        std::memcpy(buf, b, len);
        buf[len] = '\0';
        errno = 0;
        double v = std::strtod(buf, nullptr);
        if (errno != 0) return refuse("a number out of range");
        f.d = v;
        f.valid = true;
        return true;
      }
      if (!integral) return refuse("an integer field with a fraction or exponent");
      uint64_t v = 0;
      if (!integer_magnitude(b + (negative ? 1 : 0), p, &v)) return false;
      if (spec.type == ColumnType::kUInt64) {
        if (negative) return refuse("an integer out of range");
        f.i = static_cast<int64_t>(v);
      } else {
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (v > limit) return refuse("an integer out of range");
        int64_t iv = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        if (spec.type == ColumnType::kFloat64) {
          f.d = static_cast<double>(iv);
        } else {
          f.i = iv;
        }
      }
      f.valid = true;
      return true;
    }
  }
  return refuse("an unknown column type");
}

// A member's key (p before its opening quote) and the colon after it.
// Escaped or non-ASCII keys are refused: engines may match them differently.
bool LineParser::read_key(const char*& p, const char* end, std::string_view* key) {
  skip_space(p, end);
  if (p >= end || *p != '"') return refuse("a bad object key");
  const char* start = p + 1;
  const char* stop = skip_plain(start, end);
  if (stop >= end || *stop != '"') return refuse("an escaped or non-ASCII key");
  *key = std::string_view(start, static_cast<size_t>(stop - start));
  p = stop + 1;
  skip_space(p, end);
  if (p >= end || *p != ':') return refuse("a missing colon");
  ++p;
  return true;
}

// An object of flat fields: the struct's flag and its field columns.
bool LineParser::read_struct(int col, const char*& p, const char* end) {
  if (*p != '{') return refuse("an object field that is not an object");
  const ColumnSpec& spec = columns_[col];
  // The flag is set before the members are read: {} gives a valid struct whose fields stay NULL.
  fields_[col].i = 1;
  fields_[col].valid = true;
  if (open_empty(p, end, '}')) return true;
  while (true) {
    std::string_view key;
    if (!read_key(p, end, &key)) return false;
    int field = -1;
    // The struct's fields are the spec.fields columns right after it, each named with the struct's
    // name and a dot: for a struct pos, the key x is compared with the tail of pos.x from offset
    // 4.
    for (int c = col + 1; c <= col + spec.fields; ++c) {
      if (columns_[c].name.size() == spec.name.size() + 1 + key.size() &&
          std::string_view(columns_[c].name).substr(spec.name.size() + 1) == key) {
        field = c;
      } else if (lower_names_[c].size() == spec.name.size() + 1 + key.size()) {
        std::string lower(key);
        for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (std::string_view(lower_names_[c]).substr(spec.name.size() + 1) == lower) {
          return refuse("a key that differs from a field only in case");
        }
      }
    }
    if (field < 0) {
      if (!skip_value(p, end, 2)) return false;
    } else {
      if (seen_[field]) return refuse("a duplicate key");
      seen_[field] = 1;
      bool nested = false;
      if (!read_field(field, p, end, &nested)) return false;
      if (nested) return refuse("a nested value inside an object field");
    }
    After next = after_member(p, end, '}');
    if (next == After::kClosed) return true;
    if (next == After::kBad) return refuse("a bad object");
  }
}

// size is the rest of the block, not the line's length: the line's end is found by parsing it, and
// line_end_ is then set just past the newline. After a refusal line_end_ is the end of the block,
// so the caller cannot go on from it.
LineKind LineParser::parse(const char* line, size_t size) {
  const char* p = line;
  const char* end = line + size;
  line_end_ = end;
  if (size > 0 && *p == '\n') {
    line_end_ = p + 1;
    return LineKind::kEmpty;
  }
  if (size == 0) return LineKind::kEmpty;
  for (auto& f : fields_) f.valid = false;
  // Kept apart from valid, as a key given as null is seen but not valid: a second one is still a
  // duplicate.
  std::fill(seen_.begin(), seen_.end(), 0);
  // Grown only here, before the first view into it is taken: a resize later in the line would
  // leave those views dangling. The extra half spares a new allocation when a later block is
  // slightly longer.
  if (scratch_.size() < size) scratch_.resize(size + size / 2 + 64);
  scratch_used_ = 0;
  // Leading spaces, a whitespace-only line: left to the engine's rules.
  if (*p != '{') {
    refuse("a line that does not start with an object");
    return LineKind::kRefused;
  }
  bool deferred = false;
  if (!open_empty(p, end, '}')) {
    while (true) {
      std::string_view key;
      if (!read_key(p, end, &key)) return LineKind::kRefused;
      const char* kstart = key.data();
      size_t klen = key.size();
      uint64_t head = 0, tail = 0;
      if (end - kstart >= 8) {
        // One load and a mask: a short copy would stall on the load that follows it.
        std::memcpy(&head, kstart, 8);
        // Clears what follows the key: for klen 3 the mask is 0xFFFFFF, which with x86's
        // little-endian loads keeps the first three bytes. The result equals the zero-filled short
        // copy below, so a key hashes the same wherever it stands in the block.
        if (klen < 8) head &= (uint64_t{1} << (8 * klen)) - 1;
      } else {
        std::memcpy(&head, kstart, std::min<size_t>(klen, 8));
      }
      // The last eight bytes, overlapping head for keys of 9 to 15. Bytes between the two are not
      // hashed; keys that differ only there share a slot, and classify() tells them apart.
      if (klen > 8) std::memcpy(&tail, kstart + klen - 8, 8);
      uint64_t hash = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ klen;
      hash ^= hash >> 29;
      int col = classify(key, hash);
      if (col == -2) {
        refuse("a key that differs from a field only in case");
        return LineKind::kRefused;
      }
      if (col < 0) {
        if (!skip_value(p, end, 1)) return LineKind::kRefused;
      } else {
        if (seen_[col]) {
          refuse("a duplicate key");
          return LineKind::kRefused;
        }
        seen_[col] = 1;
        if (!read_field(col, p, end, &deferred)) return LineKind::kRefused;
      }
      After next = after_member(p, end, '}');
      if (next == After::kClosed) break;
      if (next == After::kBad) {
        refuse("a bad object");
        return LineKind::kRefused;
      }
    }
  }
  skip_space(p, end);
  if (p != end && *p != '\n') {
    refuse("text after the object");
    return LineKind::kRefused;
  }
  // A last line without a newline ends at end; otherwise the newline is taken in, so the next call
  // starts on the next line's first byte.
  line_end_ = p == end ? p : p + 1;
  return deferred ? LineKind::kDeferred : LineKind::kRow;
}

}  // namespace vexol::fastread
