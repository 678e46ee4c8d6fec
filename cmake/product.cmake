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
# windres writes no list of the files it read, so the one the resource
# embeds is named here: a changed manifest must rebuild the .res.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.rc
  PROPERTIES OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.manifest)
target_link_libraries(remove-vendor-key PRIVATE delete_key_tree)
rvk_warnings(remove-vendor-key)
# No link time in the header, so that the same sources give the same bytes
# and anyone can check a published exe against them.
target_link_options(remove-vendor-key PRIVATE
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware -Wl,--no-insert-timestamp
  $<$<NOT:$<CONFIG:Debug>>:-s>)
# RVK_ARCH names the build in the tests' names: win32, the product, or win64.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(RVK_BITS 32)
  set(RVK_ARCH win32)
  target_link_options(remove-vendor-key PRIVATE -Wl,--subsystem,console:4.0)
else()
  set(RVK_BITS 64)
  set(RVK_ARCH win64)
  target_link_options(remove-vendor-key PRIVATE
    -Wl,--subsystem,console -Wl,--high-entropy-va)
endif()
