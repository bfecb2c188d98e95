// ISO-8859-1 text made readable on a UTF-8 console.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 encoding of ISO-8859-1 bytes: ASCII unchanged, every byte from
// 0x80 up as its two-byte sequence.  Stateless per byte, so a stream can be
// converted chunk by chunk.
std::string latin1ToUtf8(std::string_view latin1);
