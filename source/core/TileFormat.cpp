#include "TileFormat.h"

#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnquery::detail {

namespace {

std::int16_t byteswap(std::int16_t value)
{
    const auto u_value = static_cast<std::uint16_t>(value);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u_value >> 8) | (u_value << 8)));
}

// Big-endian file order to host order. The fixed-length inner loop lets
// compilers vectorise the pass even at -O2 (SSE2 on i686 too).
void to_host_order(TileSamples& samples)
{
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    constexpr std::size_t block = 16;
    std::int16_t* data = samples.data();
    const std::size_t count = samples.size();
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) {
            data[i + j] = byteswap(data[i + j]);
        }
    }
    for (; i < count; ++i) {
        data[i] = byteswap(data[i]);
    }
#else
    (void)samples;
#endif
}

// One open tile file, closed on every way out. Opening never blocks and
// takes only a regular file: the type is checked on the open file itself, so
// nothing swapped in under the name afterwards can be read instead.
class TileFile {
public:
    explicit TileFile(const std::string& path);
    ~TileFile();
    TileFile(const TileFile&) = delete;
    TileFile& operator=(const TileFile&) = delete;

    [[nodiscard]] bool is_open() const;
    // The size in bytes, or -1 when it cannot be told.
    [[nodiscard]] std::int64_t size() const;
    // True when exactly `bytes` bytes arrived from the start of the file.
    [[nodiscard]] bool read_all(char* buffer, std::int64_t bytes);

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

#ifdef _WIN32

// UTF-8 to UTF-16; false for text that is not valid UTF-8 (no such file exists).
bool to_wide(const std::string& text, std::wstring& wide)
{
    if (text.empty()) {
        wide.clear();
        return true;
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
    return true;
}

TileFile::TileFile(const std::string& path)
{
    std::wstring wide;
    if (path.find('\0') != std::string::npos || !to_wide(path, wide)) {
        return;
    }
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE && GetFileType(handle_) != FILE_TYPE_DISK) {
        CloseHandle(handle_); // a pipe, console or device
        handle_ = INVALID_HANDLE_VALUE;
    }
}

TileFile::~TileFile()
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

bool TileFile::is_open() const
{
    return handle_ != INVALID_HANDLE_VALUE;
}

std::int64_t TileFile::size() const
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

bool TileFile::read_all(char* buffer, std::int64_t bytes)
{
    while (bytes > 0) {
        const DWORD wanted = bytes > (1 << 30) ? DWORD{1} << 30 : static_cast<DWORD>(bytes);
        DWORD got = 0;
        if (!ReadFile(handle_, buffer, wanted, &got, nullptr) || got == 0) {
            return false;
        }
        buffer += got;
        bytes -= got;
    }
    return true;
}

#else

TileFile::TileFile(const std::string& path)
{
    // A name with a NUL in it would be cut short by the system: it names no file.
    if (path.find('\0') != std::string::npos) {
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    struct stat status {};
    const int flags = ::fcntl(fd_, F_GETFL);
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TileFile::~TileFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool TileFile::is_open() const
{
    return fd_ >= 0;
}

std::int64_t TileFile::size() const
{
    struct stat status {};
    return ::fstat(fd_, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

bool TileFile::read_all(char* buffer, std::int64_t bytes)
{
    while (bytes > 0) {
        const std::size_t wanted =
            bytes > (1 << 30) ? std::size_t{1} << 30 : static_cast<std::size_t>(bytes);
        const ssize_t got = ::read(fd_, buffer, wanted);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer += got;
        bytes -= got;
    }
    return true;
}

#endif

} // namespace

std::string tile_file_path(const std::string& directory, const std::string& basename)
{
#ifdef _WIN32
    const char* separator = directory.compare(0, 4, "\\\\?\\") == 0 ? "\\" : "/";
#else
    const char* separator = "/";
#endif
    return directory + separator + basename + ".hgt";
}

std::string tile_warning(const std::string& basename)
{
    return "Warning: Tile file for " + basename + ".hgt not found or is invalid.";
}

TileLoad load_tile_file(const std::string& file_path, TileSamples& samples)
{
    TileFile file(file_path);
    if (!file.is_open()) {
        return {};
    }
    const std::int64_t file_size = file.size();
    if (file_size < 0) {
        return {};
    }
    if (file_size != tile_file_size) {
        return {false, "Warning: Invalid file size for " + file_path + ". Expected " +
                           std::to_string(tile_file_size) + " bytes, but got " +
                           std::to_string(file_size) + " bytes."};
    }

    TileSamples tile_data(samples_per_tile);
    if (!file.read_all(reinterpret_cast<char*>(tile_data.data()), tile_file_size)) {
        return {false, "Error: Failed to read all data from " + file_path};
    }
    to_host_order(tile_data);
    samples = std::move(tile_data);
    return {true, {}};
}

} // namespace varnquery::detail
