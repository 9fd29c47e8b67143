# The fuzz targets as tests of the suite: Fuzz.build configures and builds fuzz/ with clang 19 in
# its own build folder, then each Fuzz.<target> runs for FUZZ_SECONDS on a scratch corpus in that
# folder, seeded from fuzz/corpus (which it only reads). A crash fails the test with the input
# saved beside the scratch corpus.
set(FUZZ_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs in the test suite")

add_test(NAME Fuzz.build
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${FUZZ_SOURCE_DIR} -DBINARY=${FUZZ_BUILD_DIR}
    -DLAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER} -P ${FUZZ_SOURCE_DIR}/build_fuzz.cmake)
set_tests_properties(Fuzz.build PROPERTIES FIXTURES_SETUP fuzz_binaries TIMEOUT 1200)

foreach(target head_parser url proxy_entry json judge_answer socks_reply)
  set(scratch ${FUZZ_BUILD_DIR}/corpus/${target})
  add_test(NAME Fuzz.${target}
    COMMAND sh -c "mkdir -p '${scratch}' && exec '${FUZZ_BUILD_DIR}/fuzz_${target}' -max_total_time=${FUZZ_SECONDS} \
-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix='${FUZZ_BUILD_DIR}/' '${scratch}' '${FUZZ_SOURCE_DIR}/corpus/${target}'")
  set_tests_properties(Fuzz.${target} PROPERTIES FIXTURES_REQUIRED fuzz_binaries TIMEOUT 300)
endforeach()
