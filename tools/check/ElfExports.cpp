/*
 * Lists the symbols a shared object defines for others, its soname and the libraries it needs,
 * without loading it. readElfExports opens the file, checks that it is a shared object, then walks
 * its sections once, handing the dynamic symbol table to readSymbols and the dynamic section to
 * readDynamic. Both add to the same ElfExports, in whichever order the sections come.
 */
#include "ElfExports.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace android {
namespace check {

namespace {

/* Closes what readElfExports opened, on every path out. */
struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    ~ElfFile() {
        // The Elf handle goes before the descriptor it reads from.
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

void readSymbols(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, ElfExports* out) {
    Elf_Data* data = elf_getdata(section, nullptr);
    // An entry size of 0 would divide by zero below.
    if (data == nullptr || header.sh_entsize == 0) return;
    const size_t count = header.sh_size / header.sh_entsize;
    // Entry 0 of an ELF symbol table is a reserved null symbol. A table of 240 bytes with 24-byte
    // entries has a count of 10 and gives symbols 1 to 9.
    for (size_t i = 1; i < count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
        const int binding = GELF_ST_BIND(symbol.st_info);
        // An undefined symbol is one the module imports from elsewhere.
        if (symbol.st_shndx == SHN_UNDEF) continue;
        if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
        // sh_link is the index of the string table section that st_name is an offset into. The
        // string belongs to libelf, so push_back's copy is what outlives the file.
        const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name != nullptr && name[0] != '\0') out->defined.push_back(name);
    }
}

void readDynamic(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, ElfExports* out) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || header.sh_entsize == 0) return;
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
        GElf_Dyn entry;
        if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) continue;
        // In other entries d_val may be an address or a size, not a string offset, so they must
        // not reach elf_strptr.
        if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_SONAME) continue;
        const char* name = elf_strptr(elf, header.sh_link, entry.d_un.d_val);
        if (name == nullptr) continue;
        if (entry.d_tag == DT_NEEDED) {
            out->needed.push_back(name);
        } else {
            out->soname = name;
        }
    }
}

}  // namespace

// The lists are appended to, never cleared, so pass an empty ElfExports. On false, *out may
// already hold symbols.
bool readElfExports(const std::string& path, ElfExports* out, std::string* error) {
    // libelf requires this call before it opens any file.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        *error = "libelf is out of date";
        return false;
    }
    ElfFile file;
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        *error = "cannot open " + path;
        return false;
    }
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    GElf_Ehdr ehdr;
    if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF ||
        gelf_getehdr(file.elf, &ehdr) == nullptr) {
        *error = path + " is not an ELF file";
        return false;
    }
    if (ehdr.e_type != ET_DYN) {
        *error = path + " is an ELF file but not a shared object";
        return false;
    }
    bool sawDynamic = false;
    for (Elf_Scn* section = elf_nextscn(file.elf, nullptr); section != nullptr;
         section = elf_nextscn(file.elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        if (header.sh_type == SHT_DYNSYM) readSymbols(file.elf, section, header, out);
        if (header.sh_type == SHT_DYNAMIC) {
            readDynamic(file.elf, section, header, out);
            sawDynamic = true;
        }
    }
    // The search goes by section headers, so a file stripped of them ends here too.
    if (!sawDynamic) {
        *error = path + " has no dynamic section";
        return false;
    }
    return true;
}

}  // namespace check
}  // namespace android
