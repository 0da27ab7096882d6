/*
 * Checks JSON text with a recursive-descent parser and builds the lookup helpers on top of it. A
 * Reader walks the text once through a single cursor, pos_; each parsing method consumes what it
 * accepts and returns false at the first error, leaving the cursor where it stopped, so a Reader
 * is not reused after a failure. parseJsonObject collects the top-level members, and the key and
 * value lookups parse the whole text again on every call. jsonUnquote runs the same string parser
 * on one literal.
 */
#include "support/json_check.h"

#include <set>

namespace vexol::test {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    // Parses an object; on top level, collects members into out.
    bool object(std::vector<JsonMember>* out) {
        if (!eat('{')) return false;
        std::set<std::string> seen;
        skipWs();
        if (eat('}')) return true;
        for (;;) {
            // After a comma the loop expects another key, which is why a trailing comma as in
            // {"a":1,} fails.
            skipWs();
            std::string key;
            if (!string(&key)) return false;
            if (!seen.insert(key).second) return false;
            skipWs();
            if (!eat(':')) return false;
            skipWs();
            const size_t start = pos_;
            if (!value()) return false;
            // The slice is taken before the following whitespace is skipped. For {"a": 12 } start
            // is 6 and pos_ is 8, giving "12".
            if (out != nullptr) out->push_back({key, std::string(text_.substr(start, pos_ - start))});
            skipWs();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }

    // Decodes into out when it is given; with nullptr it applies the same checks and stores
    // nothing.
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (pos_ < text_.size()) {
            // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative
            // and fail the control character test below.
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(static_cast<char>(c));
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': if (out) out->push_back(e); break;
                case 'b': if (out) out->push_back('\b'); break;
                case 'f': if (out) out->push_back('\f'); break;
                case 'n': if (out) out->push_back('\n'); break;
                case 'r': if (out) out->push_back('\r'); break;
                case 't': if (out) out->push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(&cp)) return false;
                    if (out) appendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

private:
    bool value() {
        if (pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
            // Nested objects are checked in full, repeated keys included, but their members are
            // not collected.
            case '{': return object(nullptr);
            case '[': return array();
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool array() {
        if (!eat('[')) return false;
        skipWs();
        if (eat(']')) return true;
        for (;;) {
            skipWs();
            if (!value()) return false;
            skipWs();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    bool number() {
        eat('-');
        // A leading zero ends the integer part. For 01 the number stops after 0, and the caller
        // rejects the 1 because it expects a comma or a closing bracket.
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    bool digits() {
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Shifts four digits into cp, which the caller must set to 0: 00e9 gives 0xE9.
    bool hex4(unsigned* cp) {
        if (text_.size() - pos_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            *cp <<= 4;
            if (h >= '0' && h <= '9') *cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') *cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') *cp |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
        }
        return true;
    }

    // For example, 0xE9 takes the two-byte branch and becomes C3 A9.
    static void appendUtf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void skipWs() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<JsonMember>> parseJsonObject(std::string_view text) {
    Reader reader(text);
    std::vector<JsonMember> members;
    // Without atEnd, text after the closing brace would be accepted.
    if (!reader.object(&members) || !reader.atEnd()) return std::nullopt;
    return members;
}

bool isValidJsonObject(std::string_view text) { return parseJsonObject(text).has_value(); }

std::vector<std::string> jsonKeys(std::string_view text) {
    std::vector<std::string> keys;
    if (auto members = parseJsonObject(text))
        for (auto& m : *members) keys.push_back(std::move(m.key));
    return keys;
}

std::optional<std::string> jsonRawValue(std::string_view text, std::string_view key) {
    auto members = parseJsonObject(text);
    if (!members) return std::nullopt;
    for (auto& m : *members)
        if (m.key == key) return std::move(m.raw);
    return std::nullopt;
}

std::optional<std::string> jsonUnquote(std::string_view raw) {
    Reader reader(raw);
    std::string out;
    if (!reader.string(&out) || !reader.atEnd()) return std::nullopt;
    return out;
}

}  // namespace vexol::test
