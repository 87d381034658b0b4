// fuzz/records_fuzz.cpp
//
// The exchange record readers over an arbitrary Windows-1250 file, as the outbound pass reads a
// batch evidence file, and the record writers over whatever the readers made of it.
#include <string>

#include "fuzz_support.hpp"
#include "kyrlib/comm.hpp"
#include "kyrlib/config_parser.hpp"
#include "kyrlib/encoding.hpp"
#include "kyrlib/value.hpp"

namespace {

namespace comm = kyrlib::comm;
using kyrlib::KyrConfigParser;
using kyrlib::Record;

// A record the readers made must be writable again, each into its own section.
void write_back(const Record& complete) {
    KyrConfigParser out;
    for (const auto& item : complete) {
        const std::string& section = item.first;
        const kyrlib::Value& value = item.second;
        fuzz::require(value.is_record(), "read_complete_ini holds a non-record under " + section);
        fuzz::accepts([&] { comm::generic_to_ini(value.as_record(), out, section); });
    }
    (void)out.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KyrConfigParser ini;
    if (!fuzz::accepts([&] {
            ini.read_string(kyrlib::decode_text(fuzz::as_text(data, size), "cp1250", "fuzz"),
                            "fuzz");
        }))
        return 0;

    Record complete;
    if (fuzz::accepts([&] { complete = comm::read_complete_ini(ini); })) {
        (void)kyrlib::repr(kyrlib::Value(complete));
        write_back(complete);
    }
    fuzz::accepts([&] { (void)comm::interruption_from_ini(ini); });
    return 0;
}
