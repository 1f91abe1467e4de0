/*
 * Opens a tile, checks on the open handle that it is a regular file, and reads it in order or at
 * an offset, once over the Win32 API and once over POSIX calls. The constructor records how the
 * open went in open_error_, so a caller looks at that before asking for the size or any bytes.
 * read_exactly serves both systems: it loops over the platform's read_some, which may return less
 * than was asked. file_signature stands apart, looking at a path by name without opening it, so
 * that two looks can be compared.
 */
#include "TileFile.h"

#include <string>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnquery::detail {

namespace {

// Reads of at most 1 GiB at a time, which every system takes in one call.
constexpr std::size_t largest_read = std::size_t{1} << 30;

} // namespace

#ifdef _WIN32

namespace {

// UTF-8 to UTF-16; false for text that is not valid UTF-8 (no such file exists).
bool to_wide(const std::string& text, std::wstring& wide)
{
    // MultiByteToWideChar fails on a length of zero, so empty text is answered here rather than
    // being reported as invalid UTF-8.
    if (text.empty()) {
        wide.clear();
        return true;
    }
    // The first call only measures, the second fills. The length is passed explicitly, so no
    // terminator is counted, and MB_ERR_INVALID_CHARS makes malformed bytes fail instead of being
    // replaced and naming some other file.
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

// A name Windows cannot accept counts as missing, like a name not found. Shortages are kept apart
// because they say nothing about the file; the rest, such as access denied or a sharing violation,
// means unreadable.
FileError open_error_of(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return FileError::missing;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return FileError::unavailable;
    default:
        return FileError::unreadable;
    }
}

} // namespace

TileFile::TileFile(const std::string& path)
{
    std::wstring wide;
    // Returning here leaves open_error_ at its initial value, missing, and the handle invalid, so
    // the destructor has nothing to close.
    if (path.find('\0') != std::string::npos || !to_wide(path, wide)) {
        return; // names no file
    }
    // Sharing is for reading only: while this handle is open nobody can open the file for writing
    // or delete it, and the open itself fails if a writer already has it.
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        open_error_ = open_error_of(GetLastError());
        return;
    }
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
        CloseHandle(handle_); // a pipe, console or device
        handle_ = INVALID_HANDLE_VALUE;
        open_error_ = FileError::not_a_file;
        return;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(handle_, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        open_error_ = FileError::not_a_file;
        return;
    }
    open_error_ = FileError::none;
}

TileFile::~TileFile()
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

std::int64_t TileFile::size() const
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

std::int64_t TileFile::read_some(char* buffer, std::size_t bytes, FileError& error)
{
    // The cap comes before the narrowing: DWORD has 32 bits, so a request of 4 GiB cast directly
    // would become 0.
    const DWORD wanted =
        bytes > largest_read ? static_cast<DWORD>(largest_read) : static_cast<DWORD>(bytes);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, wanted, &got, nullptr)) {
        const DWORD code = GetLastError();
        error = code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_NO_SYSTEM_RESOURCES
                    ? FileError::unavailable
                    : FileError::failed;
        return -1;
    }
    return got;
}

FileError TileFile::read_at(std::int64_t offset, char* buffer, std::size_t bytes)
{
    while (bytes > 0) {
        // The 64-bit offset is passed as two 32-bit halves: 5 GiB, 0x140000000, gives Offset
        // 0x40000000 and OffsetHigh 1. The structure is built anew for each piece, from the
        // advanced offset.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        const DWORD wanted =
            bytes > largest_read ? static_cast<DWORD>(largest_read) : static_cast<DWORD>(bytes);
        DWORD got = 0;
        // At the end of the file ReadFile with an OVERLAPPED fails rather than reporting 0 bytes;
        // either outcome means the range could not be filled.
        if (!ReadFile(handle_, buffer, wanted, &got, &position) || got == 0) {
            return FileError::failed;
        }
        buffer += got;
        bytes -= got;
        offset += got;
    }
    return FileError::none;
}

FileSignature file_signature(const std::string& path)
{
    FileSignature signature;
    std::wstring wide;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.find('\0') != std::string::npos || !to_wide(path, wide) ||
        !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        return signature;
    }
    // Device and inode stay 0 here, so a change shows in existence, size, write time or
    // attributes. The whole attribute word is kept, so flipping the read-only flag also makes the
    // signature differ.
    signature.exists = true;
    signature.type = static_cast<unsigned>(data.dwFileAttributes);
    signature.size =
        static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
    signature.modified =
        static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                  data.ftLastWriteTime.dwLowDateTime);
    return signature;
}

#else

namespace {

// ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
// Running out of descriptors or memory is unavailable; others, such as EACCES, are unreadable.
FileError open_error_of(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return FileError::missing;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
        return FileError::unavailable;
    default:
        return FileError::unreadable;
    }
}

// A failed read that may succeed later is not the file's fault.
FileError read_error_of(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == ENOMEM || code == ENOBUFS
               ? FileError::unavailable
               : FileError::failed;
}

} // namespace

TileFile::TileFile(const std::string& path)
{
    // A name with a NUL in it would be cut short by the system: it names no file.
    if (path.find('\0') != std::string::npos) {
        return;
    }
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
    // be checked.
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        open_error_ = open_error_of(errno);
        return;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        open_error_ = FileError::unreadable;
    } else if (!S_ISREG(status.st_mode)) {
        open_error_ = FileError::not_a_file;
    } else {
        // The flag was needed only for the open. It is cleared so that later reads wait for their
        // data instead of possibly failing with EAGAIN.
        const int flags = ::fcntl(fd_, F_GETFL);
        open_error_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0
                          ? FileError::none
                          : FileError::unreadable;
    }
    if (open_error_ != FileError::none) {
        ::close(fd_);
        // Resetting the descriptor keeps the destructor from closing the same number again, which
        // by then may belong to another open file.
        fd_ = -1;
    }
}

TileFile::~TileFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::int64_t TileFile::size() const
{
    struct stat status {};
    return ::fstat(fd_, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

std::int64_t TileFile::read_some(char* buffer, std::size_t bytes, FileError& error)
{
    // Only an interrupted call is repeated. A short count is returned as it is, and `error` is
    // written only when the result is -1.
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, bytes > largest_read ? largest_read : bytes);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            error = read_error_of(errno);
            return -1;
        }
    }
}

// pread may return less than asked, so the buffer, count and offset advance together until nothing
// is left. On failure the buffer may already hold the earlier pieces.
FileError TileFile::read_at(std::int64_t offset, char* buffer, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t got = ::pread(fd_, buffer, bytes > largest_read ? largest_read : bytes,
                                    static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return read_error_of(errno);
        }
        if (got == 0) {
            return FileError::failed; // the file ended early
        }
        buffer += got;
        bytes -= static_cast<std::size_t>(got);
        offset += got;
    }
    return FileError::none;
}

FileSignature file_signature(const std::string& path)
{
    FileSignature signature;
    struct stat status {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) {
        return signature;
    }
    signature.exists = true;
    signature.device = static_cast<std::uint64_t>(status.st_dev);
    signature.inode = static_cast<std::uint64_t>(status.st_ino);
    signature.size = static_cast<std::int64_t>(status.st_size);
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020. Two writes within
    // the same second can thus still differ.
    signature.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                         static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    signature.type = static_cast<unsigned>(status.st_mode & S_IFMT);
    return signature;
}

#endif

// Asking for 0 bytes succeeds without a read. A request of 2.5 GiB takes at least three rounds,
// since read_some hands over at most 1 GiB each time.
FileError TileFile::read_exactly(char* buffer, std::size_t bytes)
{
    while (bytes > 0) {
        FileError error = FileError::none;
        const std::int64_t got = read_some(buffer, bytes, error);
        if (got < 0) {
            return error;
        }
        if (got == 0) {
            return FileError::failed; // the file ended early
        }
        buffer += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return FileError::none;
}

} // namespace varnquery::detail
