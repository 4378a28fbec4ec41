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
)
target_include_directories(library_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(library_tests PRIVATE demo GTest::gtest GTest::gtest_main)
# The command-line tests run the built tool.
vorlan_program_path(vorlan_path vorlan)
target_compile_definitions(library_tests PRIVATE VORLAN_BINARY="${vorlan_path}")
vorlan_test_program(library_tests)
add_dependencies(library_tests vorlan)
vorlan_add_test_shards(library_tests 8)
