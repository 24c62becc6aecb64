# Plants include loops in a small tree and checks that the folder rule
# refuses each, naming the line that closes the loop: between two top-level
# folders (host/ and streamparse/) and between two layers of driver/.
#
# Run as: cmake -DCHECKER=<FolderDependencyTest.cmake> -DWORK=<scratch dir> -P FolderLoopTest.cmake

cmake_minimum_required(VERSION 3.25)

function(expect_refused name expected)
  set(root ${WORK}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECKER}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the planted loop passed the folder rule")
  endif()
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: expected '${expected}' in:\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/folders/host/A.h "#include \"streamparse/B.h\"\n")
file(WRITE ${WORK}/folders/streamparse/B.h "#include \"host/A.h\"\n")
expect_refused(folders "host/A.h: host/ must not include streamparse/B.h")

file(WRITE ${WORK}/layers/driver/io/A.h "#include \"driver/session/B.h\"\n")
file(WRITE ${WORK}/layers/driver/session/B.h "#include \"driver/io/A.h\"\n")
expect_refused(layers "driver/io/A.h: driver/io/ must not include driver/session/B.h")
message(STATUS "both planted loops were refused")
