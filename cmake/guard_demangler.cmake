# Makes the copy of LLVM's Demangle library that the module links: its calls
# of the allocation functions renamed as src/guard.syms says, so that they
# reach src/guard.cpp and nothing else does. Fails when the copy still calls
# an allocation function that the guard does not see.
#
#   cmake -DOBJCOPY=... -DNM=... -DSYMS=... -DIN=... -DOUT=... -P guard_demangler.cmake
execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${SYMS}" "${IN}" "${OUT}.tmp"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${IN}")
endif()
execute_process(COMMAND "${NM}" -u "${OUT}.tmp" OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OUT}.tmp")
endif()
string(REGEX MATCHALL
  "U (malloc|calloc|realloc|reallocarray|free|strdup|strndup|aligned_alloc|posix_memalign|memalign|valloc|_Zn[wa][mj][A-Za-z0-9_]*)\n"
  unguarded "${undefined}\n")
if(unguarded)
  list(REMOVE_DUPLICATES unguarded)
  message(FATAL_ERROR "the demangler still calls: ${unguarded}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
