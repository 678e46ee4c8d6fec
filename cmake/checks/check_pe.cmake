# Checks the binary format of remove-vendor-key.exe with the toolchain's
# objdump. Run as: cmake -DOBJDUMP=... -DEXE=... -DBITS=32|64 -P check_pe.cmake
#
# What a user relies on: a console program of the right architecture, that
# loads on every Windows since NT 4.0 (32-bit), imports nothing but a fixed
# list of functions from the system's own DLLs (of the registry, only the
# four ANSI functions it needs), runs with ASLR and DEP, and carries its
# version (with the licence's copyright line) and manifest, which asks to
# run as the user who starts it (asInvoker): an elevated run would act on an
# administrator's hive, not the user's. It ships stripped: no symbol table
# and no debug sections, which would tell the program's insides and make it
# several times its size.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p ${EXE} failed: ${status}")
endif()

set(failures "")
macro(expect regex what)
  if(NOT dump MATCHES "${regex}")
    string(APPEND failures "\n  expected ${what}")
  endif()
endmacro()

if(BITS EQUAL 32)
  expect("file format pei-i386" "an i386 image")
  expect("Magic[ \t]+010b" "PE32 (optional header magic 010b)")
  expect("MajorSubsystemVersion[ \t]+4\n" "subsystem major version 4")
  expect("MinorSubsystemVersion[ \t]+0\n" "subsystem minor version 0")
else()
  expect("file format pei-x86-64" "an x86-64 image")
  expect("Magic[ \t]+020b" "PE32+ (optional header magic 020b)")
endif()
expect("Subsystem[ \t]+00000003[ \t]+[(]Windows CUI[)]" "the console subsystem")
expect("Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory"
       "base relocations, which ASLR needs")
expect("Entry 2 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Resource Directory"
       "a resource directory")
expect("Type Table:[^\n]*\n[^\n]*Entry: ID: 0x000010" "a version resource")
expect("Entry: ID: 0x000018" "a manifest resource")

# The version resource's strings are UTF-16, which objdump does not show.
file(STRINGS ${EXE} copyright ENCODING UTF-16LE REGEX "^Copyright .* authors")
if(NOT copyright)
  string(APPEND failures "\n  expected a LegalCopyright in the version resource")
endif()

# The manifest is UTF-8 text, which objdump does not show either.
file(STRINGS ${EXE} levels REGEX "requestedExecutionLevel")
if(NOT levels MATCHES "^[ \t]*<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>$")
  string(APPEND failures "\n  expected one requestedExecutionLevel in the "
         "manifest, level=\"asInvoker\" uiAccess=\"false\", got: ${levels}")
endif()

# Stripped: the file header's flags and the sections.
execute_process(COMMAND ${OBJDUMP} -f -h ${EXE} OUTPUT_VARIABLE headers
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -f -h ${EXE} failed: ${status}")
endif()
string(REGEX MATCH "flags [^\n]*\n[^\n]*" flags "${headers}")
if(flags MATCHES "HAS_SYMS|HAS_DEBUG")
  string(APPEND failures "\n  expected no symbol table and no debug "
         "information, got ${flags}")
endif()
string(REGEX MATCHALL "[ \t]\\.(debug|stab|zdebug)[^ \t\n]*" debug "${headers}")
if(debug)
  string(APPEND failures "\n  expected no debug sections, got:${debug}")
endif()

string(REGEX MATCH "DllCharacteristics[ \t]+([0-9a-fA-F]+)" _ "${dump}")
math(EXPR characteristics "0x${CMAKE_MATCH_1}")
math(EXPR aslr_dep "${characteristics} & 0x140")
if(NOT aslr_dep EQUAL 0x140)
  string(APPEND failures "\n  expected DYNAMIC_BASE and NX_COMPAT in "
         "DllCharacteristics, got 0x${CMAKE_MATCH_1}")
endif()

# The import table: DLL names, and the functions taken from each.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(dll "")
set(dlls "")
foreach(line IN LISTS lines)
  if(line MATCHES "DLL Name: (.+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" dll)
    list(APPEND dlls "${dll}")
    set(imports_${dll} "")
  elseif(dll AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z_0-9]+)$")
    list(APPEND imports_${dll} "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    set(dll "")
  endif()
endforeach()
list(SORT dlls)
if(NOT dlls STREQUAL "ADVAPI32.DLL;KERNEL32.DLL;MSVCRT.DLL")
  string(APPEND failures "\n  expected imports from ADVAPI32.dll, "
         "KERNEL32.dll and msvcrt.dll only, got: ${dlls}")
endif()
# Every function the image imports, exactly: the walk's five, and what the
# MinGW-w64 C runtime's start-up and exit take. Any other is a new way for
# the program to act or to talk (WriteConsoleA, OutputDebugStringA, ...) and
# must be looked at before it ships.
set(expected_ADVAPI32.DLL RegCloseKey RegDeleteKeyA RegEnumKeyExA RegOpenKeyExA)
set(expected_KERNEL32.DLL
    DeleteCriticalSection EnterCriticalSection GetLastError GetStartupInfoA
    InitializeCriticalSection LeaveCriticalSection SetUnhandledExceptionFilter
    Sleep TlsGetValue VirtualProtect VirtualQuery lstrlenA)
set(expected_MSVCRT.DLL
    __getmainargs __initenv __set_app_type __setusermatherr _amsg_exit _cexit
    _initterm _onexit abort calloc exit fprintf free fwrite malloc memcpy signal
    strlen strncmp vfprintf)
if(BITS EQUAL 32)
  # The i686 start-up looks for the libgcc DLL only among the modules
  # already loaded (GetModuleHandleA), so no DLL is loaded by name.
  list(APPEND expected_KERNEL32.DLL
       FreeLibrary GetModuleHandleA GetProcAddress LoadLibraryA)
  list(APPEND expected_MSVCRT.DLL
       __p__acmdln __p__commode __p__fmode _iob)
else()
  list(APPEND expected_KERNEL32.DLL __C_specific_handler)
  list(APPEND expected_MSVCRT.DLL __iob_func _acmdln _commode _fmode)
endif()
foreach(dll ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL)
  list(SORT expected_${dll})
  list(SORT imports_${dll})
  if(NOT imports_${dll} STREQUAL expected_${dll})
    set(extra ${imports_${dll}})
    list(REMOVE_ITEM extra ${expected_${dll}})
    set(missing ${expected_${dll}})
    list(REMOVE_ITEM missing ${imports_${dll}})
    string(APPEND failures "\n  imports from ${dll} differ: not expected: "
           "${extra}; expected but absent: ${missing}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${EXE}:${failures}")
endif()
message(STATUS "${EXE}: PE${BITS} console image, imports and resources as expected")
