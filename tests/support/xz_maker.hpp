// tests/support/xz_maker.hpp
//
// Compressed fixtures made in the test program itself, as the xz tool makes them, so that a test
// needs no compressor of the machine it runs on (a Windows test program cannot run the build
// machine's xz).
#pragma once

#include <filesystem>

namespace testsupport {

enum class XzFormat { xz, lzma };

// Writes `fn` compressed next to it as `fn.xz` (or `fn.lzma`, the older LZMA format) at the
// fastest preset; `fn` stays. Throws std::runtime_error on failure.
void compress_file(const std::filesystem::path& fn, XzFormat format = XzFormat::xz);

}  // namespace testsupport
