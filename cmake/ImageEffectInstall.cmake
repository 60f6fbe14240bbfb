# What `cmake --install` puts in place: the SDK for plug-in authors and camera integrators
# (headers under include/imageeffect, the libraries, the CMake package ImageEffect and the
# pkg-config file imageeffect.pc), the sample plug-ins and imageeffect-camera.
#
# Include it once from the top-level CMakeLists.txt, anywhere after project(): the rules are
# added when the top directory is done, so every target exists by then. Everything installed
# finds the rest relative to itself, so the tree can be installed under any prefix
# (`cmake --install build --prefix DIR`) and moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(IMAGEEFFECT_SDK_INSTALL ON)
set(IMAGEEFFECT_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/imageeffect)
set(IMAGEEFFECT_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ImageEffect)
set(IMAGEEFFECT_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/imageeffect/plugins)
set(_imageeffect_cmake_dir ${CMAKE_CURRENT_LIST_DIR})

# The file name a shared library target is built under.
function(_imageeffect_library_file target out)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    set(${out} ${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX} PARENT_SCOPE)
endfunction()

function(_imageeffect_install_rules)
    set(src ${PROJECT_SOURCE_DIR})
    set(libraries binder memunreachable imageeffect imageeffectservice)
    foreach(target ${libraries})
        if(NOT TARGET ${target})
            message(FATAL_ERROR "ImageEffectInstall: no target ${target} to install")
        endif()
    endforeach()

    # Libraries next to each other find each other; the Android folder is already on
    # CMAKE_INSTALL_RPATH.
    foreach(target ${libraries})
        set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "$ORIGIN")
    endforeach()
    install(TARGETS ${libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

    # Headers: the module contract and frame convention, the interface library, the service
    # for camera integrators, and the host platform headers they include.
    install(FILES
        ${src}/include/IEPlugIn.h
        ${src}/include/IEPlugInFrame.h
        ${src}/include/ImageEffectCameraClient.h
        ${src}/interface/IImageEffect.h
        ${src}/interface/IImageEffectClient.h
        ${src}/interface/IImageEffectService.h
        ${src}/interface/PlugInParameters.h
        ${src}/service/ImageEffectService.h
        ${src}/service/EffectMutex.h
        ${src}/service/SchedulePoint.h
        DESTINATION ${IMAGEEFFECT_INSTALL_INCLUDE_DIR})
    install(DIRECTORY ${src}/platform/binder/include/binder
                      ${src}/platform/memunreachable/include/memunreachable
            DESTINATION ${IMAGEEFFECT_INSTALL_INCLUDE_DIR}
            FILES_MATCHING PATTERN "*.h")

    # The sample plug-ins and the host camera, which finds them relative to itself.
    file(RELATIVE_PATH plugin_to_lib /${IMAGEEFFECT_INSTALL_PLUGIN_DIR} /${CMAKE_INSTALL_LIBDIR})
    foreach(sample ${IMAGEEFFECT_SAMPLE_PLUGINS})
        set_property(TARGET plugin_${sample} APPEND PROPERTY INSTALL_RPATH
                     "$ORIGIN/${plugin_to_lib}")
        install(TARGETS plugin_${sample} LIBRARY DESTINATION ${IMAGEEFFECT_INSTALL_PLUGIN_DIR})
    endforeach()
    # The programs: the host camera, the daemon and the command-line app.
    file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    foreach(program imageeffect-camera imageeffectd imageeffect-cli)
        if(TARGET ${program})
            set_property(TARGET ${program} APPEND PROPERTY INSTALL_RPATH
                         "$ORIGIN/${bin_to_lib}")
            install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        endif()
    endforeach()

    # The CMake package.
    foreach(target ${libraries})
        _imageeffect_library_file(${target} file)
        string(TOUPPER ${target} upper)
        set(IMAGEEFFECT_${upper}_FILE ${file})
    endforeach()
    configure_package_config_file(
        ${_imageeffect_cmake_dir}/ImageEffectConfig.cmake.in
        ${PROJECT_BINARY_DIR}/sdk/ImageEffectConfig.cmake
        INSTALL_DESTINATION ${IMAGEEFFECT_INSTALL_CMAKE_DIR}
        PATH_VARS IMAGEEFFECT_INSTALL_INCLUDE_DIR CMAKE_INSTALL_LIBDIR
                  IMAGEEFFECT_INSTALL_PLUGIN_DIR CMAKE_INSTALL_BINDIR)
    write_basic_package_version_file(
        ${PROJECT_BINARY_DIR}/sdk/ImageEffectConfigVersion.cmake
        VERSION ${PROJECT_VERSION}
        COMPATIBILITY SameMajorVersion)
    install(FILES
        ${PROJECT_BINARY_DIR}/sdk/ImageEffectConfig.cmake
        ${PROJECT_BINARY_DIR}/sdk/ImageEffectConfigVersion.cmake
        ${_imageeffect_cmake_dir}/AndroidPlatform.cmake
        ${_imageeffect_cmake_dir}/ImageEffectPlugin.cmake
        ${_imageeffect_cmake_dir}/ImageEffectPlugin.map
        DESTINATION ${IMAGEEFFECT_INSTALL_CMAKE_DIR})

    # The pkg-config file, relative to its own folder.
    file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(IMAGEEFFECT_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
    configure_file(${_imageeffect_cmake_dir}/imageeffect.pc.in
                   ${PROJECT_BINARY_DIR}/sdk/imageeffect.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/sdk/imageeffect.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _imageeffect_install_rules)
