# Makes the copy of LLVM's Demangle library that the module links, in which
# every call of an allocation function reaches src/guard.cpp:
#
# - its calls of the allocation functions are renamed as src/guard.syms says;
# - its weak definitions of functions (the inline functions of the
#   demangler's headers: the arena's alloc<T>, OutputBuffer's operators, ...)
#   get names of their own, so that its calls of them bind to its own,
#   renamed, copies. Otherwise the linker keeps one copy per COMDAT group,
#   the first it sees; when that is one emitted by the module's own sources
#   (which call the real allocator) the library's calls would go there too,
#   depending on link order.
#
# Fails when the copy still calls an allocation function that the guard does
# not see, and when nm's output is not the format this script reads (it must
# see the renamed calls themselves, so another format cannot pass).
#
#   cmake -DOBJCOPY=... -DNM=... -DSYMS=... -DIN=... -DOUT=... -P guard_demangler.cmake

set(prefix "ravel_guarded_")

# Lines of `nm` (BSD format) over an archive, checked line by line: a member
# header "name.o:", a blank line, or what LINE_REGEX allows.
function(read_nm out_var line_regex)
  execute_process(COMMAND "${NM}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed: ${NM} ${ARGN}\n${errors}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(kept "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^[^ ]+:$")
      continue()
    endif()
    if(NOT line MATCHES "${line_regex}")
      message(FATAL_ERROR
        "cannot read the output of ${NM} ${ARGN}: the line\n  ${line}\n"
        "is not in the format this check reads (GNU nm's BSD format on an ELF "
        "archive). Use binutils' nm (-DRAVEL_NM=/usr/bin/nm).")
    endif()
    list(APPEND kept "${line}")
  endforeach()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

# Weak function definitions, renamed with the prefix.
read_nm(defined "^[0-9a-fA-F]+ [A-Za-z?-] [^ ]+$" --defined-only "${IN}")
set(weak_syms "")
foreach(line IN LISTS defined)
  if(line MATCHES "^[0-9a-fA-F]+ W ([^ ]+)$")
    string(APPEND weak_syms "${CMAKE_MATCH_1} ${prefix}${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE "${OUT}.weak.syms" "${weak_syms}")

execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${SYMS}" "--redefine-syms=${OUT}.weak.syms"
                        "${IN}" "${OUT}.tmp"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${IN}")
endif()

# No weak function of the original name is left.
read_nm(defined "^[0-9a-fA-F]+ [A-Za-z?-] [^ ]+$" --defined-only "${OUT}.tmp")
foreach(line IN LISTS defined)
  if(line MATCHES "^[0-9a-fA-F]+ W ([^ ]+)$" AND NOT CMAKE_MATCH_1 MATCHES "^${prefix}")
    message(FATAL_ERROR "objcopy left the weak definition ${CMAKE_MATCH_1} in ${OUT}.tmp")
  endif()
endforeach()

# Undefined references: every renamed allocation function must be seen
# (MicrosoftDemangle.cpp.o calls all of them), none of the real ones.
read_nm(undefined "^ +[Uw] [^ ]+$" -u "${OUT}.tmp")
set(unguarded "")
set(seen "")
foreach(line IN LISTS undefined)
  string(REGEX REPLACE "^ +[Uw] " "" name "${line}")
  if(name MATCHES "^(malloc|calloc|realloc|reallocarray|free|strdup|strndup|aligned_alloc|posix_memalign|memalign|valloc|_Zn[wa][mj][A-Za-z0-9_]*)$")
    list(APPEND unguarded "${name}")
  elseif(name MATCHES "^ravel_demangler_")
    list(APPEND seen "${name}")
  endif()
endforeach()
if(unguarded)
  list(REMOVE_DUPLICATES unguarded)
  message(FATAL_ERROR "the demangler still calls: ${unguarded}")
endif()
file(STRINGS "${SYMS}" renames REGEX "^[^#]")
foreach(rename IN LISTS renames)
  string(REGEX REPLACE "^[^ ]+ +" "" guarded "${rename}")
  if(NOT guarded IN_LIST seen)
    message(FATAL_ERROR
      "the output of ${NM} -u does not show the demangler calling ${guarded}: "
      "either objcopy did not rename its calls or nm's output is not the format "
      "this check reads; nothing shows that the guard sees its allocations")
  endif()
endforeach()
file(RENAME "${OUT}.tmp" "${OUT}")
