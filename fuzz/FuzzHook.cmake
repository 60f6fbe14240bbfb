# Given to project() by fuzz/run.sh (CMAKE_PROJECT_INCLUDE): reads fuzz/CMakeLists.txt at the
# end of the top-level CMakeLists.txt, when that did not add the folder itself, so the fuzz
# build needs no change to a normal configure.
set(_imageeffect_fuzz_hook_dir ${CMAKE_CURRENT_LIST_DIR})
function(_imageeffect_add_fuzz_targets)
    if(NOT TARGET imageeffect_fuzzers)
        include(${_imageeffect_fuzz_hook_dir}/CMakeLists.txt)
    endif()
endfunction()
cmake_language(DEFER CALL _imageeffect_add_fuzz_targets)
