# imageeffect_add_plugin(<name> SOURCES <file>... [LIBS <lib>...])
#
# Builds the image-effect plug-in <name> as the module libplugin_<name>.so (target
# plugin_<name>), linked against the plug-in SDK (target ImageEffect::plugin-sdk), exporting
# only its IEPlugIn_* entry points. Used by the sample plug-ins and, installed with the SDK,
# by plug-in authors (find_package(ImageEffect)).

set(IMAGEEFFECT_PLUGIN_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/ImageEffectPlugin.map)
# Also global, for plug-ins added from folders that do not see the variable.
set_property(GLOBAL PROPERTY IMAGEEFFECT_PLUGIN_EXPORT_MAP ${IMAGEEFFECT_PLUGIN_EXPORT_MAP})

function(imageeffect_add_plugin name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT name MATCHES "^[A-Za-z0-9_-]+$")
        message(FATAL_ERROR "imageeffect_add_plugin: '${name}' is not a plug-in name "
                            "(letters, digits, '_' and '-' only)")
    endif()
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "imageeffect_add_plugin(${name}): no SOURCES given")
    endif()
    get_property(export_map GLOBAL PROPERTY IMAGEEFFECT_PLUGIN_EXPORT_MAP)
    # A MODULE is only ever dlopen'ed, never linked against.
    add_library(plugin_${name} MODULE ${ARG_SOURCES})
    set_target_properties(plugin_${name} PROPERTIES
        PREFIX "lib"
        OUTPUT_NAME plugin_${name}
        SUFFIX ".so"
        LINK_DEPENDS ${export_map})
    target_link_libraries(plugin_${name} PRIVATE ImageEffect::plugin-sdk ${ARG_LIBS})
    # An unresolved symbol fails the build here rather than the dlopen in the camera.
    target_link_options(plugin_${name} PRIVATE
        "LINKER:--version-script=${export_map}"
        "LINKER:--no-undefined")
endfunction()
