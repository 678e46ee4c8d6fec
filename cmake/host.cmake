# Hosts without Windows: the walk links against the in-memory registry, so
# that it can be tested here (tests/CMakeLists.txt).

add_library(memreg STATIC memreg/mem_registry.cpp)
target_include_directories(memreg PUBLIC memreg)
rvk_warnings(memreg)
target_link_libraries(delete_key_tree PUBLIC memreg)

# The program's entry, under another name, so that the tests can call it
# and see what it names.
add_library(entry OBJECT src/main.cpp)
target_compile_definitions(entry PRIVATE main=RemoveVendorKeyMain)
target_link_libraries(entry PRIVATE delete_key_tree)
rvk_warnings(entry)

# Links `target` with walk_meter, which measures the walk apart from the
# in-memory registry: the registry functions and the C allocators are
# wrapped at link time.
function(rvk_meter_walk target)
  target_sources(${target} PRIVATE
                 ${PROJECT_SOURCE_DIR}/tests/common/walk_meter.cpp)
  target_include_directories(${target} PRIVATE
                             ${PROJECT_SOURCE_DIR}/tests/common)
  target_link_options(${target} PRIVATE
    -Wl,--wrap=RegOpenKeyExA -Wl,--wrap=RegEnumKeyExA -Wl,--wrap=RegDeleteKeyA
    -Wl,--wrap=RegCloseKey -Wl,--wrap=malloc -Wl,--wrap=calloc
    -Wl,--wrap=realloc)
endfunction()
