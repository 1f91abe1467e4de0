# Makes the Windows zip with CPack and checks that it holds exactly the
# executables, the README, the LICENSE and the CHANGELOG.
#
#   cmake -D BUILD_DIR=<build tree> -D ARCHIVE=<file name> -P TestWindowsArchive.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND cpack -G ZIP WORKING_DIRECTORY "${BUILD_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${out}${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${BUILD_DIR}/${ARCHIVE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$|^$")
list(SORT entries)
string(REGEX REPLACE "\\.zip$" "" top "${ARCHIVE}")
set(expected "${top}/CHANGELOG.md;${top}/LICENSE;${top}/README.md;${top}/varnquery-batch.exe;${top}/varnquery.exe")
if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "${ARCHIVE} holds\n  ${entries}\nnot\n  ${expected}")
endif()
message(STATUS "${ARCHIVE}: ${entries}")
