# Builds remove-vendor-key.exe again from a copy of the sources in another
# folder, in another build tree, and checks that the bytes are the same as
# EXE's: nothing of the time or the place of a build may reach the product.
# Run as: cmake -DSOURCE=... -DEXE=... -DWORK=... -DTOOLCHAIN=...
#               -DBUILD_TYPE=... -P check_reproducible.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}/elsewhere/source
     PATTERN .git EXCLUDE PATTERN build EXCLUDE)

macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}")
  endif()
endmacro()
run(${CMAKE_COMMAND} -S ${WORK}/elsewhere/source -B ${WORK}/other-build
    -G Ninja -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
run(${CMAKE_COMMAND} --build ${WORK}/other-build --target remove-vendor-key)

set(again ${WORK}/other-build/remove-vendor-key.exe)
file(SHA256 ${EXE} first)
file(SHA256 ${again} second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two builds differ:\n  ${first}  ${EXE}\n"
          "  ${second}  ${again}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "built twice, in two places: the same bytes, sha256 ${first}")
