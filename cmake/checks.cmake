# Facts about the build that the module's promise (no text stops the
# process) rests on, checked before anything is built. Each refusal names
# the fix.

# --- Processor and system -------------------------------------------------
# src/guard.cpp bounds the stack a call can need with figures measured on
# x86-64 Linux (kStackPerByte, kStackBase); src/stack_switch.S switches
# stacks on x86-64 and AArch64, and the guard asks for a thread's stack with
# pthread_getattr_np (Linux). Elsewhere a build would succeed and a deep
# name could then overflow a stack.
option(RAVEL_STACK_FIGURES_MEASURED
  "Build on a processor or system whose stack figures the sources do not give, after measuring them there (fuzz/module_stack.py)"
  OFF)

function(ravel_check_platform)
  set(system "${CMAKE_SYSTEM_NAME}")
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  if(processor MATCHES "^(x86_64|AMD64|amd64|x64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(arch x86-64)
  elseif(processor MATCHES "^(aarch64|arm64|ARM64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(arch AArch64)
  else()
    set(arch "")
  endif()
  if(NOT system STREQUAL "Linux" OR arch STREQUAL "")
    message(FATAL_ERROR
      "ravel cannot be built for ${system} on ${processor} (${CMAKE_SIZEOF_VOID_P}-byte pointers): "
      "its guard runs only on Linux on x86-64 or AArch64 (src/stack_switch.S has a stack "
      "switch for those two processors, src/guard.cpp asks for a thread's stack the Linux way). "
      "To build here, add a stack switch for this processor to src/stack_switch.S (and the "
      "processor to ravel_check_platform in cmake/checks.cmake), then measure the stack "
      "figures (fuzz/module_stack.py says how) and configure with "
      "-DRAVEL_STACK_FIGURES_MEASURED=ON.")
  endif()
  if(NOT arch STREQUAL "x86-64" AND NOT RAVEL_STACK_FIGURES_MEASURED)
    message(FATAL_ERROR
      "ravel's stack figures (kStackPerByte and kStackBase in src/guard.cpp) were measured on "
      "x86-64 Linux only, not on ${arch} (${processor}): a deep name could overflow the stack "
      "of a build here. Measure them on this processor (fuzz/module_stack.py and "
      "fuzz/stack_probe.cpp say how), correct src/guard.cpp if they are larger, and configure "
      "with -DRAVEL_STACK_FIGURES_MEASURED=ON to build anyway.")
  endif()
endfunction()

# --- LLVM 19 ---------------------------------------------------------------
# LLVM_DIR (a -D option or the environment) names the directory of an LLVM
# 19 LLVMConfig.cmake, or the prefix of that LLVM; when it is given, nothing
# else is searched, so a wrong one is reported rather than passed over.
macro(ravel_find_llvm)
  set(_ravel_llvm_fix
    "Install llvm-19-dev (Debian, Ubuntu: apt-get install llvm-19-dev), or point LLVM_DIR "
    "at an LLVM 19 build (-DLLVM_DIR=<prefix>/lib/cmake/llvm, or LLVM_DIR in the environment).")
  if(NOT LLVM_DIR AND DEFINED ENV{LLVM_DIR} AND NOT "$ENV{LLVM_DIR}" STREQUAL "")
    set(LLVM_DIR "$ENV{LLVM_DIR}" CACHE PATH "Directory of LLVM 19's LLVMConfig.cmake" FORCE)
  endif()
  if(LLVM_DIR)
    set(_ravel_llvm_given "${LLVM_DIR}")
    find_package(LLVM 19.1 CONFIG QUIET NO_DEFAULT_PATH
                 PATHS "${LLVM_DIR}" "${LLVM_DIR}/lib/cmake/llvm")
  else()
    set(_ravel_llvm_given "")
    # Every release is 19.1.x; its version file compares major.minor.
    find_package(LLVM 19.1 CONFIG QUIET HINTS /usr/lib/llvm-19/lib/cmake/llvm)
  endif()
  if(NOT LLVM_FOUND)
    set(_ravel_seen "")
    foreach(_config _version IN ZIP_LISTS LLVM_CONSIDERED_CONFIGS LLVM_CONSIDERED_VERSIONS)
      list(APPEND _ravel_seen "${_config} (version ${_version})")
    endforeach()
    if(_ravel_seen)
      list(REMOVE_DUPLICATES _ravel_seen)
      list(JOIN _ravel_seen "\n  " _ravel_seen)
      set(_ravel_seen "\nFound only other versions:\n  ${_ravel_seen}")
    endif()
    if(_ravel_llvm_given)
      set(_ravel_where " in LLVM_DIR (${_ravel_llvm_given})")
    else()
      set(_ravel_where "")
    endif()
    message(FATAL_ERROR "LLVM 19 was not found${_ravel_where}: ravel needs the Demangle library "
      "and headers of LLVM 19.${_ravel_seen}\n" ${_ravel_llvm_fix})
  endif()
  if(NOT TARGET LLVMDemangle)
    message(FATAL_ERROR "LLVM ${LLVM_PACKAGE_VERSION} at ${LLVM_DIR} has no LLVMDemangle library. "
      ${_ravel_llvm_fix})
  endif()
  message(STATUS "LLVM ${LLVM_PACKAGE_VERSION} from ${LLVM_DIR}")
endmacro()

# The demangler's library itself:
# - RTTI: the module finds the class of each node with typeid, which needs
#   the typeinfo that the library's vtables point to;
# - unwind tables: a call that goes over its memory budget ends with
#   std::bad_alloc thrown from inside the demangler (src/guard.cpp), which
#   must unwind through the demangler's frames; without their unwind tables
#   the process terminates.
function(ravel_check_demangle_library archive)
  set(fix "Use an LLVM 19 built with -DLLVM_ENABLE_RTTI=ON and unwind tables (as the "
          "llvm-19-dev packages of Debian and Ubuntu are), and point LLVM_DIR at it.")
  if(NOT LLVM_ENABLE_RTTI)
    message(FATAL_ERROR "LLVM ${LLVM_PACKAGE_VERSION} at ${LLVM_DIR} was built without RTTI "
      "(LLVM_ENABLE_RTTI is ${LLVM_ENABLE_RTTI}): the module finds each node's class with "
      "typeid, which needs the demangler's run-time type information. " ${fix})
  endif()
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "LLVM's Demangle library ${archive} does not exist. " ${fix})
  endif()
  find_program(RAVEL_READELF NAMES readelf REQUIRED)

  # Sections of each member: .eh_frame must be there, and not empty, in
  # the members that hold the Microsoft demangler.
  execute_process(COMMAND "${RAVEL_READELF}" -S -W "${archive}"
                  OUTPUT_VARIABLE sections RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${archive}:\n${errors}" ${fix})
  endif()
  string(REPLACE ";" "," sections "${sections}")
  string(REPLACE "\nFile: " ";" members "\n${sections}")
  foreach(member MicrosoftDemangle MicrosoftDemangleNodes)
    set(found "")
    set(unwind "")
    foreach(block IN LISTS members)
      if(block MATCHES "^[^\n]*\\(${member}\\.[^)\n]*\\)\n")
        set(found TRUE)
        if(block MATCHES "\\] \\.eh_frame +[A-Za-z0-9_]+ +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+) ")
          if(NOT CMAKE_MATCH_1 MATCHES "^0+$")
            set(unwind TRUE)
          endif()
        endif()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${archive} is not a static archive holding ${member}.cpp.o "
        "(readelf -S shows no such member): the module links a copy of it whose "
        "allocations are routed to its guard. " ${fix})
    endif()
    if(NOT unwind)
      message(FATAL_ERROR "${archive} was built without unwind tables (${member}.cpp.o has no "
        ".eh_frame): the guard's std::bad_alloc must unwind through the demangler's frames, "
        "and without unwind tables the process terminates instead. " ${fix})
    endif()
  endforeach()

  # The typeinfo of the node classes, which RTTI gives the library.
  execute_process(COMMAND "${RAVEL_READELF}" -s -W "${archive}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${archive}:\n${errors}" ${fix})
  endif()
  foreach(class Node FunctionSymbolNode VariableSymbolNode)
    string(LENGTH "${class}" length)
    if(NOT symbols MATCHES " OBJECT +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ _ZTIN4llvm11ms_demangle${length}${class}E\n")
      message(FATAL_ERROR "${archive} was built without RTTI (it defines no typeinfo for "
        "llvm::ms_demangle::${class}): the module finds each node's class with typeid, which "
        "needs the demangler's run-time type information. " ${fix})
    endif()
  endforeach()
endfunction()
