// tests/support/xz_maker.cpp
#include "xz_maker.hpp"

#include <lzma.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace testsupport {

// Reads the whole file into memory and encodes it in one call sequence. The xz form uses preset 0
// with a CRC64 check. The older form builds preset 0 options and uses the alone encoder.
void compress_file(const std::filesystem::path& fn, XzFormat format) {
    const std::string plain = read_file(fn);
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret ret;
    if (format == XzFormat::xz) {
        ret = lzma_easy_encoder(&s, 0, LZMA_CHECK_CRC64);
    } else {
        lzma_options_lzma options;
        // lzma_lzma_preset returns true when it fails, so a nonzero result means there are no
        // options to encode with.
        if (lzma_lzma_preset(&options, 0)) throw std::runtime_error("no LZMA preset 0");
        ret = lzma_alone_encoder(&s, &options);
    }
    if (ret != LZMA_OK)
        throw std::runtime_error("cannot start the encoder: " + std::to_string(ret));
    std::string packed;
    char buf[64 * 1024];
    s.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    s.avail_in = plain.size();
    // The whole input is given at once, so LZMA_FINISH is passed from the first call. Each pass
    // refills the 64 KiB buffer. The loop ends on the first result other than LZMA_OK:
    // LZMA_STREAM_END on success, otherwise an error code.
    do {
        s.next_out = reinterpret_cast<uint8_t*>(buf);
        s.avail_out = sizeof buf;
        ret = lzma_code(&s, LZMA_FINISH);
        // Only the bytes actually produced are kept. If 1000 bytes of the buffer are left unused,
        // 65536 - 1000 = 64536 are appended.
        packed.append(buf, sizeof buf - s.avail_out);
    } while (ret == LZMA_OK);
    // The encoder's memory is released before the result is checked, so the failure path frees it
    // too.
    lzma_end(&s);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("cannot compress " + fn.string() + ": " + std::to_string(ret));
    write_file(fn.string() + (format == XzFormat::xz ? ".xz" : ".lzma"), packed);
}

namespace {

// The xz form: the first block's header, decoded, changed and encoded again with its check.
void set_xz_dictionary_size(std::string& packed, uint32_t size) {
    lzma_stream_flags flags;
    // At least one byte past the stream header is required, because it holds the first block
    // header's size.
    if (packed.size() < LZMA_STREAM_HEADER_SIZE + 1 ||
        lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(packed.data())) !=
            LZMA_OK)
        throw std::runtime_error("not an xz stream");
    auto* header = reinterpret_cast<uint8_t*>(packed.data() + LZMA_STREAM_HEADER_SIZE);
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 0;
    block.check = flags.check;
    block.filters = filters;
    // The first byte of the block header encodes the header's length, in units of four bytes.
    block.header_size = lzma_block_header_size_decode(header[0]);
    if (LZMA_STREAM_HEADER_SIZE + block.header_size > packed.size() ||
        lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
        throw std::runtime_error("no block header");
    // The result starts as an error, so a header with no LZMA2 filter ends in the throw below.
    lzma_ret ret = LZMA_OPTIONS_ERROR;
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) {
        if (f->id != LZMA_FILTER_LZMA2) continue;
        static_cast<lzma_options_lzma*>(f->options)->dict_size = size;
        const uint32_t was = block.header_size;
        // The header is written again only if its recomputed size matches the old one. A header
        // that grew or shrank would overwrite or shift the compressed data behind it. The encode
        // also rewrites the header's own check.
        if (lzma_block_header_size(&block) == LZMA_OK && block.header_size == was)
            ret = lzma_block_header_encode(&block, header);
    }
    // The block header decoder allocated the options of every filter. They are freed before the
    // failure check, so nothing leaks when it throws.
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) std::free(f->options);
    if (ret != LZMA_OK) throw std::runtime_error("cannot encode the block header again");
}

}  // namespace

void set_dictionary_size(const std::filesystem::path& packed, XzFormat format, uint32_t size) {
    std::string bytes = read_file(packed);
    if (format == XzFormat::xz) {
        set_xz_dictionary_size(bytes, size);
    } else {
        // The older format: a properties byte, then the dictionary size, 4 bytes little-endian.
        if (bytes.size() < 5) throw std::runtime_error("not an LZMA stream");
        // Bytes 1 to 4 get the size, least significant first. For example, 0x00010000 becomes 00
        // 00 01 00.
        for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(size >> (8 * i));
    }
    write_file(packed, bytes);
}

}  // namespace testsupport
