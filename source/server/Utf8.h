#pragma once

// UTF-8 as the server's answers need it: a client's bytes are quoted in
// error messages, and a JSON answer must hold UTF-8 only.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnquery::server {

// The length of the UTF-8 character that starts at text[at], or 0 where the
// bytes there are no UTF-8 (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, or cut short), as RFC 3629 draws the line.
[[nodiscard]] inline std::size_t utf8_character(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range, narrowed where
    unsigned char high = 0xBF; // overlong forms, surrogates or > U+10FFFF lie
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// A byte that is no UTF-8, written as the four characters \xFF.
inline void append_byte_escape(std::string& out, char c)
{
    constexpr char hex[] = "0123456789ABCDEF";
    const auto value = static_cast<unsigned char>(c);
    out += "\\x";
    out += hex[value >> 4];
    out += hex[value & 0xF];
}

} // namespace varnquery::server
