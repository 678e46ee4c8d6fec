# Windows: the product, linked against the system's registry functions.
# Everything is linked statically, so the executables need no DLL beyond
# the system's own: a user copies one .exe, and nothing planted beside it
# can be loaded in its place.

enable_language(RC)
set(CMAKE_CXX_STANDARD_LIBRARIES "")
add_link_options(-static)
target_link_libraries(delete_key_tree PUBLIC advapi32 kernel32)

configure_file(src/remove-vendor-key.rc.in remove-vendor-key.rc @ONLY)
configure_file(src/remove-vendor-key.manifest.in remove-vendor-key.manifest @ONLY)
add_executable(remove-vendor-key src/main.cpp
               ${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.rc)
target_link_libraries(remove-vendor-key PRIVATE delete_key_tree)
rvk_warnings(remove-vendor-key)
target_link_options(remove-vendor-key PRIVATE
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware
  $<$<NOT:$<CONFIG:Debug>>:-s>)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(RVK_BITS 32)
  target_link_options(remove-vendor-key PRIVATE -Wl,--subsystem,console:4.0)
else()
  set(RVK_BITS 64)
  target_link_options(remove-vendor-key PRIVATE
    -Wl,--subsystem,console -Wl,--high-entropy-va)
endif()

add_test(NAME pe_format
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DEXE=$<TARGET_FILE:remove-vendor-key> -DBITS=${RVK_BITS}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_pe.cmake)
