#pragma once

// The command line as UTF-8, for both tools' wmain: Windows hands narrow
// arguments over in the ANSI code page, which loses characters outside it;
// the wide ones are complete. The library takes paths as UTF-8.

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace varnquery::windows {

inline std::string to_utf8(const wchar_t* text)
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

// The arguments as UTF-8, kept alive for the pointers to them.
class Utf8Arguments {
public:
    Utf8Arguments(int argc, wchar_t* argv[])
    {
        arguments_.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            arguments_.push_back(to_utf8(argv[i]));
        }
        for (const std::string& argument : arguments_) {
            pointers_.push_back(argument.c_str());
        }
        pointers_.push_back(nullptr);
    }
    [[nodiscard]] const char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<const char*> pointers_;
};

} // namespace varnquery::windows

#endif
