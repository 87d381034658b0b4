// fuzz/jsons_flat_fuzz.cpp
//
// The JSON-lines reader's flat reading against its general reading, over the same bytes: an
// object the flat reading takes must read the same through the general one (compared by its
// list-and-map text form, which tells integers from reals and keeps the order of keys), and
// nothing the general reading refuses may pass the flat one.
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/src/streams/streams_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace detail = kyrlib::streams::detail;
    const std::string_view body = fuzz::as_text(data, size);
    const std::optional<kyrlib::Value> flat = detail::read_json_flat(body);
    if (!flat) return 0;
    std::string refusal;
    const std::optional<kyrlib::Value> general = detail::read_json_general(body, refusal);
    fuzz::require(general.has_value(), "the flat reading takes what the general one refuses (" +
                                           refusal + "): " + std::string(body));
    fuzz::require(kyrlib::repr(*flat) == kyrlib::repr(*general),
                  "the readings differ on " + std::string(body) + ":\nflat:    " +
                      kyrlib::repr(*flat) + "\ngeneral: " + kyrlib::repr(*general));
    return 0;
}
