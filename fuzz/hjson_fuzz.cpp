// fuzz/hjson_fuzz.cpp
//
// The configuration reader over arbitrary text. Beyond not crashing: every JSON text is an Hjson
// text, so the JSON form of whatever was read must read back as the same value.
#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/streams/streams.hpp"
#include "selvo_bridge/config/hjson.hpp"

namespace {

using kyrlib::Value;

// The JSON words for the infinities and not-a-number are plain strings to Hjson.
bool all_finite(const Value& v) {
    if (v.is_real()) return std::isfinite(v.as_real());
    if (v.is_list()) {
        for (const Value& x : v.as_list())
            if (!all_finite(x)) return false;
    }
    if (v.is_record()) {
        for (const auto& [k, x] : v.as_record())
            if (!all_finite(x)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Value v;
    if (!fuzz::accepts([&] { v = selvo_bridge::parse_hjson(fuzz::as_text(data, size), "fuzz"); }))
        return 0;
    (void)kyrlib::repr(v);

    std::string json;
    if (!all_finite(v) || !fuzz::accepts([&] { json = kyrlib::streams::json_text(v); })) return 0;
    Value back;
    fuzz::must([&] { back = selvo_bridge::parse_hjson(json, "json form"); },
               "the JSON form does not read back: " + json);
    fuzz::require(back == v, "the JSON form reads back as another value: " + json + " -> " +
                                 kyrlib::repr(back));
    return 0;
}
