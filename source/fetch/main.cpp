#include "FetchCommand.h"

#include <csignal>

int main(int argc, char* argv[])
{
    // A file size limit makes write() fail with EFBIG, reported and cleaned
    // up, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed connection or standard error is an error to report, not a
    // signal that ends the run with temporary files behind.
    std::signal(SIGPIPE, SIG_IGN);
    return varnquery::fetch::run_fetch(argc, argv);
}
