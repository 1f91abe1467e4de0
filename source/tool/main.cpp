#include "CommandLine.h"

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Windows hands narrow arguments over in the ANSI code page, which loses
// characters outside it; the wide ones are complete. The reader takes UTF-8.
std::string to_utf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size) - 1); // the converted terminator
    return utf8;
}

} // namespace

int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(to_utf8(argv[i]));
    }
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);
    return varnquery::run_command_line(argc, pointers.data());
}

#else

int main(int argc, char* argv[])
{
    return varnquery::run_command_line(argc, argv);
}

#endif
