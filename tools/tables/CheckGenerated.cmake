# Runs one table generator and compares its output with the committed source.
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
    message(FATAL_ERROR "${SCRIPT} failed: ${generated}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUTPUT}" "${EXPECTED}" RESULT_VARIABLE different)
if(NOT different EQUAL 0)
    message(FATAL_ERROR "${EXPECTED} differs from what ${SCRIPT} prints; regenerate it")
endif()
