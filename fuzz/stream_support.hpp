// fuzz/stream_support.hpp
//
// The stream harnesses feed the same bytes once whole and once cut into chunks of a size the
// input chooses, as a file is read in pieces, and compare everything the two readings produce:
// values, garbage markers and the error that ends the stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/streams/streams.hpp"

namespace fuzz {

namespace ks = kyrlib::streams;

inline ks::Chunks chunks_of(std::string_view bytes, size_t size) {
    for (size_t at = 0; at < bytes.size(); at += size) co_yield bytes.substr(at, size);
}

// What a stream produced, "~" for a garbage marker, and "error: kind: message" of the innermost
// error that ended it.
inline std::vector<std::string> drain(ks::Stream s) {
    std::vector<std::string> out;
    try {
        for (const kyrlib::Value& v : s) out.push_back(v.is_absent() ? "~" : kyrlib::repr(v));
    } catch (const kyrlib::Error&) {
        out.push_back("error: " + kyrlib::exception_description(std::current_exception()));
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += i + "\n";
    return s;
}

}  // namespace fuzz
