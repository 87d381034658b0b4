// fuzz/recipe_fuzz.cpp
//
// The recipe-list merge over an arbitrary recipe export, with fresh tarnel lists for every input.
// Whatever the export holds, the lists it leaves must be lists the tarnel station reads as we
// meant them: sections Item0, Item1, ... without gaps, the recipes it could not replace kept
// whole, new recipes with their own keys only, and the material list as it was.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kyrlib/core/value.hpp"
#include "selvo_bridge/road/recipe.hpp"
#include "selvo_bridge/road/tarnel.hpp"

namespace {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;
namespace fs = std::filesystem;

// Written back by reset before every input. Its reading is kept once as materials_before, and the
// merge must leave the material list reading the same.
constexpr std::string_view kMaterialList =
    "=\n"
    "[M1]\nNote = 1001\nType = Aggregate\nIndication = Sand 0-4\n\n"
    "[M2]\nNote = 1002\nType = Aggregate\nIndication = Štěrk 8-16\n"
    "; cement from silo 1\n"
    "[M7]\nNote = 1003\nType = Cement\nIndication = CEM II 42.5\n"
    "[W1]\nNote=1004\nType=CleanWater\nIndication=Water\n"
    "[W2]\nNote=1006\nType=RecycledWater\nIndication=Recycled water\n"
    "[W3]\nNote=1008\nType=Water\nIndication=Well water\n"
    "[A1]\nNote=1005\nType=Admixture\nIndication=Пластификатор\n"
    "[X1]\nNote=1007\nType=Addition\nIndication=Fly ash\n";

// Item2 has no dispatch id, so no export can replace it.
constexpr std::string_view kRecipeList =
    "[Item0]\nRecipe=C 25/30 old\nNote=R112\nMixDuration=40\n\n"
    "[Item1]\nRecipe=Empty id\nNote=\n\n"
    "[Item2]\nRecipe=Hand made\nComment=first\n  second\nCement0_Name=CEM II 42.5\n\n";

// Built once, because the harness holds it in a static. The lists are rewritten for each input,
// but the readings of the fresh lists are taken only once, in the constructor.
struct Plant {
    fs::path dir = fuzz::ScratchDir::get() / "recipe";
    fs::path materials = dir / "material_list.ini";
    fs::path recipes = dir / "recipe_list.ini";
    fs::path input = dir / "P1RECB1.xml";
    Value material_order = List{Value("1003"), Value("1004"), Value(), Value("1001")};
    Value delays = Record{{"Aggregate", Value(0)}, {"Cement", Value(2)}, {"Water", Value(5)}};
    Value recipe_defaults = Record{{"Variant", Value("A")}};
    std::vector<Record> materials_before;
    std::vector<Record> recipes_before;

    Plant() {
        fs::create_directories(dir);
        // Must come before the two reads, since they read the files that reset writes.
        reset();
        materials_before = selvo_bridge::get_tarnel_materials(materials);
        recipes_before = selvo_bridge::get_tarnel_recipes(recipes);
    }
    // Const because it only writes files. Called first for each input, so that what one input's
    // merge wrote cannot carry over into the next.
    void reset() const {
        fuzz::write_bytes(materials, kMaterialList);
        fuzz::write_bytes(recipes, kRecipeList);
    }
};

// The plain keys a new or replaced recipe may hold. Its other keys must be material keys or the
// section marker _k_orig.
const std::set<std::string> kRecipeKeys = {
    "Variant", "Recipe",      "Consistency", "Note",     "Description", "MixDuration",
    "BayOpen", "BaySemiOpen", "ApproxPour",  "LiftPour", "MaxBatch"};
const std::set<std::string> kKinds = {"Aggregate", "Addition",   "Admixture",    "Cement",
                                      "Water",     "CleanWater", "RecycledWater"};
const std::set<std::string> kFields = {"Name", "Weight", "Delay"};

// `{kind}{index}_{field}` with a tarnel kind, an index without leading zeros and a public field.
bool is_material_key(const std::string& key) {
    // The last '_' splits off the field. For "CleanWater1_Weight" the field is "Weight" and the
    // slot is "CleanWater1". The first digit is at 10, so the kind is "CleanWater" and the index
    // is "1", and the key passes. "Cement_Name" has no digits and fails.
    const size_t underscore = key.rfind('_');
    if (underscore == std::string::npos || !kFields.count(key.substr(underscore + 1))) return false;
    const std::string slot = key.substr(0, underscore);
    const size_t digits = slot.find_first_of("0123456789");
    if (digits == std::string::npos || !kKinds.count(slot.substr(0, digits))) return false;
    const std::string index = slot.substr(digits);
    // Only digits may follow the kind, with no leading zero: "Cement0_Name" passes,
    // "Cement01_Name" fails.
    return index.find_first_not_of("0123456789") == std::string::npos &&
           (index == "0" || index[0] != '0');
}

void check_lists(const Plant& plant) {
    std::vector<Record> recipes, materials;
    fuzz::must([&] { recipes = selvo_bridge::get_tarnel_recipes(plant.recipes); },
               "the merged recipe list does not read");
    fuzz::must([&] { materials = selvo_bridge::get_tarnel_materials(plant.materials); },
               "the rewritten material list does not read");
    fuzz::require(materials == plant.materials_before, "the material list changed");

    fuzz::require(recipes.size() >= plant.recipes_before.size(), "the merge lost recipes");
    // Item2 has no dispatch id, so the merge must leave it exactly as it was, Comment key and
    // continued line included.
    fuzz::require(recipes[2] == plant.recipes_before[2], "a recipe without id was changed");
    for (size_t i = 0; i < recipes.size(); ++i) {
        // Each record carries its section name under _k_orig. Requiring Item{i} at position i
        // shows that the sections run from Item0 without gaps or reordering.
        const Value* section = recipes[i].find("_k_orig");
        fuzz::require(
            section && section->is_text() && section->as_text() == "Item" + std::to_string(i),
            "recipe list section " + std::to_string(i) + " is misnamed");
        // A recipe equal to the one it had at the same position counts as kept whole and may keep
        // any keys. Only replaced or appended recipes have their keys checked.
        if (i < plant.recipes_before.size() && recipes[i] == plant.recipes_before[i]) continue;
        for (const auto& [key, value] : recipes[i])
            fuzz::require(key == "_k_orig" || kRecipeKeys.count(key) || is_material_key(key),
                          "merged recipe " + std::to_string(i) + " has a stray key " + key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Plant plant;
    // Restores both lists before this input's export is written and merged.
    plant.reset();
    fuzz::write_bytes(plant.input, fuzz::as_text(data, size));

    const bool ok = fuzz::accepts([&] {
        selvo_bridge::process_selvo_recipe(plant.input.string(), plant.materials.string(),
                                           plant.recipes.string(), plant.material_order,
                                           plant.delays, plant.recipe_defaults);
    });
    if (ok) {
        check_lists(plant);
    } else {
        // A merge that throws must leave both lists byte for byte as reset wrote them.
        fuzz::require(fuzz::read_bytes(plant.recipes) == kRecipeList &&
                          fuzz::read_bytes(plant.materials) == kMaterialList,
                      "a failed merge rewrote a list");
    }
    return 0;
}
