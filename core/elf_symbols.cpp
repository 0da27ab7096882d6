/*
 * Turns a code address in this process into the mangled name of the function around it.
 * ElfFunctionName finds the loaded object covering the address, takes that object's table from a
 * process-wide cache, loading it on first use, and looks up the address minus the object's load
 * bias. A table keeps its file mapped because the names it returns point into that mapping. One
 * mutex guards the cache and is held through both load and lookup; the two fork functions take and
 * release the same mutex.
 */
#include "core/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vexol {

// A read-only view of a whole file, unmapped when it goes.
class MappedElfFile {
public:
    // An open failure, an empty file or one that is not regular leaves data_ null, which holds()
    // answers with false, so load() needs no separate check.
    explicit MappedElfFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedElfFile() {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    MappedElfFile(const MappedElfFile&) = delete;
    MappedElfFile& operator=(const MappedElfFile&) = delete;

    // Whether [offset, offset + count * each) lies inside the file.
    bool holds(uint64_t offset, uint64_t count, uint64_t each) const {
        if (data_ == nullptr || offset > size_) return false;
        // Dividing the bytes left, rather than multiplying count by each, cannot overflow on a
        // huge count from a damaged header. With 100 bytes left and 24 each, 4 entries fit and 5
        // do not.
        return each == 0 || count <= (size_ - offset) / each;
    }
    const unsigned char* at(uint64_t offset) const { return data_ + offset; }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// Defined here because destroying file_ needs the complete MappedElfFile, which the header only
// declares.
ElfFunctionTable::~ElfFunctionTable() = default;

std::unique_ptr<ElfFunctionTable> ElfFunctionTable::load(const std::string& path) {
    auto mapped = std::make_unique<MappedElfFile>(path);
    const MappedElfFile& file = *mapped;
    if (!file.holds(0, 1, sizeof(Elf64_Ehdr))) return nullptr;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.at(0), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        !file.holds(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr))) {
        return nullptr;
    }
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        // Copied out because e_shoff comes from the file and need not be aligned for the struct.
        // Callers keep i below e_shnum, the range checked above.
        std::memcpy(&sh, file.at(eh.e_shoff + i * sizeof(Elf64_Shdr)), sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr symtab = section(i);
        // sh_link is the index of the string table holding the names, so it is bounded before
        // section() reads it.
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh.e_shnum) continue;
        const Elf64_Shdr strtab = section(symtab.sh_link);
        const uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
        if (!file.holds(symtab.sh_offset, count, sizeof(Elf64_Sym)) ||
            !file.holds(strtab.sh_offset, strtab.sh_size, 1)) {
            return nullptr;
        }
        if (strtab.sh_size > UINT32_MAX) return nullptr;
        auto table = std::unique_ptr<ElfFunctionTable>(new ElfFunctionTable());
        table->strings_ = reinterpret_cast<const char*>(file.at(strtab.sh_offset));
        table->stringsSize_ = strtab.sh_size;
        for (uint64_t s = 0; s < count; ++s) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.at(symtab.sh_offset + s * sizeof(Elf64_Sym)), sizeof sym);
            const int type = ELF64_ST_TYPE(sym.st_info);
            // Undefined symbols have no code in this object, and name offset 0 is the empty name.
            // An offset past the string table would make the length in nameAt wrap around.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
                sym.st_value == 0 || sym.st_name == 0 || sym.st_name >= strtab.sh_size) {
                continue;
            }
            if (table->functions_.size() == kMaxFunctions) return nullptr;
            table->functions_.push_back({sym.st_value,
                                         static_cast<uint32_t>(std::min<uint64_t>(sym.st_size, UINT32_MAX)),
                                         static_cast<uint32_t>(sym.st_name)});
        }
        std::sort(table->functions_.begin(), table->functions_.end(),
                  [](const Function& a, const Function& b) { return a.start < b.start; });
        table->functions_.shrink_to_fit();
        // Moving the pointer leaves the mapping where it is, so strings_ stays valid.
        table->file_ = std::move(mapped);
        return table;
    }
    return nullptr;  // stripped
}

std::string_view ElfFunctionTable::nameAt(uint64_t value) const {
    // The last function starting at or below value; aliases share a start,
    // and any of them names the code.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), value,
                               [](uint64_t v, const Function& f) { return v < f.start; });
    // Nothing starts at or below value; an empty table ends here too.
    if (it == functions_.begin()) return {};
    --it;
    // A symbol of size 0 covers just its own start. A function at 0x1000 of size 0x20 covers
    // 0x101f, while 0x1020 lies past it and gets no name.
    if (value - it->start >= std::max<uint64_t>(it->size, 1)) return {};
    // Bounded by the table's end: a name without its terminator is cut there.
    const char* name = strings_ + it->name;
    return std::string_view(name, strnlen(name, stringsSize_ - it->name));
}

namespace {

struct TableCache {
    std::mutex mutex;
    // By file path; null for a file without a usable table, so it is read
    // only once as well.
    std::unordered_map<std::string, std::unique_ptr<ElfFunctionTable>> tables;
};

TableCache& tableCache() {
    static TableCache* cache = new TableCache();  // used by threads outliving static destruction
    return *cache;
}

// Passed through dl_iterate_phdr's data pointer: address is the question, the other fields are
// findObject's answer.
struct ObjectOf {
    uintptr_t address = 0;
    bool found = false;
    std::string path;
    uintptr_t bias = 0;
};

int findObject(dl_phdr_info* info, size_t, void* data) {
    auto* want = static_cast<ObjectOf*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Comparing the distance from start avoids computing the segment's end, which could
        // overflow.
        if (want->address >= start && want->address - start < ph.p_memsz) {
            want->found = true;
            // The program itself has no name here; its file is still at hand.
            want->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                                                                                   : "/proc/self/exe";
            want->bias = info->dlpi_addr;
            // A nonzero result ends the walk over the loaded objects.
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::string ElfFunctionName(const void* address) {
    ObjectOf object;
    object.address = reinterpret_cast<uintptr_t>(address);
    dl_iterate_phdr(&findObject, &object);
    if (!object.found) return {};
    TableCache& cache = tableCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.tables.find(object.path);
    if (it == cache.tables.end()) {
        it = cache.tables.emplace(object.path, ElfFunctionTable::load(object.path)).first;
    }
    if (!it->second) return {};
    // With a bias of 0x7f0000000000, address 0x7f0000001234 is looked up as 0x1234. The name is
    // copied out of the mapping before the lock is released.
    return std::string(it->second->nameAt(object.address - object.bias));
}

// The mutex is not recursive, so the forking thread must not call ElfFunctionName until the
// matching unlock.
void LockElfSymbolCacheForFork() { tableCache().mutex.lock(); }

void UnlockElfSymbolCacheAfterFork() { tableCache().mutex.unlock(); }

}  // namespace vexol
