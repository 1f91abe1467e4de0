#include "InputChunks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace varnquery::lines {

namespace {

constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

long read_some(int fd, char* buffer, std::size_t size)
{
    for (;;) {
#ifdef _WIN32
        const long got = _read(fd, buffer, static_cast<unsigned>(size));
#else
        const long got = static_cast<long>(::read(fd, buffer, size));
#endif
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// The last line end in [first, last): one past it, or nullptr.
const char* after_last_line_end(const char* first, const char* last)
{
    const std::size_t size = whole_lines_size({first, static_cast<std::size_t>(last - first)});
    return size == 0 ? nullptr : first + size;
}

// True when a read of `fd` would not wait, or would not after waiting up to
// `wait_ms` for input: input is there, or has ended.
bool input_waiting(int fd, int wait_ms = 0)
{
#ifdef _WIN32
    (void)wait_ms; // a pipe is only looked at: there is no wait for one
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
        return true;
    case FILE_TYPE_PIPE: {
        DWORD available = 0;
        return PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available > 0;
    }
    default:
        return false;
    }
#else
    pollfd input{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&input, 1, wait_ms);
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
#endif
}

} // namespace

std::size_t whole_lines_size(std::string_view text)
{
    for (std::size_t size = text.size(); size != 0; --size) {
        if (text[size - 1] == '\n' || text[size - 1] == '\r') {
            return size;
        }
    }
    return 0;
}

LineEnd find_line_end(const char* from, const char* last)
{
    const auto end_at = [last](const char* at) -> LineEnd {
        if (*at == '\n') {
            return {at, at + 1};
        }
        return {at, at + 1 != last && at[1] == '\n' ? at + 2 : at + 1};
    };
    // Lines are mostly short: eight bytes at a time for either byte, the
    // first flagged byte found by counting zeros. (The flags of the bytes
    // after a line end may be wrong; the first one never is.)
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const char* at = from;
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (int words = 0; words < 16 && last - at >= 8; ++words, at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        const std::uint64_t lf = word ^ (ones * '\n');
        const std::uint64_t cr = word ^ (ones * '\r');
        const std::uint64_t flags = (((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs;
        if (flags != 0) {
            return end_at(at + __builtin_ctzll(flags) / 8);
        }
    }
#endif
    // Long lines and the last few bytes: the library's searches.
    const auto size = static_cast<std::size_t>(last - at);
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', size));
    const char* const lf_or_last = lf != nullptr ? lf : last;
    const auto* cr =
        static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(lf_or_last - at)));
    if (cr != nullptr) {
        return end_at(cr);
    }
    return {lf_or_last, lf != nullptr ? lf + 1 : last};
}

InputChunks::InputChunks(int fd, std::size_t read_block, std::size_t chunk_target)
    : fd_(fd), read_block_(read_block), chunk_target_(std::max(chunk_target, read_block))
{
    buffer_.resize(read_block_ + max_line_length + 1);
}

bool InputChunks::read_more()
{
    if (ended_ || failed_) {
        return false;
    }
    if (buffer_.size() - held_ < read_block_) {
        buffer_.resize(held_ + read_block_);
    }
    const bool starts_chunk =
        after_last_line_end(buffer_.data(), buffer_.data() + held_) == nullptr;
    const long got = read_some(fd_, buffer_.data() + held_, read_block_);
    if (got < 0) {
        failed_ = true;
        return false;
    }
    if (got == 0) {
        ended_ = true;
        return false;
    }
    char* const start = buffer_.data() + held_;
    const std::string_view part = cuts_.next({start, static_cast<std::size_t>(got)});
    if (part.data() != start) {
        std::memmove(start, part.data(), part.size());
    }
    held_ += part.size();
    if (starts_chunk) {
        chunk_started_ = std::chrono::steady_clock::now(); // the fill time counts from here
    }
    return true;
}

void InputChunks::discard(std::size_t bytes)
{
    std::memmove(buffer_.data(), buffer_.data() + bytes, held_ - bytes);
    held_ -= bytes;
}

void InputChunks::take_chunk_of(std::size_t bytes)
{
    // The buffer goes out whole; the partial line after the lines moves to
    // the next buffer.
    const std::size_t rest = held_ - bytes;
    if (spare_.size() < buffer_.size()) {
        spare_.resize(buffer_.size());
    }
    std::memcpy(spare_.data(), buffer_.data() + bytes, rest);
    chunk_.starts_with_byte_order_mark =
        at_start_ && bytes >= 3 && std::memcmp(buffer_.data(), byte_order_mark, 3) == 0;
    at_start_ = false;
    chunk_.bytes = std::move(buffer_);
    chunk_.size = bytes;
    buffer_ = std::move(spare_);
    spare_ = std::vector<char>();
    held_ = rest;
}

InputChunks::Event InputChunks::next()
{
    // What the last piece handed out is done with now.
    discard(handed_out_);
    handed_out_ = 0;
    for (;;) {
        const char* const first = buffer_.data();
        const char* const last = first + held_;
        if (overlong_) {
            if (held_ == 0) {
                if (!read_more()) {
                    overlong_ = false;
                    return Event::overlong_end; // the input ended inside the line
                }
                continue;
            }
            const LineEnd end = find_line_end(first, last);
            const auto text = static_cast<std::size_t>(end.text_end - first);
            if (text > 0) {
                piece_ = std::string_view(first, text);
                handed_out_ = text;
                return Event::overlong_piece;
            }
            discard(static_cast<std::size_t>(end.next - first));
            overlong_ = false;
            return Event::overlong_end;
        }
        if (const char* const cut = after_last_line_end(first, last)) {
            // More lines while they come within the fill time, up to the
            // target: a writer refills a pipe within microseconds of a read.
            if (held_ < chunk_target_ && !ended_ && !failed_) {
                const auto waited = std::chrono::steady_clock::now() - chunk_started_;
                const auto left =
                    fill_time - std::chrono::duration_cast<std::chrono::milliseconds>(waited);
                if (left.count() > 0 && input_waiting(fd_, static_cast<int>(left.count())) &&
                    read_more()) {
                    continue;
                }
            }
            // Whole lines up to the last line end; the rest stays for later.
            take_chunk_of(static_cast<std::size_t>(cut - first));
            return Event::chunk;
        }
        if (held_ > max_line_length) {
            // No line end and too long to keep: it goes through as it comes.
            overlong_ = true;
            at_start_ = false;
            piece_ = std::string_view(first, held_);
            handed_out_ = held_;
            return Event::overlong_start;
        }
        if (!read_more()) {
            if (held_ > 0) {
                take_chunk_of(held_); // a last line without a line end
                return Event::chunk;
            }
            return failed_ ? Event::read_error : Event::end;
        }
    }
}

bool InputChunks::ready() const
{
    const char* const first = buffer_.data();
    if (ended_ || failed_ || held_ > max_line_length ||
        (held_ > handed_out_ && (overlong_ || after_last_line_end(first, first + held_)))) {
        return true;
    }
    return input_waiting(fd_);
}

} // namespace varnquery::lines
