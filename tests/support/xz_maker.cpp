// tests/support/xz_maker.cpp
#include "xz_maker.hpp"

#include <lzma.h>

#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace testsupport {

void compress_file(const std::filesystem::path& fn, XzFormat format) {
    const std::string plain = read_file(fn);
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret ret;
    if (format == XzFormat::xz) {
        ret = lzma_easy_encoder(&s, 0, LZMA_CHECK_CRC64);
    } else {
        lzma_options_lzma options;
        if (lzma_lzma_preset(&options, 0)) throw std::runtime_error("no LZMA preset 0");
        ret = lzma_alone_encoder(&s, &options);
    }
    if (ret != LZMA_OK)
        throw std::runtime_error("cannot start the encoder: " + std::to_string(ret));
    std::string packed;
    char buf[64 * 1024];
    s.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    s.avail_in = plain.size();
    do {
        s.next_out = reinterpret_cast<uint8_t*>(buf);
        s.avail_out = sizeof buf;
        ret = lzma_code(&s, LZMA_FINISH);
        packed.append(buf, sizeof buf - s.avail_out);
    } while (ret == LZMA_OK);
    lzma_end(&s);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("cannot compress " + fn.string() + ": " + std::to_string(ret));
    write_file(fn.string() + (format == XzFormat::xz ? ".xz" : ".lzma"), packed);
}

}  // namespace testsupport
