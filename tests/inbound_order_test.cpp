// Order conversion: dispatch orders become order files for the order manager.
#include <gtest/gtest.h>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/text/encoding.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/order.hpp"

using namespace selvo_bridge;
using namespace testsupport;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

// Converts the document saved under `name` in the from-selvo directory; returns the names now in
// the to-manager directory.
std::vector<std::string> convert(const Plant& p, const std::string& xml,
                                 const std::string& name = "P1ZAKB1.xml",
                                 const Value& material_order = example_material_order()) {
    const fs::path fn = p.from_selvo / name;
    write_file(fn, xml);
    process_selvo_order(fn.string(), p.to_manager.string(), p.material_list.string(),
                        material_order, example_material_delays(), example_recipe_defaults());
    // Saves the document in the plant's from-selvo directory and converts it from there, as the
    // inbound pass would. The delays and recipe defaults are always the example ones; only the
    // material order can vary. Errors from process_selvo_order pass straight out of convert, so
    // failure tests catch around this call.
    return Plant::names(p.to_manager);
}

// The order file as text (it is written in Windows-1250).
std::string order_text(const Plant& p, const std::string& name = "P1ZAKB1.ord") {
    return kyrlib::decode_text(read_text(p.to_manager / name), "cp1250", name);
}

// Reads the stored P1ZAKB4711.xml on each call, so every case edits its own copy and the cases do
// not affect one another.
std::string worked_order() {
    return data_file("P1ZAKB4711.xml");
}

// Replaces only the first occurrence. If `from` is missing, a non-fatal failure is recorded and
// the string comes back unchanged, so the test still runs its later checks.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The section `name` of an order file, from its header line to the blank line after it.
std::string section(const std::string& text, const std::string& name) {
    // Searching for the bracketed name with its newline finds the header line itself. The slice
    // keeps the closing blank line, so "[A]\nx=1\n\n[B]\n" with name A gives "[A]\nx=1\n\n".
    const size_t b = text.find("[" + name + "]\n");
    // A marker string rather than an exception makes a missing section show up in EXPECT_EQ output
    // under its own name.
    if (b == std::string::npos) return "(no section " + name + ")";
    return text.substr(b, text.find("\n\n", b) + 2 - b);
}

}  // namespace

// Goes through Plant::inbound_pass rather than process_selvo_order. It checks four things: the
// order file matches the stored one byte for byte, the source document moves into the archive
// subdirectory, the source is gone from from-selvo, and the slot map is logged at DEBUG.
TEST(OrderConversion, WorkedOrderThroughTheInboundPass) {
    Plant p;
    write_file(p.from_selvo / "P1ZAKB4711.xml", worked_order());
    LogCapture log;
    // The flag is false when the pass met no errors.
    const bool errors = p.inbound_pass();
    EXPECT_FALSE(errors);
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB4711.ord"});
    EXPECT_EQ(read_text(p.to_manager / "P1ZAKB4711.ord"), data_file("P1ZAKB4711.ord"));
    EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / "P1ZAKB4711.xml"));
    EXPECT_FALSE(fs::exists(p.from_selvo / "P1ZAKB4711.xml"));
    // The logged map pairs item indexes with slot names. The expected text fixes both the pairing
    // and the order in which the entries are printed.
    EXPECT_TRUE(log.has("DEBUG",
                        "the_map: {2: 'Cement1', 3: 'Water1', 1: 'Aggregate1', 4: 'Admixture1', "
                        "0: 'Aggregate2'}"))
        << log.text();
}

// A volume of zero or below still gets written, but as .ddd instead of .ord, with otherwise
// identical content. Blanks around the number are dropped, and the volume is written with one
// decimal: "8" becomes "Volume=8.0".
TEST(OrderConversion, VolumeChoosesOrdOrDdd) {
    const std::string expected = data_file("P1ZAKB4711.ord");
    struct Case {
        const char* volume;
        const char* file;
        const char* line;
    };
    const Case cases[] = {
        {"0", "P1ZAKB4711.ddd", "Volume=0.0"},
        {"-1", "P1ZAKB4711.ddd", "Volume=-1.0"},
        {" 0.5 ", "P1ZAKB4711.ord", "Volume=0.5"},
    };
    for (const auto& c : cases) {
        Plant p;
        // Only the mnozstvo element changes, so any other difference from the stored .ord fails
        // the content comparison below.
        const std::string xml = replaced(worked_order(), "<mnozstvo>8</mnozstvo>",
                                         std::string("<mnozstvo>") + c.volume + "</mnozstvo>");
        EXPECT_EQ(convert(p, xml, "P1ZAKB4711.xml"), std::vector<std::string>{c.file}) << c.volume;
        EXPECT_EQ(read_text(p.to_manager / c.file), replaced(expected, "Volume=8.0", c.line))
            << c.volume;
    }
}

TEST(OrderConversion, SlovakLettersArriveInWindows1250WhateverTheDocumentsEncoding) {
    const std::string customer = "Stavby Žilina, a.s. – Ťahanovce ľščýáéíóúôäň";
    const std::string driver = "Ľuboš Čierny";
    // Builds a minimal order with one item. The encoding named in the XML declaration matches the
    // bytes each case encodes it to.
    const auto doc = [&](const std::string& enc, const std::string& name) {
        return "<?xml version=\"1.0\" encoding=\"" + enc +
               "\"?>\n<export><cas_exportu>05.03.2024 07:42</cas_exportu><prikaz><header>"
               "<odberatel><nazov>" +
               name + "</nazov></odberatel><cest_prikaz><vodic>" + driver +
               "</vodic></cest_prikaz><mnozstvo>1</mnozstvo></header><items>" +
               order_item("1003", "300") + "</items></prikaz></export>";
    };
    // ISO-8859-2 has no en dash; the rest of the name is the same.
    const std::string customer_latin2 = replaced(customer, "– ", "");
    struct Case {
        const char* what;
        std::string bytes;
        std::string name;
    };
    // The UTF-16 case puts the little-endian byte order mark FF FE ahead of the UTF-16LE body by
    // hand.
    const Case cases[] = {
        {"windows-1250", kyrlib::encode_text(doc("windows-1250", customer), "cp1250", "t"),
         customer},
        {"ISO-8859-2", kyrlib::encode_text(doc("ISO-8859-2", customer_latin2), "ISO-8859-2", "t"),
         customer_latin2},
        {"UTF-16", "\xFF\xFE" + kyrlib::encode_text(doc("UTF-16", customer), "UTF-16LE", "t"),
         customer},
    };
    for (const auto& c : cases) {
        Plant p;
        convert(p, c.bytes);
        const std::string bytes = read_text(p.to_manager / "P1ZAKB1.ord");
        // The expected lines are encoded to cp1250 and searched for as bytes, which holds the
        // written file to that encoding. User comes from odberatel/nazov and Surname from vodic.
        EXPECT_NE(bytes.find(kyrlib::encode_text("\nUser=" + c.name + "\nSurname=" + driver + "\n",
                                                 "cp1250", "t")),
                  std::string::npos)
            << c.what;
    }
}

// Every listed defect must raise a kyrlib::Error and leave to-manager empty, so a failed
// conversion writes no partial order file.
TEST(OrderConversion, AnOrderThatCannotBeConvertedLeavesNothingBehind) {
    const std::string header = "<mnozstvo>1</mnozstvo>";
    const std::string good = order_item("1003", "300");
    struct Case {
        const char* what;
        std::string xml;
        std::string message;  // the innermost error's message, when the order fixes one
    };
    // The messages show how items are quoted. A missing id prints as None. An id keeps its blanks,
    // so " 1001 " does not match 1001. The item name is trimmed, so "  Fly ash " becomes "Fly
    // ash".
    const Case cases[] = {
        {"unit KG", order_xml(header, good + order_item("1001", "1", "KG")),
         "measure unit (mj) is not kg"},
        {"unit missing",
         order_xml(header,
                   "<item><id>1001</id><nazov>x</nazov><norm_mnozstvo>1</norm_mnozstvo>"
                   "</item>"),
         "measure unit (mj) is not kg"},
        {"unknown id", order_xml(header, order_item("9999", "1", "kg", "  Fly ash ")),
         "material 9999 (Fly ash) not found"},
        {"id missing",
         order_xml(header,
                   "<item><nazov>Sand</nazov><norm_mnozstvo>1</norm_mnozstvo><mj>kg</mj>"
                   "</item>"),
         "material None (Sand) not found"},
        {"id with blanks", order_xml(header, order_item(" 1001 ", "1")),
         "material  1001  (x) not found"},
        {"weight with a decimal comma", order_xml(header, order_item("1001", "1,5")), ""},
        {"nazov missing",
         order_xml(header, "<item><id>1001</id><norm_mnozstvo>1</norm_mnozstvo><mj>kg</mj></item>"),
         ""},
        {"volume missing", order_xml("", good), ""},
        {"volume empty", order_xml("<mnozstvo/>", good), ""},
        {"export time of one word", order_xml(header, good, "05.03.2024"), ""},
        {"export time of three words", order_xml(header, good, "05.03.2024 07:42 CET"), ""},
        {"vysyp not a number though otvorenie is",
         order_xml(header + "<vysyp>12s</vysyp><otvorenie>15</otvorenie>", good), ""},
        {"blank delay", order_xml(header + "<oneskorenie_voda> </oneskorenie_voda>", good), ""},
        {"elements in a namespace",
         "<export xmlns=\"urn:selvo\"><cas_exportu>05.03.2024 07:42</cas_exportu><prikaz><header>"
         "<mnozstvo>1</mnozstvo></header></prikaz></export>",
         ""},
        {"customer name Windows-1250 cannot hold",
         order_xml(header + "<odberatel><nazov>Stroy Жилина</nazov></odberatel>", good), ""},
        {"not well-formed", "<export><cas_exportu>05.03.2024 07:42</cas_exportu>", ""},
    };
    for (const auto& c : cases) {
        Plant p;
        try {
            convert(p, c.xml);
            // ADD_FAILURE is non-fatal, so even a conversion that wrongly succeeds still gets the
            // empty-directory check below.
            ADD_FAILURE() << c.what << " was converted";
        } catch (const kyrlib::Error&) {
            if (!c.message.empty()) {
                // Compares the deepest nested error's text, so wrapping added by outer layers does
                // not affect the check.
                EXPECT_EQ(kyrlib::innermost_message(std::current_exception()), c.message) << c.what;
            }
        }
        EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{}) << c.what;
    }
}

TEST(OrderConversion, AMaterialWithoutNoteBeforeTheMatchFailsTheOrder) {
    // The material list is searched in order; a section without Note met on the way is an error,
    // one after the match is never looked at.
    Plant before(
        PlantOptions{.material_list = replaced(material_list_text(), "=\n",
                                               "=\n[X]\nType=Cement\nIndication=Odd\n\n")});
    EXPECT_THROW(convert(before, order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "1"))),
                 kyrlib::KeyError);
    // Appended at the end, the same section comes after 1003's match, and the conversion succeeds.
    Plant after(PlantOptions{.material_list =
                                 material_list_text() + "\n[X]\nType=Cement\nIndication=Odd\n"});
    EXPECT_NO_THROW(convert(after, order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "1"))));
}

// Empty header elements leave the recipe defaults alone and add no keys. A duration with text is
// parsed as a number and written as a float: "2e1" becomes 20.0 and " 15 " becomes 15.0. otvorenie
// takes Mixer_Opening_Duration ahead of vysyp. Keys appear in the recipe's fixed order, whatever
// order the header lists them in.
TEST(OrderConversion, HeaderDurationsCountOnlyWhenTheyHaveText) {
    struct Case {
        const char* what;
        std::string header;
        std::string recipe;  // the Recipe section's keys before the materials
    };
    const Case cases[] = {
        {"empty elements keep the defaults and add nothing",
         "<receptura/><vyrobok><nazov></nazov></vyrobok><miesanie/><vysyp></vysyp>"
         "<otvorenie/><pootvorenie/><vysyp_kameniva/><skip/><max_objem/>",
         "Variant=1\nMixing_Duration=30\nNumber=\nName=\nConsistency_Class=\n"},
        {"only vysyp", "<vysyp>12</vysyp><otvorenie></otvorenie>",
         "Variant=1\nMixing_Duration=30\nNumber=\nName=\nConsistency_Class=\n"
         "Mixer_Opening_Duration=12.0\n"},
        {"otvorenie wins over vysyp", "<otvorenie> 15 </otvorenie><vysyp>12</vysyp>",
         "Variant=1\nMixing_Duration=30\nNumber=\nName=\nConsistency_Class=\n"
         "Mixer_Opening_Duration=15.0\n"},
        {"every duration, in the recipe's order",
         "<max_objem>2.5</max_objem><skip>2e1</skip><vysyp_kameniva>7</vysyp_kameniva>"
         "<pootvorenie>-1.5</pootvorenie><miesanie>45</miesanie>",
         "Variant=1\nMixing_Duration=45.0\nNumber=\nName=\nConsistency_Class=\n"
         "Mixer_SemiOpening_Duration=-1.5\nLift_SemiPour_Duration=7.0\nLift_Pour_Duration=20.0\n"
         "Batch_Volume_Limit=2.5\n"},
    };
    for (const auto& c : cases) {
        Plant p;
        // The single cement item 1003 at 300 always gives the same Cement1 lines, with delay 2
        // from the example delays. Only the keys above them vary between cases.
        convert(p, order_xml("<mnozstvo>1</mnozstvo>" + c.header, order_item("1003", "300")));
        EXPECT_EQ(section(order_text(p), "Recipe"),
                  "[Recipe]\n" + c.recipe +
                      "Cement1_Name=CEM II 42.5\nCement1_Weight=300.0\nCement1_Delay=2\n\n")
            << c.what;
    }
}

// With no items, the Recipe section holds only the defaults and the selvo_bridge section is empty.
// Number comes from rid. The date and time come from the export time.
TEST(OrderConversion, AnOrderWithoutItemsHasNoMaterialsAndAnEmptySlotMap) {
    Plant p;
    convert(p, order_xml("<mnozstvo>1</mnozstvo><rid>7</rid>", ""));
    EXPECT_EQ(order_text(p),
              "[Order]\nTime=07:42:10\nNumber=7\nDate=05.03.2024\nVolume=1.0\nUser=\nSurname=\n"
              "VehicleIdentificationNumber=\n\n"
              "[Recipe]\nVariant=1\nMixing_Duration=30\nNumber=\nName=\nConsistency_Class=\n\n"
              "[selvo_bridge]\n\n");
}

// A material typed RecycledWater shares the Water numbering. The recycled item becomes Water1 and
// plain water becomes Water2, and both take the water delay of 5. The admixture has no configured
// delay, so its Delay is blank. An empty material order keeps the document's item order. The
// selvo_bridge section maps each item's index to its slot.
TEST(OrderConversion, RecycledWaterIsNumberedAmongWaterSlotsWithTheWaterDelay) {
    Plant p(PlantOptions{.material_list = material_list_text(
                             "\n[W2]\nNote=1006\nType=RecycledWater\nIndication=Recycled\n")});
    convert(p,
            order_xml("<mnozstvo>1</mnozstvo>", order_item("1006", "40") + order_item("1005", "1") +
                                                    order_item("1004", "100")),
            "P1ZAKB1.xml", List{});
    EXPECT_EQ(section(order_text(p), "Recipe"),
              "[Recipe]\nVariant=1\nMixing_Duration=30\nNumber=\nName=\nConsistency_Class=\n"
              "Water1_Name=Recycled\nWater1_Weight=40.0\nWater1_Delay=5\n"
              "Admixture1_Name=Plasticizer\nAdmixture1_Weight=1.0\nAdmixture1_Delay=\n"
              "Water2_Name=Water\nWater2_Weight=100.0\nWater2_Delay=5\n\n");
    EXPECT_EQ(section(order_text(p), "selvo_bridge"),
              "[selvo_bridge]\n0=Water1\n1=Admixture1\n2=Water2\n\n");
}

// oneskorenie_cement sets the delay of both Cement and Addition, oneskorenie_prisady sets
// Admixture, and oneskorenie_voda sets Water. Overridden values are written as floats. Aggregate,
// with no header delay, keeps its configured 0.
TEST(OrderConversion, HeaderDelaysOverrideTheConfiguredOnes) {
    Plant p(PlantOptions{.material_list = material_list_text(
                             "\n[D1]\nNote=1007\nType=Addition\nIndication=Fly ash\n")});
    convert(p,
            order_xml("<mnozstvo>1</mnozstvo><oneskorenie_cement>4</oneskorenie_cement>"
                      "<oneskorenie_prisady>1.5</oneskorenie_prisady>"
                      "<oneskorenie_voda>6</oneskorenie_voda>",
                      order_item("1001", "1") + order_item("1003", "1") + order_item("1004", "1") +
                          order_item("1005", "1") + order_item("1007", "1")),
            "P1ZAKB1.xml", List{});
    const std::string recipe = section(order_text(p), "Recipe");
    for (const char* line : {"Aggregate1_Delay=0\n", "Cement1_Delay=4.0\n", "Water1_Delay=6.0\n",
                             "Admixture1_Delay=1.5\n", "Addition1_Delay=4.0\n"})
        EXPECT_NE(recipe.find(line), std::string::npos) << line << recipe;
}

// The entry with a null id is never matched by a null in the wanted list. It counts as unlisted
// and moves with the other unlisted entries.
TEST(ListOperations, ReorderByRanksByTheWantedOrderStably) {
    const auto ids = [](const List& mats) {
        std::vector<std::string> out;
        // to_text renders the null id as "None", which the expected orders rely on.
        for (const Value& m : mats) out.push_back(kyrlib::to_text(m.as_record().at("_selvo_id")));
        return out;
    };
    List mats;
    for (Value id : {Value("a"), Value("b"), Value("c"), Value(), Value("1"), Value("d")})
        mats.emplace_back(Record{{"_selvo_id", id}});
    struct Case {
        const char* what;
        List wanted;
        std::vector<std::string> order;
    };
    // Tracing "only the first null counts": the wanted list is {null, c, null, a}. The unlisted b,
    // None, 1 and d take the first null's place, in document order, followed by c and then a. The
    // second null is ignored. The numbers 1 and 2.0 do not match the text id "1".
    const Case cases[] = {
        {"empty keeps the document order", {}, {"a", "b", "c", "None", "1", "d"}},
        {"unlisted go to the end", {"d", "b"}, {"d", "b", "a", "c", "None", "1"}},
        {"unlisted go where the null is", {"d", Value(), "a"}, {"d", "b", "c", "None", "1", "a"}},
        {"only the first null counts",
         {Value(), "c", Value(), "a"},
         {"b", "None", "1", "d", "c", "a"}},
        {"bare numbers match no text", {1, 2.0}, {"a", "b", "c", "None", "1", "d"}},
        {"the first listing counts", {"c", "a", "c"}, {"c", "a", "b", "None", "1", "d"}},
    };
    for (const auto& c : cases) {
        const List before = c.wanted;
        EXPECT_EQ(ids(reorder_by(mats, "_selvo_id", c.wanted)), c.order) << c.what;
        // reorder_by must leave the wanted list it is given untouched.
        EXPECT_EQ(c.wanted, before) << "the wanted order is not changed";
    }
    List missing_key = {Record{{"_selvo_id", "a"}}, Record{{"Name", "b"}}};
    // An entry without the key raises KeyError.
    EXPECT_THROW(reorder_by(missing_key, "_selvo_id", {"a"}), kyrlib::KeyError);
}

// Slot keys are counted per _type from the given base. Base 1 gives Cement1, Aggregate1, Cement2.
// Base 0 gives Cement0, Aggregate0, Cement1.
TEST(ListOperations, SlotKeysCountPerKindAndDelaysGoLast) {
    List mats;
    for (const char* kind : {"Cement", "Aggregate", "Cement", "Water", "Aggregate"})
        mats.emplace_back(Record{{"_type", kind}, {"Name", kind}});
    // add_k_origs edits the list it is given, so the test needs zero to be a separate list for the
    // two numberings to stay apart.
    List zero = mats;
    add_k_origs(mats, 1);
    add_k_origs(zero, 0);
    std::vector<std::string> from1, from0;
    for (size_t i = 0; i < mats.size(); ++i) {
        from1.push_back(mats[i].as_record().at("_k_orig").as_text());
        from0.push_back(zero[i].as_record().at("_k_orig").as_text());
    }
    EXPECT_EQ(from1, (std::vector<std::string>{"Cement1", "Aggregate1", "Cement2", "Water1",
                                               "Aggregate2"}));
    EXPECT_EQ(from0, (std::vector<std::string>{"Cement0", "Aggregate0", "Cement1", "Water0",
                                               "Aggregate1"}));

    // add_delays gives each entry the delay configured for its _type. Aggregate has no entry in
    // delays, so its Delay is absent.
    const Record delays{{"Cement", 2}, {"Water", 4.5}};
    const List delayed = add_delays(mats, delays);
    EXPECT_EQ(
        delayed[0].as_record(),
        (Record{{"_type", "Cement"}, {"Name", "Cement"}, {"_k_orig", "Cement1"}, {"Delay", 2}}));
    EXPECT_TRUE(delayed[1].as_record().at("Delay").is_absent());
    EXPECT_EQ(delayed[3].as_record().at("Delay"), Value(4.5));
    // add_delays returns new entries and leaves the list passed to it unchanged, unlike
    // add_k_origs.
    EXPECT_FALSE(mats[0].as_record().contains("Delay")) << "the input entries stay as they were";
}
