#pragma once
// A small strict JSON reader for tests: checks that a line is exactly one JSON
// object and gives back its top-level members in order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexol::test {

// True when text is one complete JSON object and nothing else (no leading or
// trailing bytes, whitespace included). Stricter than RFC 8259 in one point:
// a key repeated within one object makes the text invalid.
bool isValidJsonObject(std::string_view text);

struct JsonMember {
    std::string key;  // unescaped
    std::string raw;  // the value exactly as written (strings keep their quotes)
};

// The top-level members of a valid object, in order; nullopt when invalid.
std::optional<std::vector<JsonMember>> parseJsonObject(std::string_view text);

// The keys of a valid object, in order (empty when invalid).
std::vector<std::string> jsonKeys(std::string_view text);

// The raw text of one top-level member's value, nullopt when the object is
// invalid or has no such key.
std::optional<std::string> jsonRawValue(std::string_view text, std::string_view key);

// The decoded contents of a JSON string literal (quotes included in raw);
// \uXXXX escapes become UTF-8. nullopt when raw is not a valid string literal.
std::optional<std::string> jsonUnquote(std::string_view raw);

}  // namespace vexol::test
