# Run by ctest: the shared library exports exactly the symbols its Debian
# symbols file lists, and each C name among them is a function that
# <vorlan/demo.h> declares for export.
#   cmake -DNM=<nm> -DLIBRARY=<libvorlan-demo.so.0> -DSYMBOLS=<symbols file> -DHEADER=<demo.h> -P exported_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ ]+)$")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exported)

file(STRINGS ${SYMBOLS} entries REGEX "^ ")
set(listed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^ ([^@]+)@.*$" "\\1" name "${entry}")
  list(APPEND listed ${name})
endforeach()
list(SORT listed)
if(NOT exported STREQUAL listed)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nits symbols file lists\n  ${listed}")
endif()

file(READ ${HEADER} header)
foreach(name IN LISTS exported)
  if(name MATCHES "^_Z")
    continue()  # the records' operator new and delete, checked by the version script's list
  endif()
  if(NOT header MATCHES "DEMO_EXPORT [^;(]*[ *]${name}\\(")
    message(FATAL_ERROR "${name} is exported but not declared with DEMO_EXPORT in ${HEADER}")
  endif()
endforeach()
list(LENGTH exported count)
message(STATUS "${count} symbols exported, each listed and declared")
