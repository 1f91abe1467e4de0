/*
 * Hands the arguments to run_command_line and returns its result as the exit status.
 */
#include "CommandLine.h"

int main(int argc, char* argv[])
{
    return varnquery::run_command_line(argc, argv);
}
