// fuzz/records_fuzz.cpp
//
// The exchange record readers over an arbitrary Windows-1250 file, as the outbound pass reads a
// batch evidence file. Each reader reads a section in one pass; what it makes of every section of
// the file must be exactly what its steps make when applied one by one (the section's texts, slot
// groups, key repairs, types, the material list, the timestamp), and both must fail on the same
// sections. The record writers must then take whatever the readers made.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "kyrlib/text/encoding.hpp"

namespace {

namespace comm = kyrlib::comm;
using kyrlib::KyrConfigParser;
using kyrlib::Record;
using kyrlib::Value;

// A reader and the steps it takes in one pass.
struct Reader {
    const char* name;
    std::optional<Record> (*read)(const KyrConfigParser&, std::string_view);
    const comm::Prototype* proto;
    const comm::Prototype* mat_proto;  // the material entries' prototype, if it has materials
    bool fixes;                        // the batch request's key repairs
    bool timestamp;
};

const Reader kReaders[] = {
    {"recipe", comm::recipe_from_ini, &comm::recipe_prototype, &comm::recipe_prototype_mat, false,
     false},
    {"order", comm::order_from_ini, &comm::order_prototype, nullptr, false, true},
    {"batch request", comm::batch_request_from_ini, &comm::batch_request_prototype,
     &comm::batch_request_prototype_mat, true, true},
    {"batch evidence 1", comm::batch_evidence1_from_ini, &comm::batch_evidence1_prototype,
     &comm::batch_evidence1_prototype_mat, false, true},
    {"batch evidence 2", comm::batch_evidence2_from_ini, &comm::batch_evidence2_prototype, nullptr,
     false, true},
    {"interruption", comm::interruption_from_ini, &comm::interruption_prototype, nullptr, false,
     false},
};

Record one_by_one(const Reader& r, const KyrConfigParser& ini, const std::string& section) {
    const auto& slots = comm::generate_material_prefixes();
    Record d = kyrlib::section_record(ini, section);
    if (r.mat_proto) d = comm::deprefix_dict(d, slots);
    if (r.fixes) d = comm::fix_dict_keys(d, comm::batch_request_fixes);
    d = comm::retype_dict(d, *r.proto);
    if (r.mat_proto) d = comm::collect_and_retype_materials(d, *r.mat_proto, slots);
    if (r.timestamp) d = comm::add_timestamp_if_not_present(d);
    return d;
}

// Equal and of the same kinds all the way down: 1 and 1.0 are equal values, but a reader that
// makes an integer where its steps make a real is wrong.
bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_list()) {
        const auto& la = a.as_list();
        const auto& lb = b.as_list();
        if (la.size() != lb.size()) return false;
        for (size_t i = 0; i < la.size(); ++i)
            if (!same(la[i], lb[i])) return false;
        return true;
    }
    if (a.is_record()) {
        const auto& ia = a.as_record().items();
        const auto& ib = b.as_record().items();
        if (ia.size() != ib.size()) return false;
        for (size_t i = 0; i < ia.size(); ++i)
            if (ia[i].first != ib[i].first || !same(ia[i].second, ib[i].second)) return false;
        return true;
    }
    // Not-a-number is not equal to itself, yet the two readings agree on it.
    if (a.is_real() && a.as_real() != a.as_real()) return b.as_real() != b.as_real();
    return a == b;
}

void compare_with_steps(const KyrConfigParser& ini, const std::string& section) {
    for (const Reader& r : kReaders) {
        std::optional<Record> whole;
        Record steps;
        const bool read = fuzz::accepts([&] { whole = r.read(ini, section); });
        const bool stepped = fuzz::accepts([&] { steps = one_by_one(r, ini, section); });
        const std::string what = std::string(r.name) + " reader on section " + section;
        fuzz::require(read == stepped, what + (read ? " reads what its steps refuse"
                                                    : " refuses what its steps read: " +
                                                          kyrlib::repr(Value(steps))));
        if (!read) continue;
        fuzz::require(whole.has_value(), what + ": a present section read as missing");
        fuzz::require(same(Value(*whole), Value(steps)), what + " differs from its steps:\n  " +
                                                             kyrlib::repr(Value(*whole)) + "\n  " +
                                                             kyrlib::repr(Value(steps)));
    }
}

// A record the readers made must be writable again, each into its own section.
void write_back(const Record& complete) {
    KyrConfigParser out;
    for (const auto& item : complete) {
        const std::string& section = item.first;
        const Value& value = item.second;
        fuzz::require(value.is_record(), "read_complete_ini holds a non-record under " + section);
        fuzz::accepts([&] { comm::generic_to_ini(value.as_record(), out, section); });
    }
    (void)out.to_string();
}

// Enough sections for every reader's own and a few more; a larger input only repeats the work.
constexpr size_t kMaxSections = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KyrConfigParser ini;
    if (!fuzz::accepts([&] {
            ini.read_string(kyrlib::decode_text(fuzz::as_text(data, size), "cp1250", "fuzz"),
                            "fuzz");
        }))
        return 0;

    size_t compared = 0;
    for (const std::string& section : ini.sections()) {
        if (compared++ == kMaxSections) break;
        compare_with_steps(ini, section);
    }

    Record complete;
    if (fuzz::accepts([&] { complete = comm::read_complete_ini(ini); })) {
        (void)kyrlib::repr(Value(complete));
        write_back(complete);
    }
    fuzz::accepts([&] { (void)comm::interruption_from_ini(ini); });
    return 0;
}
