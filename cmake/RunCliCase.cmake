# Runs one case of the command-line table and checks its exit status and both
# output streams. Only CRLF is normalised, to LF; nothing else is forgiven.
#
#   cmake -D CASE=<name> -D CASES=<table> -D EXE=<varnquery> -D TILES=<dir>
#         [-D EMULATOR=<runner>] [-D FAULT_SHIM=<library>] -P RunCliCase.cmake
#
# Case options beyond the arguments and expectations:
#   ENV VAR=value...      extra environment for the tool
#   FAULT_SHIM            preload the fault shim (its mode comes through ENV)
#   SCRATCH               make {scratch}: a fresh directory beside the fixture
#                         holding N45E007.hgt as a symlink to the fixture's
#   INPUT text            standard input for the tool (else it is empty)
#   STDIN_FILE path       standard input from there instead
#   MERGED                standard error goes into standard output, so that
#                         OUT checks the order of the lines on both
#   ADDRESS_SPACE_KB n    run under `ulimit -v n`
#   STDOUT_FILE path      send standard output there instead of checking it
#   CLOSE_STDOUT          run with standard output closed
#
# The case runs in the fixture directory's parent, so that relative paths work.

cmake_minimum_required(VERSION 3.25)

function(cli_case name)
    if(NOT "${name}" STREQUAL "${CASE}")
        return()
    endif()
    set(found TRUE PARENT_SCOPE)
    cmake_parse_arguments(PARSE_ARGV 1 arg
        "${cli_case_flags}" "${cli_case_values}" "${cli_case_lists}")

    set(command ${EMULATOR} "${EXE}")
    if(arg_ADDRESS_SPACE_KB)
        set(command /bin/sh -c "ulimit -v ${arg_ADDRESS_SPACE_KB}\nexec \"$@\"" sh ${command})
    endif()
    if(arg_FAULT_SHIM)
        list(APPEND arg_ENV "LD_PRELOAD=${FAULT_SHIM}")
    endif()
    if(arg_ENV)
        set(command "${CMAKE_COMMAND}" -E env ${arg_ENV} ${command})
    endif()
    if(arg_CLOSE_STDOUT)
        # A newline, not a semicolon, which would split the list.
        set(command /bin/sh -c "exec >&-\nexec \"$@\"" sh ${command})
    endif()
    set(scratch "${TILES}-scratch-${CASE}")
    if(arg_SCRATCH)
        file(REMOVE_RECURSE "${scratch}" "${TILES}-input-${CASE}")
        file(MAKE_DIRECTORY "${scratch}")
        file(CREATE_LINK "${TILES}/N45E007.hgt" "${scratch}/N45E007.hgt" SYMBOLIC)
    endif()
    # Bracket arguments keep empty ones, which a list expansion would drop.
    set(code "execute_process(COMMAND")
    foreach(word IN LISTS command arg_ARGS)
        string(REPLACE "{tiles_windows}" "${tiles_windows}" word "${word}")
        string(REPLACE "{tiles}" "${TILES}" word "${word}")
        string(REPLACE "{scratch}" "${scratch}" word "${word}")
        string(REPLACE "{empty}" "" word "${word}")
        string(APPEND code " [==[${word}]==]")
    endforeach()
    # Never the terminal or whatever ctest was given.
    if(arg_STDIN_FILE)
        string(REPLACE "{tiles}" "${TILES}" stdin_file "${arg_STDIN_FILE}")
    else()
        set(stdin_file "${TILES}-input-${CASE}")
        file(WRITE "${stdin_file}" "${arg_INPUT}")
    endif()
    string(APPEND code " INPUT_FILE [==[${stdin_file}]==]")
    if(arg_STDOUT_FILE)
        string(APPEND code " OUTPUT_FILE [==[${arg_STDOUT_FILE}]==]")
    else()
        string(APPEND code " OUTPUT_VARIABLE out")
    endif()
    if(arg_MERGED)
        string(APPEND code " ERROR_VARIABLE out")
    else()
        string(APPEND code " ERROR_VARIABLE err")
    endif()
    get_filename_component(parent "${TILES}" DIRECTORY)
    string(APPEND code " RESULT_VARIABLE status")
    string(APPEND code " WORKING_DIRECTORY [==[${parent}]==] TIMEOUT 120)")
    cmake_language(EVAL CODE "${code}")
    file(REMOVE_RECURSE "${scratch}")

    string(REPLACE "{tiles_windows}" "${tiles_windows}" expected_err "${arg_ERR}")
    string(REPLACE "{tiles}" "${TILES}" expected_err "${expected_err}")
    string(REPLACE "{tiles}" "${TILES}" expected_out "${arg_OUT}")
    foreach(stream out err)
        string(REPLACE "\r\n" "\n" ${stream} "${${stream}}")
    endforeach()

    set(failures "")
    if(NOT "${status}" STREQUAL "${arg_EXIT}")
        string(APPEND failures "exit status: expected ${arg_EXIT}, got ${status}\n")
    endif()
    if(NOT arg_STDOUT_FILE AND NOT "${out}" STREQUAL "${expected_out}")
        string(APPEND failures "standard output:\n--- expected\n${expected_out}--- got\n${out}---\n")
    endif()
    if(NOT "${err}" STREQUAL "${expected_err}")
        string(APPEND failures "standard error:\n--- expected\n${expected_err}--- got\n${err}---\n")
    endif()
    if(failures)
        message(FATAL_ERROR "${CASE} failed\n${failures}")
    endif()
endfunction()

# The fixture directory as Windows names it under Wine, whose drive Z: is /.
string(REPLACE "/" "\\" tiles_windows "Z:${TILES}")

set(found FALSE)
include("${CASES}")
if(NOT found)
    message(FATAL_ERROR "no command-line case named ${CASE} in ${CASES}")
endif()
