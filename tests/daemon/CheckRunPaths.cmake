# Fails when an ELF file has an empty or relative entry in its run path (RUNPATH or RPATH):
# the loader reads those against the folder the program was started in, so a library or a
# plug-in would be loaded from wherever the user happens to be. $ORIGIN entries are relative
# to the file itself and fine.
#
#   cmake -DFOLDERS=<folder;...> -DBUILD_DIR=<build folder> -DINSTALL_DIR=<scratch> -P this
#
# Walks the folders (the build tree's programs, libraries and plug-ins), then installs the
# build into INSTALL_DIR and walks that too.

function(check_folder folder out)
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${folder}/*")
    set(bad "")
    set(count 0)
    foreach(file ${files})
        if(file MATCHES "/CMakeFiles/" OR IS_SYMLINK "${file}")
            continue()
        endif()
        # READ_ELF leaves the variables of a file without the entry as they were.
        unset(runpath)
        unset(rpath)
        unset(not_elf)
        file(READ_ELF "${file}" RUNPATH runpath RPATH rpath CAPTURE_ERROR not_elf)
        if(not_elf)
            continue()
        endif()
        math(EXPR count "${count} + 1")
        foreach(kind runpath rpath)
            set(value "${${kind}}")
            if(value STREQUAL "")
                continue()
            endif()
            # READ_ELF gives the entries as a list: an empty entry is an empty element.
            string(REPLACE ";" ":" shown "${value}")
            if(value MATCHES "(^|;)(;|$)")
                list(APPEND bad "${file}: an empty ${kind} entry in [${shown}]")
            endif()
            string(REPLACE ";" "\n" entries "${value}")
            string(REGEX MATCHALL "[^\n]+" entries "${entries}")
            foreach(entry ${entries})
                if(NOT entry MATCHES "^(/|\\$ORIGIN|\\$\\{ORIGIN\\})")
                    list(APPEND bad "${file}: the relative ${kind} entry '${entry}' in [${shown}]")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(count EQUAL 0)
        list(APPEND bad "${folder}: no ELF file found to check")
    endif()
    message(STATUS "${folder}: ${count} ELF files")
    set(${out} "${bad}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(folder ${FOLDERS})
    check_folder("${folder}" found)
    list(APPEND problems ${found})
endforeach()

file(REMOVE_RECURSE "${INSTALL_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${INSTALL_DIR}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
    list(APPEND problems "cmake --install ${BUILD_DIR} failed: ${installed}")
else()
    check_folder("${INSTALL_DIR}" found)
    list(APPEND problems ${found})
    file(REMOVE_RECURSE "${INSTALL_DIR}")
endif()

if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "run paths the loader would read against the current folder:\n  ${text}")
endif()
