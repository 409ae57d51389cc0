# cmake -DSCDOC=PROGRAM -DINPUT=PAGE.scd -DOUTPUT=PAGE -P InboxCounterScdoc.cmake
#
# Turns a man page's scdoc source into roff (OUTPUT) and the gzip'd page that is installed
# (OUTPUT.gz, without a name or a time in its header, so that a rebuild gives the same bytes).
# A failure leaves neither file behind, so the next build tries again.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE result)
if(result EQUAL 0)
  execute_process(COMMAND gzip -9nc "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE result)
endif()
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}" "${OUTPUT}.gz")
  message(FATAL_ERROR "${INPUT}: ${result}")
endif()
