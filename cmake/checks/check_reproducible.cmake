# Builds remove-vendor-key.exe again from a copy of the sources in another
# folder, in another build tree, and checks that the bytes are the same as
# EXE's: nothing of the time or the place of a build may reach the product.
# Then changes the copy's manifest and builds again: the exe must carry the
# new one, not the one an earlier build left in that folder.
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

set(manifest ${WORK}/elsewhere/source/src/remove-vendor-key.manifest.in)
file(READ ${manifest} text)
string(REPLACE "level=\"asInvoker\"" "level=\"highestAvailable\"" changed
       "${text}")
if(changed STREQUAL text)
  message(FATAL_ERROR "${manifest} has no level=\"asInvoker\" to change")
endif()
file(WRITE ${manifest} "${changed}")
run(${CMAKE_COMMAND} --build ${WORK}/other-build --target remove-vendor-key)
file(STRINGS ${again} level REGEX "requestedExecutionLevel")
if(NOT level MATCHES "highestAvailable")
  message(FATAL_ERROR "after a change to the manifest, the build left an exe "
          "with the old one (${level}): the resource was not built again")
endif()

file(REMOVE_RECURSE ${WORK})
message(STATUS "built twice, in two places: the same bytes, sha256 ${first}; "
        "and a changed manifest was built in")
