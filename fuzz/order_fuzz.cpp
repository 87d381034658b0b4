// fuzz/order_fuzz.cpp
//
// The order conversion over an arbitrary order document, with a small tarnel material list. An
// order file it writes must be one that the order manager reads as we meant it: the three
// sections and nothing else, the order's own keys only, and one name, weight and delay in the
// recipe for every entry of the slot map, whatever the document's texts hold.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "selvo_bridge/road/order.hpp"

namespace {

using kyrlib::KyrConfigParser;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;
namespace fs = std::filesystem;

// Shaped like a list the tarnel station writes: its excess first line, comments, blanks around
// '=', both water kinds, a name Windows-1250 cannot hold and a material without a dispatch id.
constexpr std::string_view kMaterialList =
    "=\n"
    "[M1]\nNote = 1001\nType = Aggregate\nIndication = Sand 0-4\n\n"
    "[M2]\nNote = 1002\nType = Aggregate\nIndication = Štěrk 8-16\n"
    "; cement from silo 1\n"
    "[M7]\nNote = 1003\nType = Cement\nIndication = CEM II 42.5\n"
    "[W1]\nNote=1004\nType=CleanWater\nIndication=Water\n"
    "[W2]\nNote=1006\nType=RecycledWater\nIndication=Recycled water\n"
    "[A1]\nNote=1005\nType=Admixture\nIndication=Пластификатор\n"
    "[X1]\nNote=1007\nType=Addition\nIndication=Fly ash\n";

struct Plant {
    fs::path dir = fuzz::ScratchDir::get() / "order";
    fs::path to_manager = dir / "to_manager";
    fs::path materials = dir / "material_list.ini";
    fs::path input = dir / "P1ZAKB4711.xml";
    Value material_order = List{Value("1003"), Value("1004"), Value(), Value("1001")};
    Value delays = Record{{"Aggregate", Value(0)}, {"Cement", Value(2)}, {"Water", Value(5)}};
    Value recipe_defaults = Record{{"Variant", Value(1)}, {"Mixing_Duration", Value(30)}};

    Plant() {
        fs::create_directories(to_manager);
        fuzz::write_bytes(materials, kMaterialList);
    }
};

const std::set<std::string> kRecipeKeys = {"Variant",
                                           "Mixing_Duration",
                                           "Number",
                                           "Name",
                                           "Consistency_Class",
                                           "Mixer_Opening_Duration",
                                           "Mixer_SemiOpening_Duration",
                                           "Lift_SemiPour_Duration",
                                           "Lift_Pour_Duration",
                                           "Batch_Volume_Limit"};

void check_order_file(const fs::path& fn) {
    KyrConfigParser ini;
    fuzz::must([&] { ini = KyrConfigParser(fn); }, "the order file does not read");
    const auto sections = ini.sections();
    fuzz::require(sections == std::vector<std::string>{"Order", "Recipe", "selvo_bridge"},
                  "the order file has other sections:\n" + ini.to_string());

    std::vector<std::string> order_keys;
    for (const auto& [k, v] : ini.items("Order")) order_keys.push_back(k);
    fuzz::require(order_keys == std::vector<std::string>{"Time", "Number", "Date", "Volume", "User",
                                                         "Surname", "VehicleIdentificationNumber"},
                  "the Order section has other keys:\n" + ini.to_string());

    std::set<std::string> slot_fields;
    for (const auto& [position, slot] : ini.items("selvo_bridge")) {
        fuzz::require(
            !position.empty() && position.find_first_not_of("0123456789") == std::string::npos,
            "slot map position is no number: " + position);
        for (const char* field : {"_Name", "_Weight", "_Delay"}) {
            fuzz::require(ini.get("Recipe", slot + field, std::nullopt).has_value(),
                          "the recipe lacks " + slot + field + ":\n" + ini.to_string());
            slot_fields.insert(slot + field);
        }
    }
    for (const auto& [k, v] : ini.items("Recipe"))
        fuzz::require(kRecipeKeys.count(k) || slot_fields.count(k),
                      "the Recipe section has a stray key " + k + ":\n" + ini.to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Plant plant;
    const fs::path ord = plant.to_manager / "P1ZAKB4711.ord";
    const fs::path ddd = plant.to_manager / "P1ZAKB4711.ddd";
    for (const fs::path& p : {ord, ddd}) {
        fuzz::remove_if_there(p);
        fuzz::remove_if_there(p.string() + "_");
    }
    fuzz::write_bytes(plant.input, fuzz::as_text(data, size));

    const bool ok = fuzz::accepts([&] {
        selvo_bridge::process_selvo_order(plant.input.string(), plant.to_manager.string(),
                                          plant.materials.string(), plant.material_order,
                                          plant.delays, plant.recipe_defaults);
    });
    const bool have_ord = fs::exists(ord), have_ddd = fs::exists(ddd);
    if (!ok) {
        fuzz::require(!have_ord && !have_ddd, "a failed order left an order file");
        return 0;
    }
    fuzz::require(have_ord != have_ddd, "an order must give exactly one order file");
    check_order_file(have_ord ? ord : ddd);
    return 0;
}
