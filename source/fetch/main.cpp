#include "FetchCommand.h"

#include <csignal>

int main(int argc, char* argv[])
{
    // A file size limit makes write() fail with EFBIG, reported and cleaned
    // up, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return varnquery::fetch::run_fetch(argc, argv);
}
