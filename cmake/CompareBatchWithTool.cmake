# Runs varnquery once per point and varnquery-batch once over all of them,
# and checks that both give every point the same elevation (or none). The
# points cover three tiles, both hemispheres, exact halfway products,
# a missing tile and points out of range.
#
#   cmake -D TOOL=<varnquery> -D BATCH=<varnquery-batch> -D TILES=<dir>
#         [-D EMULATOR=<runner>] -P CompareBatchWithTool.cmake

cmake_minimum_required(VERSION 3.25)

# "0." and `value` as five digits.
function(five_digit_fraction value out)
    string(LENGTH "${value}" length)
    math(EXPR zeros "5 - ${length}")
    string(REPEAT "0" ${zeros} padding)
    set(${out} "0.${padding}${value}" PARENT_SCOPE)
endfunction()

set(points "")
foreach(i RANGE 0 159)
    math(EXPR a "(${i} * 7919 + 13) % 99991")
    math(EXPR b "(${i} * 104729 + 7) % 99991")
    math(EXPR kind "${i} % 5")
    if(kind EQUAL 3)
        # An odd multiple of 1/800: an exact halfway product in one coordinate.
        math(EXPR a "(2 * (${i} % 400) + 1) * 125 % 100000")
    endif()
    five_digit_fraction(${a} lat)
    five_digit_fraction(${b} lon)
    if(kind EQUAL 1)
        set(lat "-${lat}")
        set(lon "-${lon}")
    elseif(kind EQUAL 2)
        string(REPLACE "0." "45." lat "${lat}")
        string(REPLACE "0." "7." lon "${lon}")
    elseif(kind EQUAL 4)
        set(lat "1${lat}") # 10.xxxxx: a tile that is missing
    endif()
    list(APPEND points "${lat} ${lon}")
endforeach()
list(APPEND points "90 0" "-90 -180" "0 180")

set(expected "")
set(input "")
foreach(point IN LISTS points)
    separate_arguments(coordinates UNIX_COMMAND "${point}")
    execute_process(COMMAND ${EMULATOR} "${TOOL}" "${TILES}" ${coordinates}
        OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "varnquery ${point} exited with ${status}")
    endif()
    if(out MATCHES "Result: Elevation is (-?[0-9]+) meters")
        set(elevation "${CMAKE_MATCH_1}")
    elseif(out MATCHES "Result: Elevation data not available")
        set(elevation "")
    else()
        message(FATAL_ERROR "varnquery ${point} printed: ${out}")
    endif()
    string(APPEND expected "${point} ${elevation}\n")
    string(APPEND input "${point}\n")
endforeach()

get_filename_component(parent "${TILES}" DIRECTORY)
file(WRITE "${parent}/batch-agreement-input" "${input}")
execute_process(COMMAND ${EMULATOR} "${BATCH}" "${TILES}"
    INPUT_FILE "${parent}/batch-agreement-input"
    OUTPUT_VARIABLE actual ERROR_QUIET RESULT_VARIABLE status)
file(REMOVE "${parent}/batch-agreement-input")
string(REPLACE "\r\n" "\n" actual "${actual}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "varnquery-batch exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "varnquery-batch differs from varnquery:\n--- varnquery\n${expected}--- varnquery-batch\n${actual}")
endif()
string(REGEX MATCHALL "[0-9] -?[0-9]+\n" answered "${expected}")
list(LENGTH points count)
list(LENGTH answered with_elevation)
message(STATUS "${count} points agree, ${with_elevation} of them with an elevation")
