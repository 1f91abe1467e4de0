#pragma once

// The common line of varnquery-batch's input, "lat,lon\n" with two plain
// decimals, read straight from a block of lines, and the word-wise digit
// reading that the general parser shares. Inline, so that the line loop
// that calls it for nearly every line pays no call.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Words read from memory with their first byte lowest; elsewhere the
// general parser, a digit at a time, reads every line.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VARNQUERY_EIGHT_DIGITS_AT_ONCE
// The plain-point line's digits found 16 bytes at a time (x86-64, and the
// i686 build, which is SSE2 throughout).
#if defined(__SSE2__)
#include <emmintrin.h>
#define VARNQUERY_SIXTEEN_BYTES_AT_ONCE
#endif
#endif

namespace varnquery::lines {

// What parse_plain_point_line may read from its `first` on, wherever the
// block ends.
constexpr std::size_t max_plain_point_read = 48;

// Whether parse_plain_point_line reads any line here: where it does not,
// parse_line reads them all.
#ifdef VARNQUERY_SIXTEEN_BYTES_AT_ONCE
constexpr bool plain_point_path = true;
#else
constexpr bool plain_point_path = false;
#endif

#ifdef VARNQUERY_EIGHT_DIGITS_AT_ONCE

namespace plain_point {

constexpr std::uint64_t every_byte(std::uint8_t value)
{
    return 0x0101010101010101ULL * value;
}

// The eight digits of a word, each byte 0 to 9, the first in the lowest:
// pairs, then fours, then all eight, one multiplication each.
inline std::uint64_t eight_digits_value(std::uint64_t digits)
{
    digits = (digits * (10 * 256 + 1)) >> 8;
    digits = ((digits & 0x00ff00ff00ff00ffULL) * (100 * 65536 + 1)) >> 16;
    return ((digits & 0x0000ffff0000ffffULL) * (10000 * (1ULL << 32) + 1)) >> 32;
}

// How many of the word's bytes, from its lowest up, are digits before the
// first that is not: a byte below '0' borrows and one above '9' carries into
// its high bit. (Bytes after the first that is no digit may be flagged
// wrongly; the first never is.)
inline unsigned leading_digits(std::uint64_t word)
{
    const std::uint64_t flags =
        ((word - every_byte('0')) | (word + every_byte(0x46))) & every_byte(0x80);
    return flags == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
}

#ifdef VARNQUERY_SIXTEEN_BYTES_AT_ONCE

// Which of the 16 bytes from `first` on are no ASCII digit, one bit each,
// the first byte's in the lowest; the bits above are set, so that a count
// of digits stops at 16.
inline unsigned non_digits(const char* first)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    // Signed comparisons: bytes from 0x80 up are below '0'.
    const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                         _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    return ~static_cast<unsigned>(_mm_movemask_epi8(digits));
}

// A plain decimal with a point at `first` ("-45.0702", "7.", ".5"): up to
// seven digits, the point, up to eight digits, sixteen bytes at most with
// the sign, read with no check of where the memory ends. Returns where its
// digits end (the caller decides whether what follows may end a number: a
// ninth digit or an exponent may not); nullptr when the text there is not
// of this form.
//
// Where the point and the end are comes from one 16-byte comparison, so the
// next field's place is known a few instructions after this one's start.
// Both runs of digits are then read as eight digits, the bytes after them
// taken as zeros, so the mantissa is the decimal's value times 10^8: below
// 10^15, exact, and one division by 10^8 rounds it correctly, as Clinger's
// rule has it.
inline const char* scan_pointed_decimal(const char* first, double& value)
{
    static constexpr std::uint64_t scale[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};
    // The low four bits of the first n bytes: digits become 0 to 9, the
    // bytes after them 0.
    static constexpr std::uint64_t digit_bytes[] = {0,
                                                    0x0f,
                                                    0x0f0f,
                                                    0x0f0f0f,
                                                    0x0f0f0f0fULL,
                                                    0x0f0f0f0f0fULL,
                                                    0x0f0f0f0f0f0fULL,
                                                    0x0f0f0f0f0f0f0fULL,
                                                    0x0f0f0f0f0f0f0f0fULL};
    const bool negative = *first == '-';
    // A leading minus is no digit, but ends nothing.
    const unsigned flags = non_digits(first) & ~unsigned{negative};
    const auto point = static_cast<unsigned>(__builtin_ctz(flags));
    const unsigned integer_digits = point - negative;
    if (integer_digits > 7 || first[point] != '.') {
        return nullptr;
    }
    const auto end = static_cast<unsigned>(__builtin_ctz(flags & (flags - 1)));
    const unsigned fraction_digits = end - point - 1;
    if (fraction_digits > 8 || integer_digits + fraction_digits == 0) {
        return nullptr;
    }
    std::uint64_t integer_word = 0;
    std::uint64_t fraction_word = 0;
    std::memcpy(&integer_word, first + negative, sizeof integer_word);
    std::memcpy(&fraction_word, first + point + 1, sizeof fraction_word);
    const std::uint64_t integer = eight_digits_value(integer_word & digit_bytes[integer_digits]);
    const std::uint64_t fraction = eight_digits_value(fraction_word & digit_bytes[fraction_digits]);
    // integer holds the integer part times 10^(8 - its digits).
    const std::uint64_t mantissa = integer * scale[integer_digits] + fraction;
    const double magnitude = static_cast<double>(static_cast<std::int64_t>(mantissa)) / 1e8;
    value = negative ? -magnitude : magnitude;
    return first + end;
}

#endif

} // namespace plain_point

#endif

// The common line, read straight from a block of lines that ends at `last`:
// two decimals with a point and up to seven and eight digits around it,
// joined by a comma and ended by LF ("45.07,-7.68\n"). Returns where the LF
// is, with the coordinates as parse_line gives them for the line before
// (its separator is ','); nullptr for any other line, which is parse_line's
// to decide, and then the coordinates may have been written to.
inline const char* parse_plain_point_line(const char* first, const char* last, double& latitude,
                                          double& longitude)
{
#ifdef VARNQUERY_SIXTEEN_BYTES_AT_ONCE
    const char* at = plain_point::scan_pointed_decimal(first, latitude);
    if (at == nullptr || *at != ',') {
        return nullptr;
    }
    at = plain_point::scan_pointed_decimal(at + 1, longitude);
    // A line end read past `last` is no line end of this block.
    if (at == nullptr || at >= last || *at != '\n') {
        return nullptr;
    }
    return at;
#else
    (void)first;
    (void)last;
    (void)latitude;
    (void)longitude;
    return nullptr;
#endif
}

} // namespace varnquery::lines
