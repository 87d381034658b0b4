// selvo_bridge/road/outbound.cpp
#include "selvo_bridge/road/outbound.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "kyrlib/text/encoding.hpp"
#include "selvo_bridge/road/archive.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/interrupt.hpp"
#include "selvo_bridge/road/report.hpp"
#include "selvo_bridge/road/tarnel.hpp"

namespace selvo_bridge {

namespace fs = std::filesystem;
namespace log = kyrlib::log;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

const Record& required_record(const Record& all, const char* section) {
    const Value* v = all.find(section);
    if (!v || !v->is_record())
        throw kyrlib::KeyError(std::string("the batch evidence file has no ") + section +
                               " section");
    return v->as_record();
}

const List& materials_of(const Record& r) {
    static const List kNone;
    const Value* m = r.find("materials");
    return m && m->is_list() ? m->as_list() : kNone;
}

// The slot map (item position in the dispatch order to the slot key of its material), and
// whether it came from the file's selvo_bridge section rather than from the recipe.
struct SlotMap {
    std::vector<std::pair<int, std::string>> entries;
    bool from_section = false;
};

SlotMap slot_map_of(const kyrlib::KyrConfigParser& ini, const Value& recipe) {
    SlotMap map;
    map.from_section = ini.has_section("selvo_bridge");
    if (map.from_section) {
        log::info("found selvo_bridge section");
        for (int p = 0; p <= 9; ++p) {
            auto v = ini.get("selvo_bridge", std::to_string(p), std::nullopt);
            if (v && !v->empty()) map.entries.emplace_back(p, *v);
        }
        return map;
    }
    log::info("did not find selvo_bridge section");
    if (!recipe.is_record())
        throw kyrlib::KeyError("the batch evidence file has no Recipe section");
    int n = 0;
    for (const Value& m : materials_of(recipe.as_record())) {
        const Record& e = m.as_record();
        if (is_dosed_material(e)) map.entries.emplace_back(n++, e.at("_k_orig").as_text());
    }
    return map;
}

// The configured scales: null is no scales, like a configuration without the key. Any other
// shape fails the report, so that the batch evidence file waits for the configuration to be
// mended while the rest of the pass goes on.
const Record& scale_list(const Value& graviton_scales) {
    static const Record kNoScales;
    if (graviton_scales.is_absent()) return kNoScales;
    if (!graviton_scales.is_record())
        throw kyrlib::TypeError("configuration key 'graviton_scales' must be an object, not " +
                                std::string(graviton_scales.kind_name()));
    return graviton_scales.as_record();
}

std::string report_name(const std::string& be2_name, const std::string& plant_prefix) {
    std::string name = be2_name.substr(0, be2_name.size() >= 4 ? be2_name.size() - 4 : 0) + ".xml";
    if (name.compare(0, plant_prefix.size(), plant_prefix) == 0) {
        for (size_t at = name.find("ZAKB"); at != std::string::npos; at = name.find("ZAKB", at + 4))
            name.replace(at, 4, "ZAKQ");
        return name;
    }
    log::info("filename not prefixed, fixing");
    return plant_prefix + "ZAKQ" + name;
}

// The batch evidence file, read once for its five records and its slot-map section alike.
struct BatchEvidence {
    kyrlib::KyrConfigParser ini;
    Record all;
};

BatchEvidence read_batch_evidence(const std::string& fn, std::string_view bytes) {
    BatchEvidence e;
    try {
        e.ini.read_string(kyrlib::decode_text(bytes, "cp1250", fn), fn);
        e.all = kyrlib::comm::read_complete_ini(e.ini);
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("reading batch evidence " + fn);
    }
    return e;
}

// The report's ID: the order number and the batch's two-digit sequence number.
std::string report_id(const Value& number, const Record& request) {
    const Value& sequence = request.at("Sequence");
    if (sequence.is_absent()) throw kyrlib::ValueError("the batch request's Sequence is empty");
    char seq[32];
    std::snprintf(seq, sizeof seq, "%02lld", static_cast<long long>(sequence.as_int()));
    return kyrlib::to_text(number) + "_" + seq;
}

// B{n} and H{n} for each slot of the map: the dispatch system's number of the material and the
// weight dosed.
void add_dosed_materials(ReportElement& export_element, const SlotMap& slot_map,
                         const Record& recipe, const Value& be1,
                         const std::vector<Record>& tarnel_materials) {
    const List& recipe_materials = materials_of(recipe);
    for (const auto& [pos, slot] : slot_map.entries) {
        const Record* entry = kyrlib::utils::find_by(recipe_materials, "_k_orig", Value(slot));
        if (!entry) throw kyrlib::KeyError("slot " + slot + " is not in the recipe");
        const Value& name = entry->at("Name");
        const Record* tm = kyrlib::utils::find_by(tarnel_materials, "Indication", name);
        if (!tm) throw kyrlib::ValueError("material " + kyrlib::to_text(name) + " not found");
        const Value& note = tm->at("Note");
        if (!be1.is_record())
            throw kyrlib::KeyError("the batch evidence file has no Batch_Evidence1 section");
        const Record* dosed =
            kyrlib::utils::find_by(materials_of(be1.as_record()), "_k_orig", Value(slot));
        if (!dosed) throw kyrlib::KeyError("no batch evidence 1 entry for " + slot);
        const std::string p = std::to_string(pos);
        set_it(export_element, std::string("B").append(p), note);
        set_it(export_element, std::string("H").append(p), dosed->at("Weight"));
    }
}

// Logs a batch evidence file whose directory entry the system cannot read as its failure: it
// stays, and is tried again every pass.
void report_unknown_be2(const std::string& path, const std::error_code& ec,
                        FileOutcomes& outcomes) {
    try {
        kyrlib::throw_file_error("cannot look at", path, ec);
    } catch (const kyrlib::FileError&) {
        report_failure(outcomes, path, "vennor be2 exception", true);
    }
}

// Puts a file that is no batch evidence file into the group, to be moved into the archive; false
// when it cannot be (logged as its failure). One file that cannot be moved must not hold up the
// batch reports behind it.
bool archive_other_file(const std::string& from_manager_dir, const std::string& name, Group& group,
                        FileOutcomes& outcomes) {
    const std::string path = from_manager_dir + "/" + name;
    const std::string failure = "cannot move non-be2 file " + name + " to archive";
    try {
        log::info("non-be2 file " + name + ", just moving to archive");
        ensure_archive(from_manager_dir);
        group.add({path, from_manager_dir + "/archive/" + name, {}, failure});
        return true;
    } catch (const std::exception&) {
        report_failure(outcomes, path, failure, true);
        return false;
    }
}

}  // namespace

void process_be2(const std::string& fn, const std::string& to_selvo_dir,
                 const std::string& material_ini_fn, const std::string& plant_prefix,
                 const Value& graviton_scales, kyrlib::ItemReader& mem, const Coeffs& coeffs,
                 const Offsets& offs) {
    publish_output(stage_be2_report(fn, to_selvo_dir, material_ini_fn, plant_prefix,
                                    graviton_scales, mem, coeffs, offs));
}

kyrlib::files::StagedFile stage_be2_report(const std::string& fn, const std::string& to_selvo_dir,
                                           const std::string& material_ini_fn,
                                           const std::string& plant_prefix,
                                           const Value& graviton_scales, kyrlib::ItemReader& mem,
                                           const Coeffs& coeffs, const Offsets& offs) {
    kyrlib::files::Fd none;
    return stage_be2_report(fn, read_claimed_input(none, fn, BE2_SIZE_LIMIT), to_selvo_dir,
                            material_ini_fn, plant_prefix, graviton_scales, mem, coeffs, offs);
}

kyrlib::files::StagedFile stage_be2_report(const std::string& fn, std::string_view bytes,
                                           const std::string& to_selvo_dir,
                                           const std::string& material_ini_fn,
                                           const std::string& plant_prefix,
                                           const Value& graviton_scales, kyrlib::ItemReader& mem,
                                           const Coeffs& coeffs, const Offsets& offs) {
    // Parsed again only when its bytes changed: a backlog of reports shares one parse.
    const std::shared_ptr<const MaterialList> tarnel = read_tarnel_materials(material_ini_fn);
    const BatchEvidence evidence = read_batch_evidence(fn, bytes);
    const Record& all = evidence.all;
    const Value recipe = all.get("Recipe");
    const Value be1 = all.get("Batch_Evidence1");

    const SlotMap slot_map = slot_map_of(evidence.ini, recipe);

    const std::string base = fs::path(fn).filename().string();
    std::string graviton = generate_graviton_str(scale_list(graviton_scales), mem, coeffs, offs);
    log::info("graviton for " + base + ": " + graviton);
    // Fails the report when there is no recipe: from here on the recipe is a record.
    std::string moistures = generate_moistures_str(recipe, be1);

    const Record& order = required_record(all, "Order");
    const Record& request = required_record(all, "Batch_Request");
    const Record& be2 = required_record(all, "Batch_Evidence2");

    const Value& number = order.at("Number");
    const std::string id = report_id(number, request);

    ReportElement root{"NewDataSet", "", {}};
    ReportElement& export_element = set_it(root, "EXPORT", Value(""));
    set_it(export_element, "ID", Value(id));
    set_it(export_element, "DL", slot_map.from_section ? Value("") : number);
    set_it(export_element, "OBJ", slot_map.from_section ? number : Value(""));
    set_it(export_element, "VDATE", be2.at("Date"));
    set_it(export_element, "VTIME", be2.at("Time"));
    set_it(export_element, "OBJEM", request.at("Volume"));
    set_it(export_element, "REC_ID", recipe.as_record().at("Number"));
    auto be2_text = [&](const char* key) {
        const Value* v = be2.find(key);
        return v ? kyrlib::to_text(*v) : std::string();
    };
    set_it(export_element, "INFO1",
           Value("Mixing_Duration=" + be2_text("Mixing_Duration") +
                 ";Consistency=" + be2_text("Consistency") +
                 ";Water_AdditionalKg=" + be2_text("Water_AdditionalKg")));
    set_it(export_element, "INFO2", Value(graviton));
    set_it(export_element, "INFO3", Value(moistures));
    add_dosed_materials(export_element, slot_map, recipe.as_record(), be1, tarnel->records());

    const std::string name = report_name(base, plant_prefix);
    check_output_name(to_selvo_dir, name);
    const fs::path target = fs::path(to_selvo_dir) / name;
    return stage_output(target,
                        kyrlib::encode_text(report_text(root), report_encoding(), target.string()));
}

namespace {

// Names of batch evidence files that are no regular file, per from-manager directory: each is
// named in one WARNING while it stays.
UntakenInputs& untaken_reports(const std::string& from_manager_dir) {
    static std::map<std::string, UntakenInputs> by_dir;
    return by_dir[from_manager_dir];
}

// What one outbound pass needs for each batch evidence file, and what it gathers.
struct OutboundPass {
    const std::string& from_manager_dir;
    const std::string& to_selvo_dir;
    const std::string& material_ini_fn;
    const std::string& plant_prefix;
    const Value& graviton_scales;
    kyrlib::ItemReader& mem;
    const Coeffs& coeffs;
    const Offsets& offs;
    FileOutcomes& outcomes;
    HeldInputs& held;
    UntakenInputs& untaken;
    PassJournal& journal;
    Group& group;
    bool errors = false;

    // A batch evidence file: its report is staged into the group, or it fails and stays, or, when
    // it is refused for what it is (too large, a name too long for its report), it is archived.
    void take_be2(const std::string& name, const std::string& path) {
        kyrlib::files::Fd claim;
        if (!held.claim(path, SteadyClock::now(), claim)) return;
        std::string bytes;
        std::exception_ptr read_failure;
        try {
            bytes = read_claimed_input(claim, path, BE2_SIZE_LIMIT);
        } catch (const kyrlib::files::NotRegularInput&) {
            return untaken.leave(path);
        } catch (const std::exception&) {
            read_failure = std::current_exception();  // the report's failure, reported below
        }
        log::info("processing be2 " + path);
        Handover h{path, from_manager_dir + "/archive/" + name, {}, "vennor be2 exception"};
        try {
            // A report is handed over, and a refused input archived, only when the input can go
            // into the archive.
            ensure_archive(from_manager_dir);
            if (read_failure) std::rethrow_exception(read_failure);
            h.add_output(stage_be2_report(path, bytes, to_selvo_dir, material_ini_fn, plant_prefix,
                                          graviton_scales, mem, coeffs, offs));
        } catch (const std::exception&) {
            const bool refused = is_refused_input(std::current_exception());
            report_failure(outcomes, path, "vennor be2 exception", !refused);
            errors = true;
            if (!refused) return;
            // No retry makes it fit: it goes into the archive unconverted, as a malformed order
            // does, so that it does not hold the back-off at its longest for good.
            h.converted = false;
        }
        group.add(std::move(h));
    }

    void take(const std::string& name) {
        const std::string path = from_manager_dir + "/" + name;
        std::error_code ec;
        const kyrlib::os::FileKind kind = kyrlib::os::kind_of(path, ec);
        const bool be2 = name.ends_with(".be2");
        if (ec && be2) {
            // Neither skipped nor taken for a directory: a batch evidence file the system
            // cannot tell about fails, visibly, every pass until it can.
            report_unknown_be2(path, ec, outcomes);
            errors = true;
            return;
        }
        // A FIFO, a device or a socket under a batch evidence file's name is named once.
        if (be2 && kind == kyrlib::os::FileKind::other) return untaken.leave(path);
        if (kind != kyrlib::os::FileKind::regular || journal.holds(path)) return;
        if (be2)
            take_be2(name, path);
        else
            errors |= !archive_other_file(from_manager_dir, name, group, outcomes);
    }
};

}  // namespace

bool check_manager_dir(const std::string& from_manager_dir, const std::string& to_selvo_dir,
                       const std::string& material_ini_fn, const std::string& plant_prefix,
                       const Value& graviton_scales, kyrlib::ItemReader& mem, const Coeffs& coeffs,
                       const Offsets& offs, const JournalSetup& journal_setup, HeldInputs* held) {
    const kyrlib::os::RetryBudget retries(PASS_RETRY_BUDGET);
    HeldInputs this_pass;
    if (!held) held = &this_pass;
    PassJournal journal(journal_setup);
    bool errors = journal.recover();
    // Reports wait in a group whose files are handed over together; see journal.hpp.
    Group group(journal, journal_setup.bound);
    OutboundPass pass{from_manager_dir,
                      to_selvo_dir,
                      material_ini_fn,
                      plant_prefix,
                      graviton_scales,
                      mem,
                      coeffs,
                      offs,
                      *journal_setup.outcomes,
                      *held,
                      untaken_reports(from_manager_dir),
                      journal,
                      group};
    try {
        for (const std::string& name : kyrlib::files::list_dir(from_manager_dir)) {
            check_interrupt();
            if (!name.ends_with("_")) pass.take(name);
        }
    } catch (const KeyboardInterrupt&) {
        // What was reported is handed over before the service stops.
        group.hand_over();
        throw;
    }
    group.hand_over();
    held->end_pass();
    pass.untaken.end_pass();
    for (const auto& [path, since] : held->waiting()) journal_setup.outcomes->waiting(path, since);
    return errors || pass.errors || group.failed();
}

}  // namespace selvo_bridge
