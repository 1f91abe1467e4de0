/*
 * Exits with run_command_line's status; on Windows the arguments become UTF-8 first.
 */
#include "CommandLine.h"

#ifdef _WIN32

#include "../windows/Utf8Arguments.h"

int wmain(int argc, wchar_t* argv[])
{
    // Must outlive the call below, which reads strings it owns.
    const varnquery::windows::Utf8Arguments arguments(argc, argv);
    return varnquery::run_command_line(argc, arguments.argv());
}

#else

int main(int argc, char* argv[])
{
    return varnquery::run_command_line(argc, argv);
}

#endif
