#pragma once

// One open tile file, read-only, closed on every way out. Opening never
// blocks and takes only a regular file: the type is checked on the open file
// itself, so nothing swapped in under the name afterwards can be read
// instead. Paths are UTF-8; on Windows they are opened as UTF-16.

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace varnquery::detail {

enum class FileError {
    none,
    missing,     // nothing by that name
    unreadable,  // there, but it cannot be opened
    not_a_file,  // not a regular file
    unavailable, // no resources for it now (open files, memory, an interrupted call)
    failed,      // a read failed or came short
};

class TileFile {
public:
    explicit TileFile(const std::string& path);
    ~TileFile();
    TileFile(const TileFile&) = delete;
    TileFile& operator=(const TileFile&) = delete;

    // none when the file is open.
    [[nodiscard]] FileError open_error() const { return open_error_; }
    // The size in bytes, or -1 when it cannot be told.
    [[nodiscard]] std::int64_t size() const;
    // Exactly `bytes` bytes from the current position.
    [[nodiscard]] FileError read_exactly(char* buffer, std::size_t bytes);
    // Up to `bytes` bytes from the current position: how many, 0 at the end
    // of the file, -1 on failure (`error` tells which).
    [[nodiscard]] std::int64_t read_some(char* buffer, std::size_t bytes, FileError& error);
    // Exactly `bytes` bytes at `offset`, leaving the position alone.
    [[nodiscard]] FileError read_at(std::int64_t offset, char* buffer, std::size_t bytes);

private:
    FileError open_error_ = FileError::missing;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// What a path names, as far as a change to it matters: a tile remembered as
// unusable is tried again once this differs from when it failed.
struct FileSignature {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0; // nanoseconds, or whatever the system counts in
    unsigned type = 0;

    friend bool operator==(const FileSignature& a, const FileSignature& b)
    {
        return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
               a.size == b.size && a.modified == b.modified && a.type == b.type;
    }
    friend bool operator!=(const FileSignature& a, const FileSignature& b) { return !(a == b); }
};

[[nodiscard]] FileSignature file_signature(const std::string& path);

} // namespace varnquery::detail
