// fuzz/ini_fuzz.cpp
//
// The INI dialect over arbitrary bytes, taken both as UTF-8 text (the tarnel lists) and as
// Windows-1250 (the exchange files), and the two codecs underneath. Whatever reads must write a
// canonical text that reads back to the same sections, keys and values, and that writing again
// leaves unchanged; the order manager and the tarnel station read what we write, so a value must
// never leak into the structure of the file.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "kyrlib/text/encoding.hpp"

namespace {

using kyrlib::KyrConfigParser;

using Pairs = std::vector<std::pair<std::string, std::string>>;
struct Snapshot {
    Pairs defaults;
    std::vector<std::pair<std::string, Pairs>> sections;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const KyrConfigParser& ini) {
    Snapshot s;
    s.defaults = ini.section("DEFAULT").items();
    for (const std::string& name : ini.sections()) s.sections.emplace_back(name, ini.items(name));
    return s;
}

// The look-ups with a fallback never fail, whatever the values hold.
void look_up_everything(const KyrConfigParser& ini) {
    for (const std::string& name : ini.sections()) {
        const auto view = ini.section(name);
        const auto own = view.items();
        fuzz::require(own.size() == ini.item_views(name).size(),
                      "section view and item views differ in size in [" + name + "]");
        for (const auto& [key, value] : own) {
            fuzz::require(ini.get(name, key) == value, "get differs from the section view");
            (void)ini.getint(name, key, std::nullopt);
            (void)ini.getfloat(name, key, std::nullopt);
        }
    }
}

void round_trip(std::string_view text) {
    KyrConfigParser first;
    if (!fuzz::accepts([&] { first.read_string(text, "fuzz"); })) return;
    look_up_everything(first);

    const std::string written = first.to_string();
    KyrConfigParser second;
    fuzz::must([&] { second.read_string(written, "written"); },
               "the written text does not read back:\n" + written);
    fuzz::require(snapshot(second) == snapshot(first),
                  "the written text reads back differently:\n" + written);
    fuzz::require(second.to_string() == written, "writing is not stable:\n" + written);

    std::string bytes;
    if (fuzz::accepts([&] { bytes = first.to_bytes("cp1250"); })) {
        std::string decoded;
        fuzz::must([&] { decoded = kyrlib::decode_text(bytes, "cp1250", "written"); },
                   "the Windows-1250 form does not decode");
        fuzz::require(decoded == written, "the Windows-1250 form decodes to another text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    round_trip(bytes);

    // UTF-8 that decodes is passed on unchanged; Windows-1250 maps its defined bytes one to one,
    // so encoding what was decoded gives the very bytes back.
    std::string text;
    if (fuzz::accepts([&] { text = kyrlib::decode_text(bytes, "utf-8", "fuzz"); }))
        fuzz::require(text == bytes, "decoding valid UTF-8 changed it");
    if (fuzz::accepts([&] { text = kyrlib::decode_text(bytes, "cp1250", "fuzz"); })) {
        std::string again;
        fuzz::must([&] { again = kyrlib::encode_text(text, "cp1250", "fuzz"); },
                   "decoded Windows-1250 does not encode");
        fuzz::require(again == bytes, "Windows-1250 does not encode back to the same bytes");
        round_trip(text);
    }
    return 0;
}
