# Finds Debian's builds of the Android utility and log libraries and exposes them as
# imported targets under the names a device build uses: android::utils, android::log and
# android::base.
#
# Debian installs them in an "android" folder of their own, with no pkg-config files, so
# they are looked for by path. Their headers are included as on a device (<utils/RefBase.h>,
# <log/log.h>) and marked SYSTEM so that their own warnings do not drown ours.

set(_android_hint_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)

find_path(ANDROID_PLATFORM_INCLUDE_DIR utils/RefBase.h
    PATHS /usr/include/android NO_DEFAULT_PATH)
find_path(ANDROID_LOG_INCLUDE_DIR log/log.h
    PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(ANDROID_UTILS_LIBRARY utils
    PATHS ${_android_hint_lib} NO_DEFAULT_PATH)
find_library(ANDROID_LOG_LIBRARY log
    PATHS ${_android_hint_lib} NO_DEFAULT_PATH)
find_path(ANDROID_BASE_INCLUDE_DIR android-base/parseint.h
    PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(ANDROID_BASE_LIBRARY base
    PATHS ${_android_hint_lib} NO_DEFAULT_PATH)

if(NOT ANDROID_PLATFORM_INCLUDE_DIR OR NOT ANDROID_UTILS_LIBRARY)
    message(FATAL_ERROR
        "Android's libutils was not found (looked for utils/RefBase.h in /usr/include/android "
        "and libutils.so in ${_android_hint_lib}). Install the Debian package "
        "android-libutils-dev: apt-get install android-libutils-dev android-liblog-dev")
endif()
if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
    message(FATAL_ERROR
        "Android's liblog was not found (looked for log/log.h in /usr/include/android and "
        "liblog.so in ${_android_hint_lib}). Install the Debian package android-liblog-dev: "
        "apt-get install android-liblog-dev")
endif()

if(NOT ANDROID_BASE_INCLUDE_DIR OR NOT ANDROID_BASE_LIBRARY)
    message(FATAL_ERROR
        "Android's libbase was not found (looked for android-base/parseint.h in "
        "/usr/include/android and libbase.so in ${_android_hint_lib}). Install the Debian "
        "package android-libbase-dev: apt-get install android-libbase-dev")
endif()

get_filename_component(ANDROID_PLATFORM_LIBRARY_DIR ${ANDROID_UTILS_LIBRARY} DIRECTORY)

# g++ does not know the clang-only attribute in Vector.h nor the clang pragmas of the log
# headers; TypeHelpers.h memmoves non-trivial types on purpose.
set(_android_compat_flags
    $<$<CXX_COMPILER_ID:GNU>:-Wno-attributes -Wno-unknown-pragmas -Wno-class-memaccess>)

add_library(android::log SHARED IMPORTED GLOBAL)
set_target_properties(android::log PROPERTIES
    IMPORTED_LOCATION ${ANDROID_LOG_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_LOG_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_LOG_INCLUDE_DIR}
    INTERFACE_COMPILE_OPTIONS "${_android_compat_flags}")

add_library(android::utils SHARED IMPORTED GLOBAL)
set_target_properties(android::utils PROPERTIES
    IMPORTED_LOCATION ${ANDROID_UTILS_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_PLATFORM_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_PLATFORM_INCLUDE_DIR}
    INTERFACE_COMPILE_OPTIONS "${_android_compat_flags}"
    INTERFACE_LINK_LIBRARIES android::log)

# The programs' number parsing, splitting and file reading (<android-base/parseint.h>,
# strings.h, file.h), as on a device.
add_library(android::base SHARED IMPORTED GLOBAL)
set_target_properties(android::base PROPERTIES
    IMPORTED_LOCATION ${ANDROID_BASE_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_BASE_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_BASE_INCLUDE_DIR}
    INTERFACE_COMPILE_OPTIONS "${_android_compat_flags}"
    INTERFACE_LINK_LIBRARIES android::log)

# Executables and libraries find the folder at run time without LD_LIBRARY_PATH.
list(APPEND CMAKE_BUILD_RPATH ${ANDROID_PLATFORM_LIBRARY_DIR})
list(APPEND CMAKE_INSTALL_RPATH ${ANDROID_PLATFORM_LIBRARY_DIR})
