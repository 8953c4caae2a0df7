# One short fuzz run for CTest: -DFUZZER=<executable> -DSEEDS=<seed corpus> -DWORK=<build-tree folder>
# -DSECONDS=<run length>. The seed corpus in the source tree is only read: the run works on a copy
# under WORK (kept between runs, so coverage found earlier is the next run's start), and crash, leak
# and time-out inputs land in WORK/artifacts. Any of them fails the test.
foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${var}=...")
  endif()
endforeach()

set(corpus ${WORK}/corpus)
set(artifacts ${WORK}/artifacts)
# Scratch files (the inputs of the readers that take a file) on tmpfs where there is one: on a disk,
# writing them costs more than the readers themselves.
string(RANDOM LENGTH 8 tag)
get_filename_component(name ${WORK} NAME)
if(IS_DIRECTORY /dev/shm)
  set(scratch /dev/shm/caldrix-fuzz-${name}-${tag})
else()
  set(scratch ${WORK}/tmp-${tag})
endif()
file(MAKE_DIRECTORY ${corpus} ${artifacts})
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${corpus})

# The targets make their scratch folder under TMPDIR.
set(ENV{TMPDIR} ${scratch})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${artifacts}/ ${corpus}
  RESULT_VARIABLE status)
file(REMOVE_RECURSE ${scratch})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit status ${status}); the input is in ${artifacts}")
endif()
