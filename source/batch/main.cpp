#include "BatchCommand.h"

#ifdef _WIN32
#include "../windows/Utf8Arguments.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

int wmain(int argc, wchar_t* argv[])
{
    // Bytes as they come: the tool handles line ends itself and writes LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    const varnquery::windows::Utf8Arguments arguments(argc, argv);
    return varnquery::batch::run_batch(argc, arguments.argv(), _fileno(stdin), _fileno(stdout));
}

#else
#include <unistd.h>

int main(int argc, char* argv[])
{
    return varnquery::batch::run_batch(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}

#endif
