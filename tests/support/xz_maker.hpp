// tests/support/xz_maker.hpp
//
// Compressed fixtures made in the test program itself, as the xz tool makes them, so that a test
// needs no compressor of the machine it runs on (a Windows test program cannot run the build
// machine's xz).
#pragma once

#include <cstdint>
#include <filesystem>

namespace testsupport {

enum class XzFormat { xz, lzma };

// Writes `fn` compressed next to it as `fn.xz` (or `fn.lzma`, the older LZMA format) at the
// fastest preset; `fn` stays. Throws std::runtime_error on failure.
void compress_file(const std::filesystem::path& fn, XzFormat format = XzFormat::xz);

// Rewrites the dictionary size that the compressed file `packed` names in its header (the first
// block's, for xz) to `size`, leaving the data as it is: a decoder must set that much memory
// aside before it decodes a byte, while the data still decodes with any dictionary at least as
// large as the one it was made with. For xz, `size` must be 2^n or 3 * 2^n. Throws
// std::runtime_error on failure.
void set_dictionary_size(const std::filesystem::path& packed, XzFormat format, uint32_t size);

}  // namespace testsupport
