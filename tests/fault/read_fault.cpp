// Test-only LD_PRELOAD shim at the system-call boundary: makes read() of a
// .hgt file fail the way a real file can after its size was checked.
//
//   VARNQUERY_READ_FAULT=short:N  the first read of a tile delivers at most N
//                                 bytes and later ones find the end of the
//                                 file, as if the file shrank to N bytes
//   VARNQUERY_READ_FAULT=eio      every read of a tile fails with EIO
//
// Reads of other files pass through untouched.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

bool is_tile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 4) {
        return false;
    }
    return std::memcmp(target + length - 4, ".hgt", 4) == 0;
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    static const auto real_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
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
