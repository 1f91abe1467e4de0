#include "BatchCommand.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

int main(int argc, char* argv[])
{
    // Bytes as they come: the tool handles CRLF itself and writes LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    return varnquery::batch::run_batch(argc, argv, _fileno(stdin), _fileno(stdout));
}

#else
#include <unistd.h>

int main(int argc, char* argv[])
{
    return varnquery::batch::run_batch(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}

#endif
