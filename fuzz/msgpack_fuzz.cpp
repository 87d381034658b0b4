// fuzz/msgpack_fuzz.cpp
//
// The MessagePack reader over arbitrary bytes. The first byte chooses how the rest is cut into
// chunks; reading in chunks must give exactly what reading it whole gives, the same objects and
// the same error at the same offset, since a recording is read in pieces of any size.
#include <string>

#include "stream_support.hpp"

namespace ks = kyrlib::streams;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

    const auto whole = fuzz::drain(ks::read_msgpacks_raw(fuzz::chunks_of(bytes, bytes.size() + 1)));
    const auto pieces = fuzz::drain(ks::read_msgpacks_raw(fuzz::chunks_of(bytes, chunk)));
    fuzz::require(pieces == whole, "read in chunks of " + std::to_string(chunk) + ":\n" +
                                       fuzz::joined(pieces) + "read whole:\n" +
                                       fuzz::joined(whole));
    return 0;
}
