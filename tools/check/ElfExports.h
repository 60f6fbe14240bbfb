/*
 * What a module's file says about itself: its exported symbols, soname and needed libraries,
 * read from the dynamic section and dynamic symbol table with elfutils' libelf (it reads
 * 32- and 64-bit files of either byte order, so a device module reads as well as a host one).
 */
#ifndef IMAGEEFFECT_CHECK_ELFEXPORTS_H
#define IMAGEEFFECT_CHECK_ELFEXPORTS_H

#include <string>
#include <vector>

namespace android {
namespace check {

struct ElfExports {
    std::vector<std::string> defined;  // exported (global or weak, defined) symbols
    std::string soname;                // empty when the file has none
    std::vector<std::string> needed;
};

/* False, with the reason, when the file is not a readable ELF shared object. */
bool readElfExports(const std::string& path, ElfExports* out, std::string* error);

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_ELFEXPORTS_H
