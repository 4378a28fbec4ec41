# The demo file library and the command line up to the load.
add_executable(library_tests
  message_grammar_test.cpp
  grammar_3504_test.cpp
  extended_dialect_test.cpp
  demo_read_test.cpp
  demo_write_test.cpp
  cli_test.cpp
  library_memory_test.cpp
  platform_test.cpp
  temporary_files_test.cpp
  library_interface_test.cpp
)
target_include_directories(library_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(library_tests PRIVATE demo GTest::gtest GTest::gtest_main)
# The command-line tests run the built tool.
vorlan_program_path(vorlan_path vorlan)
target_compile_definitions(library_tests PRIVATE VORLAN_BINARY="${vorlan_path}")
# The test of processes running at once runs copies of this program.
vorlan_program_path(library_tests_path library_tests)
target_compile_definitions(library_tests PRIVATE LIBRARY_TESTS_BINARY="${library_tests_path}")
vorlan_test_program(library_tests)
add_dependencies(library_tests vorlan)
vorlan_add_test_shards(library_tests 8)

# What the shared library exports: the header's functions, as its Debian
# symbols file lists them.
if(TARGET demo_shared AND CMAKE_NM)
  add_test(NAME exported_symbols
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:demo_shared>
                   -DSYMBOLS=${PROJECT_SOURCE_DIR}/cmake/libvorlan-demo0.symbols -DHEADER=${PROJECT_SOURCE_DIR}/src/demo.h
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.cmake)
endif()
