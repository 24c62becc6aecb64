# Checks every project include line in the tree against the folder rules:
#  - a project header is named by its path from the source root
#    (#include "host/CNyError.h"), so the line shows the folder it depends on;
#  - a folder includes only the folders listed for it below, so dependencies
#    point one way: host/ reaches nothing of ours, common/, streamparse/ and
#    bitmap/ never reach the handler or anything built on top of it, and the
#    driver's layers never reach up.
# A new folder with sources needs a rule of its own before its files pass.
#
# Run as: cmake -DROOT=<source root> -P FolderDependencyTest.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "set ROOT to the source root")
endif()

# What each folder may include besides itself: whole folders, or single
# headers where one file is the only way through. There is no exception to
# one-way dependencies: host/ holds what the host supplies and includes
# nothing of ours; hostfilter/, the stand-in for the host's stream filter,
# embeds the parser. Each sub-folder of driver/ is a layer of its own, listed
# from the bottom up.
set(kelp_may_include_host "")
set(kelp_may_include_common host)
set(kelp_may_include_streamparse common host)
set(kelp_may_include_hostfilter common host streamparse)
set(kelp_may_include_bitmap common host)
set(kelp_may_include_handler common host hostfilter streamparse bitmap)
set(kelp_may_include_streamwriter common)
set(kelp_may_include_driver/io "")
set(kelp_may_include_driver/records common)
set(kelp_may_include_driver/cli "")
set(kelp_may_include_driver/input common driver/io driver/records)
set(kelp_may_include_driver/output host driver/io)
set(kelp_may_include_driver/session common host handler bitmap driver/io driver/cli
  driver/input driver/output)
set(kelp_may_include_driver/targets common driver/io driver/records driver/input)
set(kelp_may_include_driver/commands common host handler driver/io driver/records driver/cli
  driver/input driver/output driver/session driver/targets)
set(kelp_may_include_driver host driver/cli driver/session driver/commands)
set(kelp_may_include_tools common streamwriter)
set(kelp_may_include_tests/support common host hostfilter streamparse bitmap handler
  streamwriter)
set(kelp_may_include_tests common host hostfilter streamparse bitmap handler streamwriter
  driver/io driver/records driver/cli driver/input driver/output driver/session driver/targets
  driver/commands tests/support)
set(kelp_may_include_fuzz common host hostfilter streamparse bitmap handler driver/io
  driver/records driver/input tests/support)
set(kelp_may_include_bench common host hostfilter streamparse bitmap handler tests/support)
# The example host sees only what a host installs: the interface and the
# host's declarations.
set(kelp_may_include_examples common host hostfilter streamparse handler)

# The folder a path belongs to: its first component; tests/support, which
# the fuzzers and benchmarks share, and each layer of driver/ are folders of
# their own.
function(kelp_folder_of path out)
  if(path MATCHES "^tests/support/")
    set(${out} tests/support PARENT_SCOPE)
  elseif(path MATCHES "^(driver/[^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" folder "${path}")
    set(${out} ${folder} PARENT_SCOPE)
  endif()
endfunction()

# Sources in every top-level folder but hidden ones and build trees.
set(sources "")
file(GLOB folders RELATIVE ${ROOT} LIST_DIRECTORIES true ${ROOT}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${ROOT}/${folder} OR folder MATCHES "^[.]" OR folder STREQUAL "build"
     OR EXISTS ${ROOT}/${folder}/CMakeCache.txt)
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  list(APPEND sources ${found})
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${ROOT}")
endif()

set(violations "")
foreach(source IN LISTS sources)
  kelp_folder_of(${source} from)
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(header MATCHES "(^|/)\\.\\.?/" OR NOT EXISTS ${ROOT}/${header})
      list(APPEND violations "${source}: \"${header}\" is not a path from the source root")
      continue()
    endif()
    kelp_folder_of(${header} to)
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED kelp_may_include_${from})
      list(APPEND violations "${source}: folder ${from}/ has no dependency rule")
    elseif(NOT to IN_LIST kelp_may_include_${from} AND NOT header IN_LIST kelp_may_include_${from})
      list(APPEND violations "${source}: ${from}/ must not include ${header}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "include lines break the folder rules:\n  ${text}")
endif()
message(STATUS "${count} sources follow the folder rules")
