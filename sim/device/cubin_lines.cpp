/*
 * Maps instruction offsets in a cubin's functions to source lines by decoding the image's
 * .debug_line section. The read step collects the function symbols, pairs each relocated address
 * in the line section with a function, then runs the line programs with those pairs. Finished
 * sequences are stored under the function's name, sorted by offset, and the queries search them
 * there. Names are copied into the table, so the cubin bytes may go once it is built.
 */
#include "sim/device/cubin_lines.h"

#include <algorithm>

#include "sim/device/cubin_elf.h"

namespace vexol::sim {
namespace {

// A cursor over a byte range; every read fails once past the end.
struct Reader {
    std::string_view bytes;
    size_t pos = 0;
    // Stays false once set, so a caller can make several reads and test it once at the end.
    bool ok = true;

    template <typename T>
    T fixed() {
        T v{};
        if (!readAt(bytes, pos, &v)) ok = false;
        pos += sizeof(T);
        return v;
    }
    uint64_t uleb() {
        uint64_t v = 0;
        // Seven bits a byte, lowest group first: 0x90 0x03 gives 16 + (3 << 7) = 400. The tenth
        // byte is shifted by 63; an eleventh fails the read.
        for (int shift = 0; ok; shift += 7) {
            if (pos >= bytes.size() || shift > 63) { ok = false; break; }
            const uint8_t b = uint8_t(bytes[pos++]);
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    }
    int64_t sleb() {
        int64_t v = 0;
        int shift = 0;
        uint8_t b = 0;
        do {
            if (pos >= bytes.size() || shift > 63) { ok = false; return 0; }
            b = uint8_t(bytes[pos++]);
            v |= int64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign, copied into the bits above: a lone 0x7f reads as
        // 127, then OR with -128 makes it -1.
        if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
        return v;
    }
    std::string_view str() {
        const std::string_view s = cStringAt(bytes, pos);
        if (pos >= bytes.size()) ok = false;
        // The extra one steps over the NUL, so reading the empty string that closes a list also
        // moves past it.
        pos += s.size() + 1;
        return s;
    }
};

// DWARF line-program opcodes.
enum : uint8_t {
    kCopy = 1, kAdvancePc, kAdvanceLine, kSetFile, kSetColumn, kNegateStmt, kSetBasicBlock,
    kConstAddPc, kFixedAdvancePc,
};
enum : uint8_t { kEndSequence = 1, kSetAddress = 2, kDefineFile = 3 };

}  // namespace

std::optional<CubinLineTable> CubinLineTable::read(std::string_view cubin) {
    const CubinElf elf(cubin);
    if (!elf.valid()) return std::nullopt;
    CubinLineTable table;
    // Which function a relocated address names: the function symbol itself,
    // or the section symbol of the function's own section.
    std::map<uint16_t, std::string> functionInSection;
    for (const auto& sym : elf.symbols()) {
        if (sym.type != CubinElf::kFuncSymbol || sym.name.empty()) continue;
        table.functions_[std::string(sym.name)] = sym.size;
        // One function per section: a later function symbol in the same section replaces an
        // earlier one.
        functionInSection[sym.section] = std::string(sym.name);
    }
    const auto& sections = elf.sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].name != ".debug_line") continue;
        std::map<uint64_t, Relocated> functionAt;  // relocated offset -> function
        for (const auto& r : elf.relocationsFor(i)) {
            if (r.symbol >= elf.symbols().size()) continue;
            const auto& sym = elf.symbols()[r.symbol];
            // Looked up by section rather than by symbol name, so function symbols and section
            // symbols take the same path.
            auto fn = functionInSection.find(sym.section);
            if ((sym.type == CubinElf::kFuncSymbol || sym.type == CubinElf::kSectionSymbol) &&
                fn != functionInSection.end())
                functionAt[r.offset] = {fn->second, r.addend};
        }
        table.readLineProgram(sections[i].bytes, functionAt);
    }
    return table;
}

void CubinLineTable::readLineProgram(std::string_view section,
                                     const std::map<uint64_t, Relocated>& functionAt) {
    size_t unitStart = 0;
    while (unitStart + 4 <= section.size()) {
        Reader in{section, unitStart};
        const uint32_t length = in.fixed<uint32_t>();
        // 64-bit DWARF (0xffffffff) and reserved lengths are not read.
        if (!in.ok || length >= 0xfffffff0u || section.size() - in.pos < length) return;
        const size_t unitEnd = in.pos + length;
        // Set before the checks below, so that a continue on an unreadable unit moves on to the
        // next one instead of looping on the same bytes.
        unitStart = unitEnd;
        // Cut at the unit's end but not at its start: positions stay relative to the whole
        // section, as the relocation offsets in functionAt are.
        in.bytes = section.substr(0, unitEnd);

        const uint16_t version = in.fixed<uint16_t>();
        if (version < 2 || version > 4) continue;
        const uint32_t headerLength = in.fixed<uint32_t>();
        // The header length counts from just after its own field. Jumping there later, rather than
        // going on from the file list, skips any header content not parsed here.
        const size_t programStart = in.pos + headerLength;
        const uint8_t minInstruction = in.fixed<uint8_t>();
        if (version >= 4) (void)in.fixed<uint8_t>();  // maximum operations per instruction
        (void)in.fixed<uint8_t>();                     // default is_stmt
        const int8_t lineBase = in.fixed<int8_t>();
        const uint8_t lineRange = in.fixed<uint8_t>();
        const uint8_t opcodeBase = in.fixed<uint8_t>();
        if (!in.ok || lineRange == 0 || opcodeBase == 0) continue;
        // opcodeBase is one more than the last standard opcode, so a base of 10 is followed by
        // nine counts. Slot 0 stays unused.
        std::vector<uint8_t> operandCounts(opcodeBase, 0);
        for (uint8_t op = 1; op < opcodeBase; ++op) operandCounts[op] = in.fixed<uint8_t>();
        std::vector<std::string> dirs;
        for (std::string_view d = in.str(); in.ok && !d.empty(); d = in.str()) dirs.emplace_back(d);
        // The unit's file numbers (from 1) as indices into files_.
        std::vector<uint32_t> unitFiles;
        auto addFile = [&](std::string_view name, uint64_t dir) {
            files_.push_back({std::string(name), dir >= 1 && dir <= dirs.size() ? dirs[dir - 1] : ""});
            // Taken after the push, so the stored index is one-based and 0 is left to mean no
            // file.
            unitFiles.push_back(uint32_t(files_.size()));
        };
        for (std::string_view f = in.str(); in.ok && !f.empty(); f = in.str()) {
            const uint64_t dir = in.uleb();
            (void)in.uleb();  // modification time
            (void)in.uleb();  // length
            addFile(f, dir);
        }
        if (!in.ok || programStart > unitEnd) continue;
        in.pos = programStart;

        // The state machine; rows go to the sequence's function, if any.
        uint64_t address = 0;
        uint64_t file = 1;
        int64_t line = 1;
        const std::string* function = nullptr;
        Sequence sequence;
        auto fileIndex = [&]() -> uint32_t {
            return file >= 1 && file <= unitFiles.size() ? unitFiles[file - 1] : 0;
        };
        auto emitRow = [&] {
            // The line is kept signed because advances can take it below 1; a row outside the
            // 32-bit range is dropped, but the state carries on.
            if (line > 0 && line <= int64_t(UINT32_MAX))
                sequence.rows.push_back({address, fileIndex(), uint32_t(line)});
        };
        auto reset = [&] {
            address = 0;
            file = 1;
            line = 1;
            function = nullptr;
            sequence = {};
        };
        while (in.ok && in.pos < unitEnd) {
            const uint8_t op = in.fixed<uint8_t>();
            if (op >= opcodeBase) {
                // A special opcode moves address and line together and emits a row. With base 10,
                // line base -5, range 14 and instruction length 1, opcode 75 gives adjusted 65:
                // address +4, line -5 + 9 = +4.
                const uint8_t adjusted = uint8_t(op - opcodeBase);
                address += uint64_t(adjusted / lineRange) * minInstruction;
                line += lineBase + adjusted % lineRange;
                emitRow();
                continue;
            }
            switch (op) {
                case 0: {  // extended
                    const uint64_t size = in.uleb();
                    const size_t next = in.pos + size_t(size);
                    // A bad size ends this unit's program. Sequences already stored stay; the one
                    // in progress is lost.
                    if (size == 0 || next > unitEnd) { in.ok = false; break; }
                    const uint8_t ext = in.fixed<uint8_t>();
                    if (ext == kEndSequence) {
                        sequence.end = address;
                        if (function != nullptr && !sequence.rows.empty()) {
                            // Stable, so rows sharing an offset keep the order they were emitted
                            // in, and lineOf() picks the last of them.
                            std::stable_sort(sequence.rows.begin(), sequence.rows.end(),
                                             [](const Row& a, const Row& b) { return a.offset < b.offset; });
                            sequences_[*function].push_back(std::move(sequence));
                        }
                        reset();
                    } else if (ext == kSetAddress && size == 9) {
                        // The position is now that of the address operand, the very place its
                        // relocation patches. With no match the function is null, and the rows are
                        // discarded at the sequence's end.
                        const auto fn = functionAt.find(in.pos);
                        function = fn != functionAt.end() ? &fn->second.function : nullptr;
                        // An offset into the function's own section (which
                        // starts with it): what is stored plus the addend.
                        address = in.fixed<uint64_t>() + uint64_t(fn != functionAt.end() ? fn->second.addend : 0);
                    } else if (ext == kDefineFile) {
                        const std::string_view name = in.str();
                        addFile(name, in.uleb());
                    }
                    // Goes by the declared size, which skips unknown extended opcodes and operands
                    // left unread, such as a defined file's time and length.
                    in.pos = next;
                    break;
                }
                case kCopy: emitRow(); break;
                case kAdvancePc: address += in.uleb() * minInstruction; break;
                case kAdvanceLine: line += in.sleb(); break;
                case kSetFile: file = in.uleb(); break;
                // Advances the address as special opcode 255 would, with no line change and no
                // row: base 10 and range 14 give 245 / 14 = 17 instructions.
                case kConstAddPc: address += uint64_t((255 - opcodeBase) / lineRange) * minInstruction; break;
                case kFixedAdvancePc: address += in.fixed<uint16_t>(); break;
                default:  // known to take no operand, or skipped by its count
                    // Opcodes at or above opcodeBase were handled earlier, so this index is in
                    // range.
                    for (uint8_t n = 0; n < operandCounts[op]; ++n) (void)in.uleb();
                    break;
            }
        }
    }
}

bool CubinLineTable::hasFunction(std::string_view function) const {
    return functions_.find(function) != functions_.end();
}

std::optional<CubinSourceLine> CubinLineTable::lineOf(std::string_view function, uint64_t pcOffset) const {
    auto it = sequences_.find(function);
    if (it == sequences_.end()) return std::nullopt;
    for (const Sequence& s : it->second) {
        // front() needs a row, which holds because only sequences with rows are stored. The end is
        // exclusive.
        if (pcOffset < s.rows.front().offset || pcOffset >= s.end) continue;
        // The last row at or before the offset.
        auto row = std::upper_bound(s.rows.begin(), s.rows.end(), pcOffset,
                                    [](uint64_t pc, const Row& r) { return pc < r.offset; });
        // Cannot step before the first row, since the offset is at or past it. With rows at 0, 16
        // and 48, offset 24 finds 48 and steps back to 16.
        --row;
        if (row->file == 0) return std::nullopt;
        const File& f = files_[row->file - 1];
        return CubinSourceLine{f.name, f.dir, row->line};
    }
    return std::nullopt;
}

std::vector<uint32_t> CubinLineTable::linesOf(std::string_view function) const {
    std::vector<uint32_t> out;
    auto it = sequences_.find(function);
    if (it == sequences_.end()) return out;
    // One entry per row, so a line that several rows name is repeated.
    for (const Sequence& s : it->second)
        for (const Row& r : s.rows) out.push_back(r.line);
    return out;
}

}  // namespace vexol::sim
