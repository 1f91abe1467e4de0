# Checks every C++ file that git tracks against .clang-format, so that a new
# file cannot escape the check.
#
#   cmake -D SOURCE_DIR=<tree> -D CLANG_FORMAT=<program> -P CheckFormat.cmake

cmake_minimum_required(VERSION 3.25)

find_program(GIT git REQUIRED)
execute_process(COMMAND ${GIT} ls-files -- "*.cpp" "*.h"
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE files RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ls-files failed: ${err}")
endif()
string(REPLACE "\n" ";" files "${files}")
list(FILTER files EXCLUDE REGEX "^$")
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "git lists no C++ file in ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang-format finds files out of format (see above)")
endif()
message(STATUS "${count} files formatted as .clang-format says")
