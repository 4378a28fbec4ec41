# The demo file library and the command line up to the load.
add_executable(library_tests
  message_grammar_test.cpp
  demo_read_test.cpp
  demo_write_test.cpp
)
target_link_libraries(library_tests PRIVATE demo GTest::gtest GTest::gtest_main)
gtest_discover_tests(library_tests DISCOVERY_TIMEOUT 60)
