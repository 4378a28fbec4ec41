# Hostile input and failing systems.

# The fuzz targets' entry functions, built with the ordinary compiler and a
# small driver, replay the seed corpus and every saved crash input.
foreach(operation load round_trip conversion by_path)
  add_executable(fuzz_${operation}_replay fuzz/fuzz_${operation}.cpp fuzz/replay_main.cpp)
  target_link_libraries(fuzz_${operation}_replay PRIVATE vorlan_core)
  add_test(NAME fuzz_replay_${operation}
           COMMAND fuzz_${operation}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions)
  if(VORLAN_TEST_PROPERTIES)
    set_tests_properties(fuzz_replay_${operation} PROPERTIES ${VORLAN_TEST_PROPERTIES})
  endif()
endforeach()

# Every allocation failing in turn; this executable replaces operator new.
add_executable(allocation_failure_tests allocation_failure_test.cpp)
target_link_libraries(allocation_failure_tests PRIVATE vorlan_core GTest::gtest GTest::gtest_main)
vorlan_add_test_shards(allocation_failure_tests 2)

# Writes that fail at every byte, through the file size limit.
if(WIN32)
  message(STATUS "vorlan: write_failure_tests left out: they need a file size limit, which Windows lacks")
else()
  add_executable(write_failure_tests write_failure_test.cpp)
  target_link_libraries(write_failure_tests PRIVATE vorlan_core GTest::gtest GTest::gtest_main)
  vorlan_add_test_shards(write_failure_tests 3)
endif()
