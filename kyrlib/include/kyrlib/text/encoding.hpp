// kyrlib/include/kyrlib/text/encoding.hpp
//
// Text encodings of the plant's files. Plant INI files are Windows-1250, the tarnel lists UTF-8;
// inside the library all text is UTF-8, so every read decodes and every write encodes here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrlib {

// Decodes bytes in `encoding` ("cp1250" (alias "windows-1250"), "utf-8" (alias "utf8"); case is
// ignored) to UTF-8. Other names are handed to the platform's converter as they stand. A byte the
// code page leaves undefined, or invalid UTF-8, throws EncodingError naming `source` and the byte
// offset.
std::string decode_text(std::string_view bytes, std::string_view encoding, std::string_view source);

// Encodes UTF-8 text into `encoding`; a character it cannot hold throws EncodingError naming
// `target` and the character (invalid UTF-8 input throws EncodingError as well).
std::string encode_text(std::string_view utf8, std::string_view encoding, std::string_view target);

// Windows-1250 one character at a time, for decoders that another library drives (the XML
// parser's): the code point of a byte, -1 for the five bytes the code page leaves undefined
// (0x81, 0x83, 0x88, 0x90, 0x98); the byte of a code point, -1 where the code page has none.
int32_t cp1250_code_point(unsigned char byte);
int cp1250_byte(char32_t cp);

}  // namespace kyrlib
