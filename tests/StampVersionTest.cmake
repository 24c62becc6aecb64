# The build record honours SOURCE_DATE_EPOCH: stamping at epoch 86400 gives
# the same bytes every time.
set(ENV{SOURCE_DATE_EPOCH} 86400)
execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${WORK}/ZrVersion.epoch
  -DMAJOR=1 -DMINOR=2 -DPATCH=3 -DBUILD=45 -P ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "stamp script failed: ${rc}")
endif()
file(READ ${WORK}/ZrVersion.epoch record)
if(NOT record STREQUAL "01.02.003.00045 01/02/70 00:00:00\n")
  message(FATAL_ERROR "unexpected record '${record}'")
endif()
