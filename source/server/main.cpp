/*
 * Passes the arguments to run_serve and exits with its result.
 */
#include "ServeCommand.h"

int main(int argc, char* argv[])
{
    return varnquery::server::run_serve(argc, argv);
}
