/*
 * Turns PTX text into kernels and module variables by scanning characters and words rather than
 * parsing the full grammar. readPtx strips the comments, then walks the text with a brace depth: a
 * semicolon at depth zero ends a module-scope statement, while .entry starts a kernel whose
 * signature, directives and body are consumed in one step. The body goes to readBody, which splits
 * it into statements and adds up registers, shared and local bytes. Sizes of parameters, variables
 * and registers alike come from declarationBytes. The helpers pass views into the stripped text,
 * and names are copied into the result before that text goes away.
 */
#include "sim/stack/cuda/ptx_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vexol::sim::driver {
namespace {

// std::isspace is undefined for negative values, so bytes above 127 must become unsigned first.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// A dot counts as part of a word, so ld.shared is one word; declarationBytes, which needs the
// dotted pieces apart, tests for the dot itself.
bool isIdent(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' || c == '.';
}

// PTX without its comments (// to end of line, /* ... */).
std::string stripComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
            // The skip stops on the newline and the for loop then steps over it, so it is put back
            // here to keep words on neighbouring lines apart.
            out += '\n';
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            // end + 1 is the closing slash, which the loop's increment passes. An unclosed comment
            // swallows the rest of the text.
            i = end == std::string_view::npos ? text.size() : end + 1;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Bytes of a PTX scalar type (.b32, .u64, .f16x2, .pred ...); 0 if unknown.
size_t typeBytes(std::string_view type) {
    if (type == ".pred") return 0;
    size_t bits = 0;
    for (char c : type)
        if (std::isdigit(static_cast<unsigned char>(c))) bits = bits * 10 + size_t(c - '0');
    // The digits were run together: .f16x2 reads as 162, 162 / 10 * 2 is 32 bits, and the result
    // is 4 bytes.
    if (type.find("x2") != std::string_view::npos) bits = bits / 10 * 2;  // f16x2 = 32 bits
    // Words without digits, such as .align or .global, give 0, and so does .v4, since 4 / 8 rounds
    // down.
    return bits / 8;
}

size_t parseNumber(std::string_view s) {
    size_t v = 0;
    // Reading stops at the first non-digit, so "12>" gives 12. Without a leading digit, or on
    // overflow, v stays 0.
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The size of one declaration "... .type name[N][M]" (or a scalar), in bytes.
size_t declarationBytes(std::string_view decl) {
    size_t elem = 0;
    size_t pos = 0;
    while ((pos = decl.find('.', pos)) != std::string_view::npos) {
        size_t end = pos + 1;
        while (end < decl.size() && isIdent(decl[end]) && decl[end] != '.') ++end;
        // The last word with a size wins. The first variable's statement can carry the module
        // header: in ".version 7.8" the .8 gives 1 byte, which a later .b32 replaces with 4.
        if (size_t b = typeBytes(decl.substr(pos, end - pos)); b > 0) elem = b;
        pos = end;
    }
    size_t count = 1;
    for (size_t b = decl.find('['); b != std::string_view::npos; b = decl.find('[', b + 1)) {
        const size_t e = decl.find(']', b);
        if (e == std::string_view::npos) break;
        // Empty brackets parse as 0 and count as 1. For .b32 t[2][3] the result is 4 * 2 * 3 = 24.
        count *= std::max<size_t>(1, parseNumber(decl.substr(b + 1, e - b - 1)));
    }
    return elem * count;
}

// The identifier a declaration names: the last word before '[' , '=' or
// the end.
std::string declaredName(std::string_view decl) {
    // A character that is not found gives npos, the largest size_t, so it drops out of the
    // minimum.
    size_t end = std::min({decl.find('['), decl.find('='), decl.size()});
    while (end > 0 && isSpace(decl[end - 1])) --end;
    size_t start = end;
    while (start > 0 && (isIdent(decl[start - 1]))) --start;
    return std::string(decl.substr(start, end - start));
}

// The statements of `body` split at ';' and '{' / '}'.
std::vector<std::string_view> statements(std::string_view body) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Running one step past the last character flushes a final piece that has no terminator. The
    // pieces are views into body, which must outlive them.
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == ';' || body[i] == '{' || body[i] == '}') {
            std::string_view s = body.substr(start, i - start);
            while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
            while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
            if (!s.empty()) out.push_back(s);
            start = i + 1;
        }
    }
    return out;
}

bool startsWithWord(std::string_view s, std::string_view word) {
    return s.starts_with(word) && (s.size() == word.size() || !isIdent(s[word.size()]));
}

void readBody(std::string_view body, PtxKernel& k) {
    int regs32 = 0;
    bool anyReg = false;
    size_t shared = 0, local = 0;
    for (std::string_view st : statements(body)) {
        if (startsWithWord(st, ".reg")) {
            // ".reg .b64 %rd<12>" or ".reg .b32 %r1, %r2"
            anyReg = true;
            // Rounds up to whole 32-bit registers: .b16 gives (2 + 3) / 4 = 1 and .b64 gives 2, so
            // %rd<12> adds 24 below.
            const size_t words = std::max<size_t>(1, (declarationBytes(st) + 3) / 4);
            size_t n = 1;
            if (size_t lt = st.find('<'); lt != std::string_view::npos)
                n = parseNumber(st.substr(lt + 1));
            else
                n = size_t(std::count(st.begin(), st.end(), ',')) + 1;
            if (st.find(".pred") == std::string_view::npos) regs32 += int(n * std::min<size_t>(words, 2));
        } else if (st.find(".shared") != std::string_view::npos && !startsWithWord(st, "ld") &&
                   !startsWithWord(st, "st") && st.front() == '.') {
            // The leading dot keeps instructions such as ld.shared.u32 out. Sizes are summed
            // without alignment padding.
            shared += declarationBytes(st);
        } else if (startsWithWord(st, ".local")) {
            local += declarationBytes(st);
        }
    }
    // A kernel that declares nothing but predicates gets 0 here, not an unset value.
    if (!k.resources.registersPerThread && anyReg) k.resources.registersPerThread = std::min(regs32, 255);
    if (shared > 0) k.resources.staticSharedBytes = int(shared);
    if (local > 0) k.resources.localBytesPerThread = int(local);
}

}  // namespace

bool isPtx(std::string_view image) {
    // Bounds the work on large images; a .version that starts beyond the first 4096 bytes is not
    // seen.
    const std::string text = stripComments(image.substr(0, std::min<size_t>(image.size(), 4096)));
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text.compare(first, 8, ".version") == 0;
}

PtxModule readPtx(std::string_view ptx) {
    PtxModule out;
    const std::string text = stripComments(ptx);
    const std::string_view t(text);
    size_t pos = 0;
    int depth = 0;
    size_t stmtStart = 0;
    while (pos < t.size()) {
        const char c = t[pos];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (depth == 0 && c == ';') {
            // A module-scope statement: a variable.
            std::string_view st = t.substr(stmtStart, pos - stmtStart);
            while (!st.empty() && isSpace(st.front())) st.remove_prefix(1);
            const bool global = st.find(".global") != std::string_view::npos;
            const bool constant = st.find(".const") != std::string_view::npos;
            // A function prototype also ends in a semicolon at depth zero and can mention .global
            // in a pointer parameter, so such statements are turned away.
            if ((global || constant) && st.find(".entry") == std::string_view::npos &&
                st.find(".func") == std::string_view::npos)
                out.variables.push_back({declaredName(st), declarationBytes(st), constant});
            stmtStart = pos + 1;
        }
        if (depth == 0 && (c == '}' || c == '{')) stmtStart = pos + 1;
        if (depth == 0 && t.compare(pos, 6, ".entry") == 0 && (pos == 0 || !isIdent(t[pos - 1]))) {
            size_t n = pos + 6;
            while (n < t.size() && isSpace(t[n])) ++n;
            size_t e = n;
            while (e < t.size() && isIdent(t[e])) ++e;
            PtxKernel k;
            k.name = std::string(t.substr(n, e - n));
            size_t open = t.find('(', e), brace = t.find('{', e);
            // A parenthesis after the brace belongs to the body, which means the kernel has no
            // parameter list.
            if (open != std::string_view::npos && open < brace) {
                const size_t close = t.find(')', open);
                for (std::string_view p : statements(t.substr(open + 1, close - open - 1))) {
                    size_t from = 0;
                    while (from <= p.size()) {
                        size_t comma = p.find(',', from);
                        std::string_view one = p.substr(from, comma == std::string_view::npos ? p.npos : comma - from);
                        // ".param .align 8 .b8 p[24]" gives 24. An empty list yields no
                        // statements, so paramSizes stays empty.
                        if (one.find(".param") != std::string_view::npos) k.paramSizes.push_back(declarationBytes(one));
                        if (comma == std::string_view::npos) break;
                        from = comma + 1;
                    }
                }
                brace = t.find('{', close);
            }
            // Directives between the signature and the body (.maxnreg, .maxntid).
            if (brace != std::string_view::npos) {
                const std::string_view header = t.substr(e, brace - e);
                std::optional<int> maxnreg;
                if (size_t m = header.find(".maxnreg"); m != std::string_view::npos) {
                    const size_t digits = header.find_first_of("0123456789", m);
                    if (digits != std::string_view::npos) maxnreg = int(parseNumber(header.substr(digits)));
                }
                int d = 0;
                size_t end = brace;
                for (; end < t.size(); ++end) {
                    if (t[end] == '{') ++d;
                    // Counting starts at the opening brace itself, so d returns to 0 at its match.
                    // If none exists, end is the text size and the body runs to the end.
                    if (t[end] == '}' && --d == 0) break;
                }
                readBody(t.substr(brace + 1, end - brace - 1), k);
                // Must follow readBody, which would otherwise leave the count from the .reg lines
                // in place.
                if (maxnreg) k.resources.registersPerThread = maxnreg;
                // Jumps to the closing brace, so the main loop sees neither brace of this body and
                // depth stays 0.
                pos = end;
                stmtStart = end + 1;
            }
            out.kernels.push_back(std::move(k));
        }
        ++pos;
    }
    return out;
}

}  // namespace vexol::sim::driver
