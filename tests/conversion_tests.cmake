# The splitter, the filters, the pack writer and the whole conversion run.
add_executable(conversion_tests
  splitter_test.cpp
  filter_test.cpp
  pak_test.cpp
  status_text_test.cpp
  conversion_cli_test.cpp
  marathon_gen_test.cpp
  level_by_level_test.cpp
  list_cli_test.cpp
)
target_link_libraries(conversion_tests PRIVATE vorlan_core GTest::gtest GTest::gtest_main)
# The end-to-end tests run the built tool.
vorlan_program_path(vorlan_path vorlan)
target_compile_definitions(conversion_tests PRIVATE VORLAN_BINARY="${vorlan_path}")
vorlan_test_program(conversion_tests)
# The differential tests read the seed corpus and the sample.
if(CMAKE_CROSSCOMPILING AND WIN32)
  target_compile_definitions(conversion_tests PRIVATE VORLAN_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")
else()
  target_compile_definitions(conversion_tests PRIVATE VORLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
add_dependencies(conversion_tests vorlan)
# The example C program on the library's header, built as C99 with every
# warning an error; the tests compare the names it prints with the tool's.
add_executable(level_names ${PROJECT_SOURCE_DIR}/examples/consumer/level_names.c)
set_target_properties(level_names PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
target_compile_options(level_names PRIVATE -pedantic-errors -Werror)
target_link_libraries(level_names PRIVATE demo)
vorlan_program_path(level_names_path level_names)
target_compile_definitions(conversion_tests PRIVATE LEVEL_NAMES_BINARY="${level_names_path}")
add_dependencies(conversion_tests level_names)
# They also convert a generated marathon recording when the generator is built.
if(TARGET marathon_gen)
  vorlan_program_path(marathon_gen_path marathon_gen)
  target_compile_definitions(conversion_tests PRIVATE MARATHON_GEN_BINARY="${marathon_gen_path}")
  add_dependencies(conversion_tests marathon_gen)
endif()
# And, where the tool can be steered through its environment and run under a
# time limit, the tool built with an allocator that fails the allocation it
# is told to (allocation_shim.h), to run each stage out of memory; never
# installed.
if(NOT WIN32)
  add_executable(vorlan_failing_allocations ${PROJECT_SOURCE_DIR}/src/main.cpp allocation_shim.cpp)
  target_link_libraries(vorlan_failing_allocations PRIVATE vorlan_core)
  target_compile_definitions(conversion_tests PRIVATE
    VORLAN_FAILING_ALLOCATIONS_BINARY="$<TARGET_FILE:vorlan_failing_allocations>")
  add_dependencies(conversion_tests vorlan_failing_allocations)
endif()
# And the tool built to signal itself at a step of its archive's last moments
# (step_signal_shim.cpp); never installed.
add_executable(vorlan_step_signals ${PROJECT_SOURCE_DIR}/src/main.cpp step_signal_shim.cpp)
target_link_libraries(vorlan_step_signals PRIVATE vorlan_core)
vorlan_program_path(vorlan_step_signals_path vorlan_step_signals)
target_compile_definitions(conversion_tests PRIVATE VORLAN_STEP_SIGNALS_BINARY="${vorlan_step_signals_path}")
add_dependencies(conversion_tests vorlan_step_signals)
vorlan_add_test_shards(conversion_tests 12)
