# Derives the stack the walk takes at its deepest from the compiled code, and
# checks it against the README's figure and the exe's stack reserve. Run as:
#   cmake -DOBJDUMP=... -DOBJECT=<delete_key_tree's object> -DEXE=...
#         -DBITS=32|64 -DSOURCE=<source dir> -P check_stack.cmake
#
# The object is the one linked into the product, unstripped. The walk is two
# functions that call each other once per level, DeleteKeyTreeAt and
# DeleteSubKeys, each with a fixed frame: the return address, the registers
# its prologue pushes and the block it subtracts from the stack pointer
# (arguments for the calls it makes included). The deepest point is a chain
# one level past the limit: kMaxDepth + 1 levels of both frames, and one more
# DeleteKeyTreeAt, which refuses the level past the limit. What the registry
# functions use below that is the system's, and not counted.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${OBJECT}
                OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -d ${OBJECT} failed: ${status}")
endif()
if(BITS EQUAL 32)
  set(word 4)
  set(sp "%esp")
else()
  set(word 8)
  set(sp "%rsp")
endif()

# Each function's frame, and whether DeleteKeyTree calls into the walk (its
# frame then stays below it) or jumps there.
set(functions "")
set(current "")
set(entry_calls FALSE)
string(REPLACE "\n" ";" lines "${code}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <([^>]+)>:$")
    set(current ${CMAKE_MATCH_1})
    list(APPEND functions ${current})
    math(EXPR frame_${current} "${word}")  # the return address
    set(prologue_${current} TRUE)
    continue()
  endif()
  if(current STREQUAL "" OR NOT line MATCHES "^ *[0-9a-f]+:\t([a-z]+) *(.*)$")
    continue()
  endif()
  set(op ${CMAKE_MATCH_1})
  set(args "${CMAKE_MATCH_2}")
  # A frame whose size is only known at run time cannot be summed here.
  if(args MATCHES "chkstk|alloca" OR
     (op STREQUAL "sub" AND args MATCHES "^%[a-z0-9]+,${sp}$"))
    message(FATAL_ERROR "${current} sizes its frame at run time: ${line}")
  endif()
  if(op MATCHES "^call")
    set(prologue_${current} FALSE)
    if(current MATCHES "DeleteKeyTreeP" AND args MATCHES "DeleteKeyTreeAt")
      set(entry_calls TRUE)
    endif()
  elseif(prologue_${current} AND op MATCHES "^push")
    math(EXPR frame_${current} "${frame_${current}} + ${word}")
  elseif(prologue_${current} AND op MATCHES "^sub" AND
         args MATCHES "^\\$(0x[0-9a-f]+),${sp}$")
    math(EXPR frame_${current} "${frame_${current}} + ${CMAKE_MATCH_1}")
  endif()
endforeach()

# The walk's functions, by their names; any other function means the code
# has changed shape, and this derivation with it.
set(enter "")
set(empty "")
set(entry "")
foreach(function IN LISTS functions)
  if(function MATCHES "DeleteKeyTreeAt")
    set(enter ${function})
  elseif(function MATCHES "DeleteSubKeys")
    set(empty ${function})
  elseif(function MATCHES "DeleteKeyTreeP")
    set(entry ${function})
  else()
    message(FATAL_ERROR "unexpected function ${function} in ${OBJECT}")
  endif()
endforeach()
if(enter STREQUAL "" OR entry STREQUAL "")
  message(FATAL_ERROR "no DeleteKeyTree or DeleteKeyTreeAt in ${OBJECT}")
endif()
set(level ${frame_${enter}})
if(NOT empty STREQUAL "")  # else inlined into DeleteKeyTreeAt
  math(EXPR level "${level} + ${frame_${empty}}")
endif()

file(READ ${SOURCE}/src/delete_key_tree.cpp walk)
if(NOT walk MATCHES "constexpr int kMaxDepth = ([0-9]+);")
  message(FATAL_ERROR "no kMaxDepth in src/delete_key_tree.cpp")
endif()
set(max_depth ${CMAKE_MATCH_1})
math(EXPR bytes "(${max_depth} + 1) * ${level} + ${frame_${enter}}")
if(entry_calls)
  math(EXPR bytes "${bytes} + ${frame_${entry}}")
endif()
math(EXPR kib "(${bytes} + 512) / 1024")
message("deepest walk: ${kib} KiB of stack (${bytes} bytes: ${max_depth} + 1 "
        "levels of ${level} bytes, and one more DeleteKeyTreeAt frame of "
        "${frame_${enter}})")

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE header
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR
   NOT header MATCHES "SizeOfStackReserve[ \t]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "no SizeOfStackReserve in objdump -p ${EXE}")
endif()
math(EXPR reserve "0x${CMAKE_MATCH_1}")
math(EXPR reserve_mib "${reserve} / 1048576")
message("stack reserve: ${reserve} bytes")
math(EXPR half "${reserve} / 2")
if(bytes GREATER half)
  message(FATAL_ERROR "the deepest walk takes more than half the reserve")
endif()

# The README states both builds' figures and the reserve; they must be these.
file(READ ${SOURCE}/README.md readme)
string(REGEX REPLACE "[ \t\r\n]+" " " readme "${readme}")
if(NOT readme MATCHES
   "takes about ([0-9]+) KiB of stack in the 32-bit build and ([0-9]+) KiB in the 64-bit one, of the ([0-9]+) MiB each reserves")
  message(FATAL_ERROR "README.md no longer states the deepest walk's stack")
endif()
if(BITS EQUAL 32)
  set(stated ${CMAKE_MATCH_1})
else()
  set(stated ${CMAKE_MATCH_2})
endif()
if(NOT stated EQUAL kib OR NOT CMAKE_MATCH_3 EQUAL reserve_mib)
  message(FATAL_ERROR "README.md says ${stated} KiB of ${CMAKE_MATCH_3} MiB "
          "for the ${BITS}-bit build; it is ${kib} KiB of ${reserve_mib} MiB")
endif()
