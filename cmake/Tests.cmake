# GoogleTest programs: one main for all of them (tests/support/TestMain.cpp) and the
# `threads` label, which scripts/test.sh runs under ThreadSanitizer.
#
#   hw_discover_tests(<target> [DISCOVERY_TIMEOUT <seconds>] [LABELS <label>...]
#                     [ENVIRONMENT <VAR=value>...] [SINGLE_THREADED <suite>...])
#
# Every test of the program carries `threads` unless its suite is named in
# SINGLE_THREADED. Nothing has to be remembered for a new or renamed test: it is
# labelled unless it joins a listed suite, and the test main fails a test of a listed
# suite that runs beside a second thread (in the main build, which runs every test)
# and a test that the labelling below did not reach (in every build).
#
# The labels and the environment are set per test by a script that ctest runs after
# the discovered tests are added (gtest_discover_tests flattens list-valued properties).

add_library(hw_test_main OBJECT "${CMAKE_CURRENT_LIST_DIR}/../tests/support/TestMain.cpp")
target_link_libraries(hw_test_main PUBLIC GTest::gtest Threads::Threads ${CMAKE_DL_LIBS})
if(NOT HW_SANITIZE)
    # Counting the threads a test starts means wrapping pthread_create, which the
    # sanitizers wrap themselves. Exported, so that libstdc++'s std::thread finds it.
    target_compile_definitions(hw_test_main PRIVATE HW_THREAD_GUARD=1)
    target_link_options(hw_test_main INTERFACE "LINKER:--export-dynamic-symbol=pthread_create")
endif()

function(hw_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "LABELS;ENVIRONMENT;SINGLE_THREADED")
    if(NOT arg_DISCOVERY_TIMEOUT)
        set(arg_DISCOVERY_TIMEOUT 60)
    endif()
    target_link_libraries(${target} PRIVATE hw_test_main)
    # The environment goes to the discovered tests as well (a single value survives
    # there), so that a test the script does not reach still runs in it.
    set(properties "")
    if(arg_ENVIRONMENT)
        set(properties PROPERTIES ENVIRONMENT ${arg_ENVIRONMENT})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT}
        TEST_LIST ${target}_TESTS
        EXTRA_ARGS --hw-expect-thread-label
        ${properties})

    set(threaded_labels ${arg_LABELS} threads)
    set(threaded_environment ${arg_ENVIRONMENT} HW_TEST_THREADS=yes)
    set(single_threaded_environment ${arg_ENVIRONMENT} HW_TEST_THREADS=no)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${script}" "# The labels of ${target}'s tests (hw_discover_tests, cmake/Tests.cmake).
set(_hw_single_threaded \"${arg_SINGLE_THREADED}\")
foreach(_hw_test IN LISTS ${target}_TESTS)
    # The suite: \"Suite.Test\", \"Prefix/Suite.Test/N\" (parameterised), \"Suite/N.Test\" (typed).
    string(REGEX REPLACE \"[.].*$\" \"\" _hw_suite \"\${_hw_test}\")
    string(REGEX REPLACE \"/[0-9]+$\" \"\" _hw_suite \"\${_hw_suite}\")
    string(REGEX REPLACE \"^.*/\" \"\" _hw_suite \"\${_hw_suite}\")
    list(FIND _hw_single_threaded \"\${_hw_suite}\" _hw_index)
    if(_hw_index LESS 0)
        set_tests_properties(\"\${_hw_test}\" PROPERTIES
            LABELS \"${threaded_labels}\" ENVIRONMENT \"${threaded_environment}\")
    else()
        set_tests_properties(\"\${_hw_test}\" PROPERTIES
            LABELS \"${arg_LABELS}\" ENVIRONMENT \"${single_threaded_environment}\")
    endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
