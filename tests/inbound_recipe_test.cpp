// Recipe-list merge: recipe exports of the dispatch system merged into the tarnel recipe list.
#include <gtest/gtest.h>

#include "kyrlib/core/errors.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/recipe.hpp"
#include "selvo_bridge/road/tarnel.hpp"

using namespace selvo_bridge;
using namespace testsupport;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

// The configuration values a recipe merge takes: the worked order's unless a test changes them.
struct MergeSettings {
    // Each field defaults to the worked order's value, so a call such as {.material_delays =
    // Record{{"Cement", 2}}} changes only that field and keeps the others.
    Value material_order = example_material_order();
    Value material_delays = example_material_delays();
    // An empty record adds no keys. HeaderValuesComeFromTheRecipesOwnHeader passes Plant and
    // BayOpen and expects them to lead each written section, with BayOpen overridden by the
    // recipe's header.
    Value tarnel_recipe_defaults = Record{};
};

// Merges `xml`, saved as a recipe export in the plant folder, into the plant's tarnel lists.
void merge(const Plant& p, const std::string& xml, const MergeSettings& s = {}) {
    // The export is written under one fixed name in the plant folder beside the lists, so a second
    // merge in the same test overwrites the first export, and leftovers() searches this same
    // folder.
    const fs::path export_fn = p.tmp / "P1RECB1.xml";
    write_file(export_fn, xml);
    // The merge is called directly rather than through an inbound pass, so an error in the whole
    // file reaches the test as a thrown kyrlib::Error instead of an ERROR log entry.
    process_selvo_recipe(export_fn.string(), p.material_list.string(), p.recipe_list.string(),
                         s.material_order, s.material_delays, s.tarnel_recipe_defaults);
}

// One key of every recipe in the plant's recipe list, as text.
std::vector<std::string> recipe_column(const Plant& p, const std::string& key) {
    std::vector<std::string> out;
    // A recipe that lacks the key gives get()'s empty value, which to_text turns into "None"; the
    // Cement0_Weight check below relies on this.
    for (const Record& r : get_tarnel_recipes(p.recipe_list))
        out.push_back(kyrlib::to_text(r.get(key)));
    return out;
}

// Temporary files left in the plant folder, beside the lists.
std::vector<std::string> leftovers(const Plant& p) {
    // Lists are replaced through a temporary file named after the list with '_' appended, so any
    // name ending in '_' found after a merge is a temporary file that was never moved into place
    // or removed.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(p.tmp.path()))
        if (e.path().filename().string().back() == '_') out.push_back(e.path().filename().string());
    return out;
}

// The worked recipe: R112, C 25/30, items 1003, 1001 and 1004.
std::string worked_receptura() {
    // The <otvorenie> is empty, so BayOpen comes from <vysyp> (12). <oneskorenie_voda> gives the
    // clean-water delay of 4.
    return receptura(
        "<rid>R112</rid><nazov>C 25/30</nazov><vyrobok><konzistencia>S3</konzistencia></vyrobok>"
        "<miesanie>45</miesanie><vysyp>12</vysyp><otvorenie></otvorenie><skip>20</skip>"
        "<oneskorenie_voda>4</oneskorenie_voda>",
        recipe_item("1003", "300") + recipe_item("1001", "820") + recipe_item("1004", "160"));
}

// This is the section body without its [ItemN] line, because the index depends on where the recipe
// lands. Materials follow the configured order (Cement, CleanWater, Aggregate), not the item order
// 1003, 1001, 1004. Cement0_Delay=2 is written as the configured integer, while 4.0 comes from the
// header as a number.
const char* const kWorkedRecord =
    "Recipe=C 25/30\nConsistency=S3\nNote=R112\nDescription=C 25/30\nMixDuration=45.0\n"
    "BayOpen=12.0\nLiftPour=20.0\n"
    "Cement0_Name=CEM II 42.5\nCement0_Weight=300.0\nCement0_Delay=2\n"
    "CleanWater0_Name=Water\nCleanWater0_Weight=160.0\nCleanWater0_Delay=4.0\n"
    "Aggregate0_Name=Sand 0-4\nAggregate0_Weight=820.0\nAggregate0_Delay=0\n\n";

// Sets the hook for one test and removes it again.
struct HookGuard {
    // The hook is process-wide. The destructor resets it to an empty function, so a test that
    // fails midway does not leave it set for the next one.
    explicit HookGuard(std::function<void(const std::string&)> f) {
        set_before_list_replace_hook(std::move(f));
    }
    ~HookGuard() { set_before_list_replace_hook({}); }
};

void append(const fs::path& fn, const std::string& text) {
    // The whole file is read and written back, which stands in for the station editing a list
    // between the merge's read and its replace.
    write_file(fn, read_file(fn) + text);
}

}  // namespace

TEST(RecipeMerge, WorkedRecipeIsAppendedToAListWithoutIt) {
    Plant l({.recipe_list = "[Item0]\nRecipe=C20\nNote=77\n"});
    LogCapture log;
    merge(l, recipe_export_xml({worked_receptura()}));
    EXPECT_TRUE(log.has("INFO", "adding C 25/30 to tarnel recipes")) << log.text();
    // The existing section keeps its keys and gains _k_orig naming its old section. Every section
    // is renumbered, so the new recipe becomes Item1.
    EXPECT_EQ(read_text(l.recipe_list),
              std::string("[Item0]\nRecipe=C20\nNote=77\n_k_orig=Item0\n\n"
                          "[Item1]\n") +
                  kWorkedRecord);
    EXPECT_TRUE(leftovers(l).empty());
}

TEST(RecipeMerge, WorkedRecipeReplacesTheOldOneWholeInItsPlace) {
    // Section B matches because its Note equals the rid R112. It is replaced whole:
    // MixDuration=99, Plant and Aggregate3_Name disappear, the recipe keeps its place between A
    // and C, and the log uses the old name.
    Plant l(
        {.recipe_list =
             "[A]\nRecipe=C20\nNote=77\n"
             "[B]\nRecipe=C 25/30 old\nNote=R112\nMixDuration=99\nPlant=P1\nAggregate3_Name=Old\n"
             "[C]\nRecipe=C35\nNote=R113\n"});
    LogCapture log;
    merge(l, recipe_export_xml({worked_receptura()}));
    EXPECT_TRUE(log.has("INFO", "C 25/30 old updated in tarnel recipes")) << log.text();
    EXPECT_EQ(read_text(l.recipe_list),
              std::string("[Item0]\nRecipe=C20\nNote=77\n_k_orig=A\n\n[Item1]\n") + kWorkedRecord +
                  "[Item2]\nRecipe=C35\nNote=R113\n_k_orig=C\n\n");
}

TEST(RecipeMerge, ListExampleAddsARecipeAndRewritesBothLists) {
    // The blanks around '=' are dropped when the list is rewritten. The existing MixDuration stays
    // "40", while the new one is written as 45.0.
    Plant l({.recipe_list = "[Item0]\nRecipe = C20\nNote = 77\nMixDuration = 40\n"});
    merge(l,
          recipe_export_xml({receptura(
              "<rid>78</rid><nazov>C30</nazov><vyrobok><konzistencia>S3</konzistencia></vyrobok>"
              "<miesanie>45</miesanie>",
              recipe_item("1003", "300"))}),
          {.material_delays = Record{{"Cement", 2}}});
    EXPECT_EQ(read_text(l.recipe_list),
              "[Item0]\nRecipe=C20\nNote=77\nMixDuration=40\n_k_orig=Item0\n\n"
              "[Item1]\nRecipe=C30\nConsistency=S3\nNote=78\nDescription=C30\nMixDuration=45.0\n"
              "Cement0_Name=CEM II 42.5\nCement0_Weight=300.0\nCement0_Delay=2\n\n");
    const std::string materials = read_text(l.material_list);
    // Only the first section of the material list is compared, up to and including its first blank
    // line. It shows that the material list is rewritten too and gains _k_orig.
    EXPECT_EQ(materials.substr(0, materials.find("\n\n") + 2),
              "[M1]\nNote=1001\nType=Aggregate\nIndication=Sand 0-4\n_k_orig=M1\n\n");
}

TEST(RecipeMerge, MatchesByDispatchIdExactlyAsText) {
    Plant l(
        {.recipe_list =
             "[A]\nRecipe=Blank\nNote=\n[B]\nRecipe=Zero\nNote=012\n[C]\nRecipe=Real\nNote=12.0\n"
             "[D]\nRecipe=No note\n"});
    // Ids are compared as text: "12" matches neither "012" nor "12.0". N1 is appended, and N2 then
    // matches N1, which was added earlier in the same export. N3 has no rid and is appended. N4's
    // empty rid matches A's empty Note, but not D, which has no Note.
    const std::string xml = recipe_export_xml({
        receptura("<rid>12</rid><nazov>N1</nazov>", recipe_item("1003", "1")),
        receptura("<rid>12</rid><nazov>N2</nazov>", recipe_item("1003", "2")),
        receptura("<nazov>N3</nazov>", recipe_item("1003", "3")),
        receptura("<rid></rid><nazov>N4</nazov>", ""),
    });
    {
        LogCapture log;
        merge(l, xml);
        for (const char* msg : {"adding N1 to tarnel recipes", "N1 updated in tarnel recipes",
                                "adding N3 to tarnel recipes", "Blank updated in tarnel recipes"})
            EXPECT_TRUE(log.has("INFO", msg)) << msg << "\n" << log.text();
    }
    EXPECT_EQ(recipe_column(l, "Recipe"),
              (std::vector<std::string>{"N4", "Zero", "Real", "No note", "N2", "N3"}));
    // N4 has no items, so it has no material keys, and the three untouched sections never had any.
    // Item weights are written as decimals.
    EXPECT_EQ(recipe_column(l, "Cement0_Weight"),
              (std::vector<std::string>{"None", "None", "None", "None", "2.0", "3.0"}))
        << "a recipe without items has no material keys";

    // Again: the recipes with an id replace themselves, the one without is appended once more.
    LogCapture log;
    // N1 now matches N2 (rid 12) and N2 matches the updated N1, so the log names them crosswise.
    // N3 is appended a second time, and N4 matches itself through its empty Note.
    merge(l, xml);
    for (const char* msg : {"N2 updated in tarnel recipes", "N1 updated in tarnel recipes",
                            "adding N3 to tarnel recipes", "N4 updated in tarnel recipes"})
        EXPECT_TRUE(log.has("INFO", msg)) << msg << "\n" << log.text();
    EXPECT_EQ(recipe_column(l, "Recipe"),
              (std::vector<std::string>{"N4", "Zero", "Real", "No note", "N2", "N3", "N3"}));
}

TEST(RecipeMerge, DelaysFollowTheTarnelKinds) {
    const std::string extra =
        "\n[R1]\nNote=1006\nType=RecycledWater\nIndication=Recycled\n"
        "\n[D1]\nNote=1007\nType=Addition\nIndication=Fly ash\n"
        "\n[P1]\nNote=1008\nType=Water\nIndication=Plain water\n";
    const std::string items = recipe_item("1004", "1") + recipe_item("1006", "1") +
                              recipe_item("1003", "1") + recipe_item("1007", "1") +
                              recipe_item("1001", "1") + recipe_item("1008", "1") +
                              recipe_item("1008", "1");
    struct Case {
        const char* what;
        std::string header;
        std::vector<std::string> delays;  // CleanWater0 RecycledWater0 Cement0 Addition0
                                          // Aggregate0 Water0 Water1
    };
    // With an empty material order, keys follow the kinds. CleanWater and RecycledWater take the
    // configured Water delay (3), not CleanWater's 9. Cement takes 2. Addition, Aggregate and
    // Water get an empty value. Header delays turn CleanWater and RecycledWater into 1.5 and both
    // Cement and Addition into 4.0; the 7 from oneskorenie_prisady does not appear.
    const Case cases[] = {
        {"configured only", "", {"3", "3", "2", "", "", "", ""}},
        {"header overrides",
         "<oneskorenie_cement>4</oneskorenie_cement><oneskorenie_voda>1.5</oneskorenie_voda>"
         "<oneskorenie_prisady>7</oneskorenie_prisady>",
         {"1.5", "1.5", "4.0", "4.0", "", "", ""}},
    };
    for (const auto& c : cases) {
        Plant l({.material_list = material_list_text(extra)});
        merge(l, recipe_export_xml({receptura("<rid>1</rid>" + c.header, items)}),
              {.material_order = List{},
               .material_delays = Record{{"Water", 3}, {"CleanWater", 9}, {"Cement", 2}}});
        // The default recipe list holds no recipes, so the merged recipe is the only section.
        const Record r = get_tarnel_recipes(l.recipe_list).at(0);
        std::vector<std::string> delays;
        for (const char* k : {"CleanWater0", "RecycledWater0", "Cement0", "Addition0", "Aggregate0",
                              "Water0", "Water1"})
            delays.push_back(r.at(std::string(k) + "_Delay").as_text());
        EXPECT_EQ(delays, c.delays) << c.what;
    }
}

TEST(RecipeMerge, HeaderValuesComeFromTheRecipesOwnHeader) {
    struct Case {
        const char* what;
        std::string header;
        std::string record;  // the section's keys
    };
    const std::string names = "Recipe=N\nConsistency=\nNote=1\nDescription=N\n";
    // A non-empty <otvorenie> beats <vysyp>, and an empty one falls back to it. If neither is
    // present, the default BayOpen=1 stays as given. Consistency is written empty when <vyrobok>
    // is missing. Timing keys are written in the list's own order, whatever their order in the
    // XML.
    const Case cases[] = {
        {"otvorenie wins", "<vysyp>12</vysyp><otvorenie>15</otvorenie>",
         "Plant=P1\nBayOpen=15.0\n" + names},
        {"empty otvorenie", "<vysyp>12</vysyp><otvorenie/>", "Plant=P1\nBayOpen=12.0\n" + names},
        {"neither: the default stays", "", "Plant=P1\nBayOpen=1\n" + names},
        {"all, in the list's order",
         "<max_objem>3</max_objem><skip>4</skip><vysyp_kameniva>5</vysyp_kameniva>"
         "<pootvorenie>6</pootvorenie><vysyp>7</vysyp><miesanie>8</miesanie>",
         "Plant=P1\nBayOpen=7.0\n" + names +
             "MixDuration=8.0\nBaySemiOpen=6.0\nApproxPour=5.0\nLiftPour=4.0\nMaxBatch=3.0\n"},
    };
    for (const auto& c : cases) {
        Plant l;
        // A header directly under the root belongs to no recipe.
        std::string xml = recipe_export_xml(
            {receptura("<rid>1</rid><nazov>N</nazov>" + c.header, "")}, "05.03.2024   07:42");
        // Replacing zero characters at the position of <receptury> inserts the root header just
        // before it. If that header were read, its <miesanie>x</miesanie> would make the file
        // fail.
        xml.replace(xml.find("<receptury>"), 0,
                    "<header><otvorenie>99</otvorenie><miesanie>x</miesanie></header>");
        merge(l, xml, {.tarnel_recipe_defaults = Record{{"Plant", "P1"}, {"BayOpen", 1}}});
        EXPECT_EQ(read_text(l.recipe_list), "[Item0]\n" + c.record + "\n") << c.what;
    }
}

TEST(RecipeMerge, ARecipeWithUnknownMaterialsIsSkippedAndTheRestMerged) {
    Plant l({.recipe_list = "[Item0]\nRecipe=C20\nNote=77\n"});
    LogCapture log;
    merge(l, recipe_export_xml({
                 receptura("<rid>1</rid><nazov> C1 </nazov>",
                           recipe_item("1003", "1") + recipe_item("9999", "1", " Fly ash ")),
                 receptura("<rid>2</rid>", recipe_item("1003", "1,5")),
                 receptura("<rid>3</rid><nazov>C3</nazov>", recipe_item("1003", "1")),
             }));
    const std::string text = log.text();
    // The recipe name is logged with its blanks, while the material's indication is trimmed in the
    // reason. Recipe 2 has no name, is logged as None and is skipped for its "1,5" weight, whereas
    // the same comma in a header fails the whole file (see the next test).
    EXPECT_TRUE(log.has("ERROR", "material problem in recipe  C1 , skipping")) << text;
    EXPECT_NE(text.find("material 9999 (Fly ash) not found"), std::string::npos) << text;
    EXPECT_TRUE(log.has("ERROR", "material problem in recipe None, skipping")) << text;
    EXPECT_EQ(recipe_column(l, "Note"), (std::vector<std::string>{"77", "3"}));
}

TEST(RecipeMerge, AFailureOfTheWholeFileWritesNeitherList) {
    const std::string good = receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"));
    const std::string bad_items = receptura("<rid>2</rid>", recipe_item("9999", "1"));
    // The stray "=" line comes before any section, and section B has a Note but no Recipe. Because
    // the good recipe's rid 1 matches B, the "matched recipe without a name" case fails on B
    // alone.
    const std::string recipe_list = "=\n[A]\nRecipe = C20\nNote = 77\n[B]\nNote = 1\n";
    struct Case {
        const char* what;
        std::string xml;
    };
    // A bad header value fails the whole file even in a recipe that would be skipped for its
    // items. The export time must be present and hold both a date and a time.
    const Case cases[] = {
        {"decimal comma", recipe_export_xml({good, receptura("<miesanie>4,5</miesanie>", "")})},
        {"blanks only", recipe_export_xml({good, receptura("<skip>  </skip>", "")})},
        {"bad delay in a recipe whose items fail",
         recipe_export_xml({good, receptura("<rid>2</rid><oneskorenie_voda>x</oneskorenie_voda>",
                                            recipe_item("9999", "1"))})},
        {"export time missing", "<export><receptury>" + good + bad_items + "</receptury></export>"},
        {"export time of one word", recipe_export_xml({good}, "05.03.2024")},
        {"matched recipe without a name", recipe_export_xml({good})},
        {"not well-formed", recipe_export_xml({good}).substr(0, 80)},
    };
    for (const auto& c : cases) {
        Plant l({.recipe_list = recipe_list});
        const std::string materials_before = read_file(l.material_list);
        EXPECT_THROW(merge(l, c.xml), kyrlib::Error) << c.what;
        EXPECT_EQ(read_file(l.recipe_list), recipe_list) << c.what;
        EXPECT_EQ(read_file(l.material_list), materials_before) << c.what;
        EXPECT_TRUE(leftovers(l).empty()) << c.what;
    }
}

TEST(RecipeMerge, AnExportWithoutRecipesRewritesBothListsAsTheyAre) {
    Plant l({.recipe_list = "[X]\nRecipe = C20\nNote = 77\n; station comment\n"});
    merge(l,
          "<export><cas_exportu>05.03.2024 07:42</cas_exportu>"
          "<header><rid>R1</rid><nazov>root header</nazov></header></export>");
    // Even with no recipes, the lists are rewritten in normal form: the station comment line and
    // the original section name are dropped, and the root header adds nothing.
    EXPECT_EQ(read_text(l.recipe_list), "[Item0]\nRecipe=C20\nNote=77\n_k_orig=X\n\n");
    EXPECT_EQ(read_file(l.material_list).substr(0, 3), "[M1") << "the excess line is gone";

    Plant missing;
    // A missing recipe list fails the merge instead of being created empty.
    fs::remove(missing.recipe_list);
    EXPECT_THROW(merge(missing, recipe_export_xml({worked_receptura()})), kyrlib::Error);
    EXPECT_FALSE(fs::exists(missing.recipe_list)) << "a missing recipe list is not created";
}

// The tarnel station changes a list between our read and our write.
TEST(RecipeMerge, AStationChangeMadeWhileWeMergeIsKept) {
    struct Case {
        const char* what;
        bool recipe_list;  // which list the station changes
    };
    for (const Case& c : {Case{"recipe list", true}, Case{"material list", false}}) {
        Plant l({.recipe_list = "[S0]\nRecipe=C20\nNote=77\n"});
        // Only the target list is touched. The other list must come through the restart unchanged
        // apart from the merge's own result.
        const fs::path target = c.recipe_list ? l.recipe_list : l.material_list;
        int changes = 0;
        HookGuard hook([&](const std::string& fn) {
            // changes++ == 0 limits the station's edit to the first replace attempt, so the
            // restarted merge succeeds.
            if (fn == target.string() && changes++ == 0)
                append(target, "\n[S9]\nNote=1009\nType=Cement\nIndication=Station's own\n");
        });
        LogCapture log;
        // The recipe without an id would be appended twice if the merge ran over its own
        // result.
        merge(l, recipe_export_xml({worked_receptura(),
                                    receptura("<nazov>No id</nazov>", recipe_item("1003", "1"))}));
        EXPECT_TRUE(log.has("WARNING", "tarnel list " + target.string() +
                                           " changed while the recipe export was merged, "
                                           "starting again"))
            << log.text();
        // Both changes survive: the station's section and our recipe.
        const auto kept = c.recipe_list ? get_tarnel_recipes(l.recipe_list)
                                        : get_tarnel_materials(l.material_list);
        EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const Record& r) {
            return r.get("Note") == Value("1009");
        })) << c.what;
        // The station's S9 section, added to the recipe list, keeps its place, and the "No id"
        // recipe appears once with an empty Note. When the material list is changed instead, S9
        // lands there and the recipe list holds only 77, R112 and the new recipe.
        const std::vector<std::string> notes =
            c.recipe_list ? std::vector<std::string>{"77", "1009", "R112", ""}
                          : std::vector<std::string>{"77", "R112", ""};
        EXPECT_EQ(recipe_column(l, "Note"), notes) << c.what;
        EXPECT_TRUE(leftovers(l).empty()) << c.what;
    }
}

TEST(RecipeMerge, AMaterialChangeBeforeAnythingIsWrittenIsMergedFromFreshReads) {
    Plant l;
    int changes = 0;
    HookGuard hook([&](const std::string& fn) {
        // The hook fires before the recipe list is replaced, that is, before either list is
        // written. The restart must therefore re-read the material list and use its new cement
        // name.
        if (fn == l.recipe_list.string() && changes++ == 0) {
            std::string text = read_file(l.material_list);
            // 11 is the length of "CEM II 42.5".
            text.replace(text.find("CEM II 42.5"), 11, "CEM I 52.5 R");
            write_file(l.material_list, text);
        }
    });
    merge(l, recipe_export_xml({worked_receptura()}));
    const Record r = get_tarnel_recipes(l.recipe_list).at(0);
    EXPECT_EQ(r.at("Cement0_Name"), Value("CEM I 52.5 R"));
    EXPECT_NE(read_text(l.material_list).find("Indication=CEM I 52.5 R\n"), std::string::npos);
}

TEST(RecipeMerge, AListThatKeepsChangingFailsTheExport) {
    for (bool recipe_list : {true, false}) {
        Plant l({.recipe_list = "[S0]\nRecipe=C20\nNote=77\n"});
        const fs::path target = recipe_list ? l.recipe_list : l.material_list;
        int changes = 0;
        // The hook appends on every call, so each attempt sees a change and a numbered S section
        // with Note=x is added each time.
        HookGuard hook([&](const std::string& fn) {
            if (fn == target.string())
                append(target, "\n[S" + std::to_string(++changes) + "]\nNote=x\n");
        });
        const std::string materials_before = read_file(l.material_list);
        try {
            merge(l, recipe_export_xml({worked_receptura()}));
            ADD_FAILURE() << "merged although the list kept changing";
        } catch (const kyrlib::StateError& e) {
            EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        }
        // There is one change per attempt: the first try plus each of the RECIPE_MERGE_RETRIES
        // retries.
        EXPECT_EQ(changes, 1 + RECIPE_MERGE_RETRIES);
        // Whatever the station wrote last is still there; nothing half-done is left behind.
        EXPECT_NE(read_file(target).find("[S" + std::to_string(changes) + "]"), std::string::npos);
        if (recipe_list) {
            // The recipe list is replaced before the material list, so when the recipe list keeps
            // changing, the material list is never written.
            EXPECT_EQ(read_file(l.material_list), materials_before) << "nothing was written";
            // The recipe list holds 77 plus one Note=x section for each change made by the hook.
            EXPECT_EQ(recipe_column(l, "Note").size(), 1u + changes);
        } else {
            // The recipe list was in place before the material list began to change.
            EXPECT_EQ(recipe_column(l, "Note"), (std::vector<std::string>{"77", "R112"}));
        }
        EXPECT_TRUE(leftovers(l).empty());
    }
}
