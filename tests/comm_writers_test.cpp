// Tests of the two writer families: what each writes into a section, and the file forms.
#include <gtest/gtest.h>

#include <functional>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/records/utils_ini.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using testsupport::platform_lines;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The entry's "_k_orig" value, "Aggregate1", becomes the prefix of its keys: Weight is written as
// Aggregate1_Weight. The expected texts below never contain the entry's "_type" or its own
// "_k_orig".
Record aggregate(Value weight) {
    return Record{{"Name", "Štrk 0/4"},
                  {"Weight", weight},
                  {"_type", "Aggregate"},
                  {"_k_orig", "Aggregate1"}};
}

// The writers below take the parser by its type, not `auto&`: clang 14 builds `List{1}` inside a
// generic lambda with the vector's size constructor (one absent element), where g++ and the
// language take the element.
std::string written(const std::function<void(KyrConfigParser&)>& write) {
    // A fresh parser for each call, so the returned text holds only what `write` added. lf_lines
    // lets it be compared with expected texts written with "\n".
    KyrConfigParser ini;
    write(ini);
    return testsupport::lf_lines(ini.to_string());
}

}  // namespace

// The record covers each value kind. A null Value is written as an empty value. The record family
// writes booleans as True/False, the utility family as 1/0. Only the record family keeps the
// top-level "_k_orig". The "materials" list is flattened into prefixed keys at its own place in
// the order, between Comment's neighbours and Name.
TEST(Writers, TheTwoFamiliesDifferOnlyWhereTheyShould) {
    const Record record{{"ID", 5},
                        {"Volume", 8.0},
                        {"Comment", Value()},
                        {"Flag", true},
                        {"Off", false},
                        {"_k_orig", "M7"},
                        {"materials", List{aggregate(512.5)}},
                        {"Name", "C30"}};
    struct Case {
        const char* family;
        std::function<void(KyrConfigParser&)> write;
        std::string text;
    };
    const Case cases[] = {
        {"record family",
         [&](KyrConfigParser& ini) { comm::generic_to_ini(record, ini, "Recipe"); },
         "[Recipe]\nID=5\nVolume=8.0\nComment=\nFlag=True\nOff=False\n_k_orig=M7\n"
         "Aggregate1_Name=Štrk 0/4\nAggregate1_Weight=512.5\nName=C30\n\n"},
        {"utility family",
         [&](KyrConfigParser& ini) { utils::nested_dict_to_ini(record, ini, "Recipe"); },
         "[Recipe]\nID=5\nVolume=8.0\nComment=\nFlag=1\nOff=0\n"
         "Aggregate1_Name=Štrk 0/4\nAggregate1_Weight=512.5\nName=C30\n\n"},
    };
    // The family label goes into the failure message, so a mismatch names the writer that produced
    // it.
    for (const auto& c : cases) EXPECT_EQ(written(c.write), c.text) << c.family;
}

TEST(Writers, KeysAlreadyInTheSectionKeepTheirPlaces) {
    // Two entries on one slot, and a plain key equal to a flattened one: the later value stands
    // at the place of the first.
    const Record record{{"Aggregate1_Weight", 1.0},
                        {"materials", List{aggregate(2.0), aggregate(3.0)}},
                        {"empty", List{}},
                        {"Tail", "t"}};
    // The braced list only deduces if both writers have the same function type, taking the record,
    // the parser and the section name.
    for (auto write : {comm::generic_to_ini, utils::nested_dict_to_ini}) {
        KyrConfigParser ini;
        // Keep is not in the record, and the expected text shows that it survives untouched.
        ini.read_string("[Recipe]\nTail=old\nKeep=me\n");
        write(record, ini, "Recipe");
        EXPECT_EQ(testsupport::lf_lines(ini.to_string()),
                  "[Recipe]\nTail=t\nKeep=me\nAggregate1_Weight=3.0\nAggregate1_Name=Štrk 0/4\n\n");
    }
}

TEST(Writers, SectionsAndPrefixes) {
    // An empty record still adds its section.
    EXPECT_EQ(written([](KyrConfigParser& ini) { comm::order_to_ini(Record{}, ini); }),
              "[Order]\n\n");
    // Each writer takes the section name from the caller, except order_to_ini, which uses "Order".
    EXPECT_EQ(written([](KyrConfigParser& ini) { utils::dict_to_ini(Record{}, ini, "X"); }),
              "[X]\n\n");
    // The utility entry writer: optional prefix, private keys skipped, lists not flattened.
    EXPECT_EQ(
        written([](KyrConfigParser& ini) {
            // The prefix and an underscore go before each key, and "_p" is left out. The list L is
            // written as the text "[1]" instead of being flattened. The second call has no prefix
            // and appends B to the same section.
            utils::dict_to_ini(Record{{"A", 1}, {"_p", 2}, {"L", List{1}}}, ini, "X", "Cement0");
            utils::dict_to_ini(Record{{"B", Value()}}, ini, "X");
        }),
        "[X]\nCement0_A=1\nCement0_L=[1]\nB=\n\n");
    // The record family's entry writer needs the section and always prefixes.
    KyrConfigParser ini;
    // The section must already exist, or KeyError is thrown. The prefix comes from the record's
    // "_k_orig", not from an argument.
    EXPECT_THROW(comm::dict_to_ini(aggregate(1.0), ini, "Recipe"), KeyError);
    ini.add_section("Recipe");
    comm::dict_to_ini(aggregate(1.0), ini, "Recipe");
    EXPECT_EQ(testsupport::lf_lines(ini.to_string()),
              "[Recipe]\nAggregate1_Name=Štrk 0/4\nAggregate1_Weight=1.0\n\n");
}

TEST(Writers, EntryWithoutSlotKeyFailsKeepingWhatWasStored) {
    // The entry has no "_k_orig". Writing stops at that entry, so ID stays written and After is
    // never reached.
    const Record record{{"ID", 1}, {"materials", List{Record{{"Weight", 1.0}}}}, {"After", 2}};
    for (auto write : {comm::generic_to_ini, utils::nested_dict_to_ini}) {
        KyrConfigParser ini;
        EXPECT_THROW(write(record, ini, "Recipe"), KeyError);
        EXPECT_EQ(testsupport::lf_lines(ini.to_string()), "[Recipe]\nID=1\n\n");
    }
}

// A round trip through text: write, parse the text into a new parser, then read the recipe back.
TEST(Writers, WrittenRecordsReadBackTyped) {
    Record recipe{{"ID", 9},
                  {"Name", "Betón C30 – Žilina"},
                  {"Mixing_Duration", 45.0},
                  {"materials",
                   List{Record{{"Weight", 300.0}, {"Bin", 2}, {"_k_orig", "Cement0"}},
                        Record{{"Weight", 812.25}, {"Delay", 1.5}, {"_k_orig", "Aggregate10"}}}}};
    KyrConfigParser ini;
    comm::recipe_to_ini(recipe, ini);
    KyrConfigParser back;
    back.read_string(ini.to_string());
    Record r = *comm::recipe_from_ini(back);
    EXPECT_EQ(r.at("Name"), Value("Betón C30 – Žilina"));
    // 45.0 must come back as a Real, not an integer.
    EXPECT_EQ(r.at("Mixing_Duration").kind(), Value::Kind::Real);
    const List& mats = r.at("materials").as_list();
    ASSERT_EQ(mats.size(), 2u);
    // The expected list holds the entries in a different order from the one written: Aggregate10
    // first, then Cement0. Each entry gains a "_type" matching the letters of its slot key.
    EXPECT_EQ(mats[0].as_record(), (Record{{"Weight", 812.25},
                                           {"Delay", 1.5},
                                           {"_k_orig", "Aggregate10"},
                                           {"_type", "Aggregate"}}));
    EXPECT_EQ(mats[1].as_record(),
              (Record{{"Weight", 300.0}, {"Bin", 2}, {"_k_orig", "Cement0"}, {"_type", "Cement"}}));
}

TEST(WriterFiles, FileFormsUpdateOneSectionAndKeepTheRest) {
    TempDir dir;
    auto fn = dir / "P1ZAKB1.ord";
    // The original text uses " = ", a "; comment" line and a ':' delimiter. The expected result
    // shows the whole file rewritten with '=' and without the comment.
    write_file(fn, "[Order]\nID = 5\n; comment\n[selvo_bridge]\n0: Aggregate1\n");
    comm::recipe_to_ini_f(Record{{"Name", "Ťažký"}}, fn);
    // The new section is appended at the end. Name is stored as single-byte text, not as the UTF-8
    // of the source.
    EXPECT_EQ(read_file(fn), platform_lines("[Order]\nID=5\n\n[selvo_bridge]\n0=Aggregate1\n\n"
                                            "[Recipe]\nName=\x8D"
                                            "a\x9Ek\xFD\n\n"));

    // Keys the record does not have keep their old values.
    comm::order_to_ini_f(Record{{"Volume", 2.5}}, fn);
    // Flag is written as 1, and it is appended after Volume in the existing Order section.
    utils::dict_to_ini_f(Record{{"Flag", true}}, fn, "Order");
    utils::nested_dict_to_ini_f(Record{{"x", 1}}, fn, "Extra");
    comm::interruption_to_ini_f(Record{{"ID", 3}}, fn);
    KyrConfigParser back(fn);
    // The sections keep their file order, and new ones are appended in the order they were
    // written.
    EXPECT_EQ(back.sections(), (std::vector<std::string>{"Order", "selvo_bridge", "Recipe", "Extra",
                                                         "Interruption"}));
    EXPECT_EQ(back.items("Order"), (std::vector<std::pair<std::string, std::string>>{
                                       {"ID", "5"}, {"Volume", "2.5"}, {"Flag", "1"}}));

    // A file that does not exist is created.
    comm::generic_to_ini_f(Record{{"a", 1}}, dir / "new.ini", "S");
    EXPECT_EQ(read_file(dir / "new.ini"), platform_lines("[S]\na=1\n\n"));
}

// Each case must throw some Error and leave the file byte for byte as it was.
TEST(WriterFiles, FailuresLeaveTheFileUnchanged) {
    TempDir dir;
    auto fn = dir / "list.ini";
    const std::string original = "[Order]\nID=5\n";
    write_file(fn, original);
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"character outside cp1250",
         [&] {
             // Fails because a character has no cp1250 form.
             comm::order_to_ini_f(Record{{"Site", "Øresund"}}, fn);
         }},
        {"entry without slot key",
         [&] {
             comm::recipe_to_ini_f(Record{{"materials", List{Record{{"W", 1}}}}}, fn);
         }},
        {"utility entry without slot key",
         [&] {
             utils::nested_dict_to_ini_f(Record{{"m", List{Record{{"W", 1}}}}}, fn, "R");
         }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.write(), Error) << c.what;
        EXPECT_EQ(read_file(fn), original) << c.what;
    }
    // The duplicate ID key makes the file unreadable. The writer must fail with ParseError instead
    // of overwriting it.
    const std::string unreadable = "[Order]\nID=5\nID=6\n";
    write_file(fn, unreadable);
    EXPECT_THROW(comm::batch_evidence2_to_ini_f(Record{{"x", 1}}, fn), ParseError);
    EXPECT_EQ(read_file(fn), unreadable);
}
