# Runs varnquery-batch on the same hostile input with 1, 2, 4 and 8 threads
# and checks that standard output, standard error and the exit status are
# the same, byte for byte, whatever the thread count. The input is a few
# mebibytes (several chunks) of points in present, short and missing tiles
# and out of range, malformed lines, blank and comment lines, every line
# end, semicolon and tab lines, and overlong lines between them.
#
#   cmake -D BATCH=<varnquery-batch> -D TILES=<dir> -D WORK=<scratch file prefix>
#         [-D EMULATOR=<runner>] -P CompareBatchThreads.cmake

cmake_minimum_required(VERSION 3.25)

set(block "45.07,7.68,Turin\n0.5,0.5\r\n-0.5,-0.5\r10.5,10.5\n-33.9,18.4\n91,0\nabc,7\n\n# note\n")
string(APPEND block "45,25;7,75;x\n45.25\t7.75\n 0.25  0.75 a\n45.07abc,7.68\n-0.99625,-0.5\n")
string(APPEND block "45.5,7.5\n45.99999,7\n0.15125,0.15125\n44.5,7.5\n")
string(REPEAT "${block}" 8000 part)
string(REPEAT "9,9," 18000 overlong)
# Comment lines first, more than a read takes: the header comes in a later chunk.
string(REPEAT "# the sites of the survey\n" 20000 comments)
set(input "${comments}lat,lon,name\n${part}${overlong}\n${part}${overlong}\r\n${part}45.07,7.68")
set(input_file "${WORK}-input")
file(WRITE "${input_file}" "${input}")

foreach(interpolation nearest bilinear)
    set(first "")
    foreach(threads 1 2 4 8)
        execute_process(COMMAND ${EMULATOR} "${BATCH}" --threads ${threads}
                --interpolation ${interpolation} "${TILES}"
            INPUT_FILE "${input_file}" OUTPUT_FILE "${WORK}-out-${threads}"
            ERROR_FILE "${WORK}-err-${threads}" RESULT_VARIABLE status TIMEOUT 300)
        file(SHA256 "${WORK}-out-${threads}" out_hash)
        file(SHA256 "${WORK}-err-${threads}" err_hash)
        set(outcome "exit ${status}, stdout ${out_hash}, stderr ${err_hash}")
        if(first STREQUAL "")
            set(first "${outcome}")
            file(READ "${WORK}-err-${threads}" err)
            string(LENGTH "${err}" err_length)
            file(SIZE "${WORK}-out-${threads}" out_size)
            message(STATUS "${interpolation}, 1 thread: ${outcome} (${out_size} bytes out, ${err_length} bytes err)")
            if(NOT status EQUAL 1 OR err_length LESS 1000)
                message(FATAL_ERROR "the input should give malformed lines and warnings:\n${outcome}")
            endif()
        elseif(NOT outcome STREQUAL first)
            message(FATAL_ERROR "${interpolation}, ${threads} threads differ from 1 thread:\n"
                "  1: ${first}\n  ${threads}: ${outcome}")
        endif()
    endforeach()
endforeach()
file(REMOVE "${input_file}" ${WORK}-out-1 ${WORK}-out-2 ${WORK}-out-4 ${WORK}-out-8
    ${WORK}-err-1 ${WORK}-err-2 ${WORK}-err-4 ${WORK}-err-8)
