// Test-only LD_PRELOAD shim at the system-call boundary: makes the opening
// or reading of a .hgt file go wrong the way a real one can.
//
//   VARNQUERY_READ_FAULT=short:N  the first read of a tile delivers at most N
//                                 bytes and later ones find the end of the
//                                 file, as if the file shrank to N bytes
//   VARNQUERY_READ_FAULT=eio      every read of a tile fails with EIO
//   VARNQUERY_OPEN_FAULT=fifo     just before a tile is opened, whatever is
//                                 at its path is replaced by a FIFO, as a
//                                 rename racing the tool would do
//
// Other files pass through untouched.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using OpenFunction = int (*)(const char*, int, ...);
using FopenFunction = FILE* (*)(const char*, const char*);

bool names_tile(const char* path)
{
    const size_t length = std::strlen(path);
    return length >= 4 && std::memcmp(path + length - 4, ".hgt", 4) == 0;
}

bool is_tile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return false;
    }
    target[length] = '\0';
    return names_tile(target);
}

// The race, made certain: the name is a FIFO by the time it is opened.
void swap_in_fifo(const char* path)
{
    const char* fault = std::getenv("VARNQUERY_OPEN_FAULT");
    if (fault != nullptr && std::strcmp(fault, "fifo") == 0 && names_tile(path)) {
        unlink(path);
        mkfifo(path, 0600);
    }
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int open_with(const char* name, const char* path, int flags, va_list arguments)
{
    swap_in_fifo(path);
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    return next<OpenFunction>(name)(path, flags, mode);
}

} // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_with("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_with("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" FILE* fopen(const char* path, const char* mode)
{
    swap_in_fifo(path);
    return next<FopenFunction>("fopen")(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode)
{
    swap_in_fifo(path);
    return next<FopenFunction>("fopen64")(path, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    static const auto real_read = next<ReadFunction>("read");
    static size_t delivered = 0;

    const char* fault = std::getenv("VARNQUERY_READ_FAULT");
    if (fault == nullptr || !is_tile(fd)) {
        return real_read(fd, buffer, count);
    }
    if (std::strcmp(fault, "eio") == 0) {
        errno = EIO;
        return -1;
    }
    if (std::strncmp(fault, "short:", 6) == 0) {
        const size_t limit = std::strtoul(fault + 6, nullptr, 10);
        if (delivered >= limit) {
            return 0;
        }
        const size_t wanted = count < limit - delivered ? count : limit - delivered;
        const ssize_t got = real_read(fd, buffer, wanted);
        if (got > 0) {
            delivered += static_cast<size_t>(got);
        }
        return got;
    }
    return real_read(fd, buffer, count);
}
