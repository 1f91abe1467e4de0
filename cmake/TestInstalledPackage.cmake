# Installs the build into a scratch prefix, builds the consumer project
# against the installed package and runs one query with it.
#
#   cmake -D BUILD_DIR=<build tree> -D CONSUMER=<source> -D WORK=<scratch dir>
#         -D TILES=<fixture dir> -D CXX=<compiler> -P TestInstalledPackage.cmake

cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGV}\n${out}${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/prefix")
foreach(file bin/varnquery bin/varnquery-batch share/man/man1/varnquery.1
        share/man/man1/varnquery-batch.1 include/varnquery/TileStore.h share/doc/varnquery/README.md
        share/doc/varnquery/LICENSE include/varnquery/ElevationReader.h)
    if(NOT EXISTS "${WORK}/prefix/${file}")
        message(FATAL_ERROR "the install lacks ${file}")
    endif()
endforeach()

run("${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${WORK}/consumer" -G Ninja
    "-DCMAKE_PREFIX_PATH=${WORK}/prefix" "-DCMAKE_CXX_COMPILER=${CXX}")
run("${CMAKE_COMMAND}" --build "${WORK}/consumer")
run("${WORK}/consumer/consumer" "${TILES}" 45.07 7.68)
if(NOT out STREQUAL "24185\n24185\n")
    message(FATAL_ERROR "the consumer printed '${out}', not 24185 from each library")
endif()
file(REMOVE_RECURSE "${WORK}")
