# Runs one libFuzzer target for SECONDS, starting from a fresh copy of its
# committed seeds in WORK_DIR/corpus: what it finds is written there and under
# WORK_DIR/artifacts, never into the source tree. A crash, leak, timeout or
# sanitizer report fails the run and names the reproducer.
#
#   cmake -DFUZZER=EXE -DSEEDS=DIR -DWORK_DIR=DIR -DSECONDS=N -P RunFuzzer.cmake
foreach(var FUZZER SEEDS WORK_DIR SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzer.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB seed_files ${SEEDS}/*)
if(NOT seed_files)
  message(FATAL_ERROR "no seeds in ${SEEDS}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus ${WORK_DIR}/artifacts)
file(COPY ${seed_files} DESTINATION ${WORK_DIR}/corpus)

# -timeout bounds one input, far below the run's own time; the default of 20
# minutes would let a hang pass as a run that found nothing.
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/artifacts/ ${WORK_DIR}/corpus
  RESULT_VARIABLE result)

file(GLOB reproducers ${WORK_DIR}/artifacts/*)
if(reproducers)
  list(JOIN reproducers "\n  " reproducer_lines)
  message(FATAL_ERROR "${FUZZER} found a failing input (exit ${result}); reproducer:\n  ${reproducer_lines}\n"
                      "replay it with: ${FUZZER} REPRODUCER")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (exit ${result}) without writing a reproducer: see its output above")
endif()
