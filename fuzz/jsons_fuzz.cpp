// fuzz/jsons_fuzz.cpp
//
// The JSON-lines reader over arbitrary text. The first byte chooses how the rest is cut into
// chunks; reading in chunks must give exactly what reading it whole gives (line ends across
// chunks included), and every record must survive being written and read again.
#include <string>
#include <vector>

#include "stream_support.hpp"

namespace {

using kyrlib::Value;
namespace ks = kyrlib::streams;

std::vector<std::string> lines_of(ks::Lines lines) {
    std::vector<std::string> out;
    for (std::string_view l : lines) out.emplace_back(l);
    return out;
}

void check_rewrite(const Value& v) {
    std::string line;
    if (!fuzz::accepts([&] { line = ks::json_text(v); })) return;
    std::vector<std::string> again;
    fuzz::must(
        [&] {
            for (const Value& w : ks::read_jsons_raw(ks::split_lines(line), "rewritten"))
                again.push_back(w.is_absent() ? "~" : ks::json_text(w));
        },
        "a written record does not read back: " + line);
    fuzz::require(
        again == std::vector<std::string>{line},
        "a written record reads back differently: " + line + " -> " + fuzz::joined(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);

    const auto whole_lines = lines_of(ks::split_lines(std::string(text)));
    fuzz::require(lines_of(ks::split_lines(fuzz::chunks_of(text, chunk))) == whole_lines,
                  "lines differ when read in chunks of " + std::to_string(chunk));

    const auto whole = fuzz::drain(ks::read_jsons_raw(ks::split_lines(std::string(text))));
    const auto pieces =
        fuzz::drain(ks::read_jsons_raw(ks::split_lines(fuzz::chunks_of(text, chunk))));
    fuzz::require(pieces == whole, "read in chunks of " + std::to_string(chunk) + ":\n" +
                                       fuzz::joined(pieces) + "read whole:\n" +
                                       fuzz::joined(whole));

    fuzz::accepts([&] {
        for (const Value& v : ks::read_jsons_raw(ks::split_lines(std::string(text))))
            if (!v.is_absent()) check_rewrite(v);
    });
    return 0;
}
