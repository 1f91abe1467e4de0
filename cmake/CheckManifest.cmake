# Checks that a Windows executable carries the manifest that declares it
# longPathAware.
#
#   cmake -D EXE=<program.exe> -P CheckManifest.cmake

cmake_minimum_required(VERSION 3.25)
file(STRINGS "${EXE}" declarations REGEX "<ws2:longPathAware>true</ws2:longPathAware>")
if(NOT declarations)
    message(FATAL_ERROR "${EXE} carries no longPathAware manifest")
endif()
message(STATUS "${EXE}: longPathAware")
