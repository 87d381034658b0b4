// fuzz/be2_fuzz.cpp
//
// The batch report over an arbitrary batch evidence file, with a small tarnel material list and
// a table of live readings that never changes. A report that is written must be a well-formed
// document of exactly the report's elements, whatever the file's values hold; a report that
// fails must leave no report behind.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "selvo_bridge/road/outbound.hpp"
#include "selvo_bridge/road/xml.hpp"

namespace {

using kyrlib::Record;
using kyrlib::Value;
namespace fs = std::filesystem;

// Material list written once per process; its entries differ on purpose: A1 has no Note, X1's Note
// holds '<' and '&', and W1 has no spaces around '='.
constexpr std::string_view kMaterialList =
    "=\n"
    "[M2]\nNote = 1002\nType = Aggregate\nIndication = Gravel 8-16\n"
    "[M7]\nNote = 1003\nType = Cement\nIndication = CEM II 42.5\n"
    "[W1]\nNote=1004\nType=CleanWater\nIndication=Water\n"
    "[A1]\nType=Admixture\nIndication=No id\n"
    "[X1]\nNote=a<b&c\nType=Addition\nIndication=Fly ash\n";

// Item reader that answers only from a fixed table. Any other name throws KeyError with the quoted
// name: "AI_VAL1", which the plant's scales name for W1, is not in the table, so reading it
// throws.
class FixedItems : public kyrlib::ItemReader {
public:
    Value read(std::string_view name) override {
        auto it = items_.find(std::string(name));
        if (it == items_.end()) throw kyrlib::KeyError("'" + std::string(name) + "'");
        return it->second;
    }

private:
    std::map<std::string, Value> items_ = {{"IORSH_AI_01", Value(1200)},
                                           {"IORSH_MIX_TEMP", Value(21.5)}};
};

// Fixed layout under the process's scratch directory. The entry point holds it as a static, so the
// directories and the material list are made once and reused by every input.
struct Plant {
    fs::path dir = fuzz::ScratchDir::get() / "be2";
    fs::path from_manager = dir / "from_manager";
    fs::path to_selvo = dir / "to_selvo";
    fs::path materials = dir / "material_list.ini";
    fs::path input = from_manager / "P1ZAKB4711.be2";
    fs::path report = to_selvo / "P1ZAKQ4711.xml";
    Record scales{{"W1", Value("AI_VAL1")}, {"T", Value("IORSH_MIX_TEMP")}};
    selvo_bridge::Coeffs coeffs{{1, 0.5}};
    selvo_bridge::Offsets offs{{1, 200}};

    Plant() {
        fs::create_directories(from_manager);
        fs::create_directories(to_selvo);
        fuzz::write_bytes(materials, kMaterialList);
    }
};

// Names of the element children only, in document order; text and comment nodes are skipped.
std::vector<std::string> element_names(const xmlNode* parent) {
    std::vector<std::string> out;
    for (const xmlNode* n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE) out.emplace_back(reinterpret_cast<const char*>(n->name));
    return out;
}

void check_report(const fs::path& fn) {
    const std::string text = fuzz::read_bytes(fn);
    // fail never returns, so the lambda yields a document only when parsing succeeded; otherwise
    // the run stops with the report's text and the error trace.
    selvo_bridge::XmlDocument doc = [&] {
        try {
            return selvo_bridge::XmlDocument::parse_file(fn);
        } catch (const kyrlib::Error&) {
            fuzz::fail("the report is no well-formed document:\n" + text + "\n" +
                       kyrlib::exception_trace(std::current_exception()));
        }
    }();
    const xmlNode* root = doc.root();
    fuzz::require(root && std::string(reinterpret_cast<const char*>(root->name)) == "NewDataSet" &&
                      element_names(root) == std::vector<std::string>{"EXPORT"},
                  "the report is not NewDataSet/EXPORT:\n" + text);

    const std::vector<std::string> names = element_names(selvo_bridge::xml_find(root, "EXPORT"));
    const std::vector<std::string> fixed = {"ID",    "DL",     "OBJ",   "VDATE", "VTIME",
                                            "OBJEM", "REC_ID", "INFO1", "INFO2", "INFO3"};
    // The ten fixed names must come first, followed by an even number of extra names. For example,
    // 14 names means the fixed ten plus two material pairs.
    fuzz::require(names.size() >= fixed.size() && (names.size() - fixed.size()) % 2 == 0 &&
                      std::equal(fixed.begin(), fixed.end(), names.begin()),
                  "the report's elements are not ID to INFO3:\n" + text);
    // Each extra pair must be B<n> then H<n>, with the same n made only of digits. B3 followed by
    // H3 passes; B3 followed by H4, or Bx followed by Hx, fails.
    for (size_t i = fixed.size(); i < names.size(); i += 2) {
        const std::string position = names[i].substr(1);
        fuzz::require(names[i][0] == 'B' && names[i + 1] == "H" + position && !position.empty() &&
                          position.find_first_not_of("0123456789") == std::string::npos,
                      "the report's material pairs are malformed:\n" + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Plant plant;
    static FixedItems mem;
    // The report from the previous input is removed first, so a stale file cannot satisfy the
    // existence checks below.
    fuzz::remove_if_there(plant.report);
    fuzz::write_bytes(plant.input, fuzz::as_text(data, size));

    const bool ok = fuzz::accepts([&] {
        selvo_bridge::process_be2(plant.input.string(), plant.to_selvo.string(),
                                  plant.materials.string(), "P1", plant.scales, mem, plant.coeffs,
                                  plant.offs);
    });
    // A rejected input must not leave a partial report in the outbound directory.
    if (!ok) {
        fuzz::require(!fs::exists(plant.report), "a failed report left a report behind");
        return 0;
    }
    // An accepted input must produce the report, and its structure is then checked whatever values
    // the input held.
    fuzz::require(fs::exists(plant.report), "a report that did not fail is missing");
    check_report(plant.report);
    return 0;
}
