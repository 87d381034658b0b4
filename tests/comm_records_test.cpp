// Tests of the exchange record readers: slot keys, typing, key repairs and Prague timestamps.
#include <gtest/gtest.h>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/comm.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace kyrlib::comm;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Gives each test a parser filled from an INI text held in memory, so that no file is needed
// except where reading from disk is itself under test.
KyrConfigParser parse(std::string_view text) {
    KyrConfigParser ini;
    ini.read_string(text);
    return ini;
}

// Checks that the value and its kind match (1 == 1.0 would hide an integer read as a real).
void expect_same(const Value& got, const Value& want, const std::string& what) {
    EXPECT_EQ(got.kind(), want.kind()) << what << ": " << repr(got) << " vs " << repr(want);
    EXPECT_EQ(got, want) << what << ": " << repr(got) << " vs " << repr(want);
}

// Key lists must match exactly, so the order of keys is part of every expectation; each value is
// then checked with its kind, and a list (the materials) is taken apart so that each material's
// fields get the kind check too.
void expect_same(const Record& got, const Record& want) {
    ASSERT_EQ(got.keys(), want.keys()) << repr(Value(got));
    for (const auto& [k, v] : want) {
        // Every element of such a list is read with as_record, so an expected list may hold only
        // records.
        if (v.is_list()) {
            const List& gl = got.at(k).as_list();
            ASSERT_EQ(gl.size(), v.as_list().size()) << k;
            for (size_t i = 0; i < gl.size(); ++i)
                expect_same(gl[i].as_record(), v.as_list()[i].as_record());
        } else {
            expect_same(got.at(k), v, k);
        }
    }
}

// Turns a thrown kyrlib Error into "kind: message", so a test can search one text for both the
// exception's kind and its message; an exception of any other type is not caught here and fails
// the test. When f returns normally, "<no exception>" comes back, and any find a test makes in it
// then fails.
template <class F>
std::string error_text(F f) {
    try {
        f();
    } catch (const Error& e) {
        return std::string(exception_kind(e)) + ": " + e.what();
    }
    return "<no exception>";
}

}  // namespace

// "1,5" and "512,4" read with a decimal comma; Cement0_Weight=300 becomes 300.0 because the
// material prototype makes Weight a real. Materials come out in slot-key order, not file order,
// each without its prefix and with _k_orig and _type added, after the remaining top-level keys. t
// is 05.06.2024 07:05:30 in Prague summer time (UTC+2), so 05:05:30 UTC: 1717200000 for 1 June,
// plus four days, plus 18330 seconds.
TEST(Readers, BatchEvidenceWorkedExample) {
    auto ini = parse(
        "[Batch_Evidence1]\nID=12\nDate=05.06.2024\nTime=7:05:30\nWater_Correction=1,5\n"
        "Cement0_Weight=300\nAggregate1_ID=3\nAggregate1_Weight=512,4\n");
    auto r = batch_evidence1_from_ini(ini);
    ASSERT_TRUE(r);
    Record want{
        {"ID", 12},
        {"Date", "05.06.2024"},
        {"Time", "7:05:30"},
        {"Water_Correction", 1.5},
        {"materials",
         List{Record{
                  {"ID", 3}, {"Weight", 512.4}, {"_k_orig", "Aggregate1"}, {"_type", "Aggregate"}},
              Record{{"Weight", 300.0}, {"_k_orig", "Cement0"}, {"_type", "Cement"}}}},
        {"t", 1717563930.0},
    };
    expect_same(*r, want);
}

// Worked example: 15.01.2024 is 1705276800 at midnight UTC; 7:05 in winter time is 06:05 UTC, plus
// 21900 seconds, giving 1705298700. On 25.03.2040, 2:30 falls in the skipped hour and takes the
// winter offset (01:30 UTC), so it lands half an hour after 3:00, which is already summer time
// (01:00 UTC); 1:59 lands 60 seconds before 3:00.
TEST(Readers, TimestampsAreWallClockTimeInPrague) {
    struct Case {
        const char* date;
        const char* time;
        double t;
    };
    const Case cases[] = {
        {"15.01.2024", "7:05", 1705298700.0},      // winter time, UTC+1
        {"15.01.2024", "07:05", 1705298700.0},     // two-digit hour, still without seconds
        {"15.01.2024", "07:05:00", 1705298700.0},  // with seconds
        {"05.06.2024", "7:05:30", 1717563930.0},   // summer time, UTC+2
        {"31.12.2024", "23:59:59", 1735685999.0},
        // The repeated autumn hour: the earlier instant, still summer time (00:30 UTC).
        {"27.10.2024", "2:30", 1729989000.0},
        // The skipped spring hour: the offset before the change (01:30 UTC).
        {"31.03.2024", "2:30", 1711848600.0},
        // Beyond 2037 the zone file lists no changes; summer time still comes every year.
        {"15.07.2038", "12:00", 2162800800.0},
        {"15.01.2040", "8:30", 2210225400.0},
        {"25.03.2040", "1:59", 2216249940.0},
        {"25.03.2040", "2:30", 2216251800.0},
        {"25.03.2040", "3:00", 2216250000.0},
        {"28.10.2040", "2:30", 2234997000.0},
        {"28.10.2040", "3:00", 2235002400.0},
        {"15.07.2060", "12:00", 2857111200.0},
    };
    for (const auto& c : cases) {
        // The timestamp is appended, so it must be the last key whatever keys the record had.
        Record r = add_timestamp_if_not_present(Record{{"Date", c.date}, {"Time", c.time}});
        expect_same(r.at("t"), Value(c.t), std::string(c.date) + " " + c.time);
        EXPECT_EQ(r.keys().back(), "t");
    }
}

TEST(Readers, TimestampEdgeCases) {
    // A present `t` wins, whatever it holds; Date and Time are not even looked at.
    auto ini = parse(
        "[Order]\nt=1700000000\nDate=bad\nTime=bad\n"
        "[Batch_Evidence2]\nt=\nDate=bad\n"
        "[Batch_Request]\nTime=7:05\n");
    // t=1700000000 comes back as a real, and Date=bad and Time=bad raise nothing, which shows that
    // they are never parsed.
    expect_same(order_from_ini(ini)->at("t"), Value(1700000000.0), "t kept");
    // An empty t is an absent value and still counts as present, so no timestamp is computed from
    // Date.
    expect_same(batch_evidence2_from_ini(ini)->at("t"), Value(), "t= kept absent");
    expect_same(batch_request_from_ini(ini)->at("t"), Value(), "no Date gives absent t");
    expect_same(add_timestamp_if_not_present(Record{{"Date", Value()}, {"Time", "7:05"}}).at("t"),
                Value(), "absent Date gives absent t");

    struct Bad {
        const char* date;
        const char* time;
        const char* pattern;
    };
    // Each case must fail, not be trimmed, padded or rolled over to another day; the message must
    // quote the date and time together and name the pattern that was expected of them.
    const Bad bad[] = {
        {"5.06.2024", "7:05", "'DD.MM.YYYY H:mm'"},     // one-digit day
        {"05.06.2024", "7:5", "'DD.MM.YYYY H:mm:ss'"},  // three characters: seconds expected
        {"05.06.2024", "7:05:3", "'DD.MM.YYYY H:mm:ss'"},
        {"31.02.2024", "7:05", "'DD.MM.YYYY H:mm'"},  // no such day
        {"05.06.2024", "24:00", "'DD.MM.YYYY H:mm'"},
        {"05.06.24", "7:05", "'DD.MM.YYYY H:mm'"},
        {"05.06.2024", "7:05:30 ", "'DD.MM.YYYY H:mm:ss'"},
    };
    for (const auto& b : bad) {
        std::string msg = error_text([&] {
            add_timestamp_if_not_present(Record{{"Date", b.date}, {"Time", b.time}});
        });
        // exception_kind gives the fully qualified name, hence the namespace in the search.
        EXPECT_NE(msg.find("kyrlib::ParseError"), std::string::npos) << msg;
        EXPECT_NE(msg.find(std::string("'") + b.date + " " + b.time + "'"), std::string::npos)
            << msg;
        EXPECT_NE(msg.find(b.pattern), std::string::npos) << msg;
    }
}

// Volume=8 reads as the real 8.0 and ID=7 as an integer, both because of the prototype. An empty
// value becomes absent, " 12,5 " is trimmed and reads as 12.5, and a key that no prototype names
// is kept as text.
TEST(Readers, ValuesAreTypedByTheirPrototype) {
    auto ini = parse(
        "[Order]\nID=7\nVolume=8\nComment=\nPrice= 12,5 \nExtra=3\nDate=01.02.2024\nTime=10:00\n"
        "[Recipe]\nName=C30\nWarm_Water=1\nAggregate2_Weight=\nAggregate2_Name=Štrk\n"
        "Aggregate2_Foo=x\nWater0_Weight=150\nWater0_Bin=4\n");
    Record order = *order_from_ini(ini);
    expect_same(order.at("ID"), Value(7), "ID");
    expect_same(order.at("Volume"), Value(8.0), "Volume");
    expect_same(order.at("Comment"), Value(), "Comment");
    expect_same(order.at("Price"), Value(12.5), "Price");
    expect_same(order.at("Extra"), Value("3"), "keys outside the prototype stay text");

    // A recipe gets no t, and its material keys leave the top level for the materials list.
    Record recipe = *recipe_from_ini(ini);
    EXPECT_EQ(recipe.keys(), (std::vector<std::string>{"Name", "Warm_Water", "materials"}));
    // Within a material, fields keep file order (Weight, Name, then Foo, which no prototype names
    // and so stays text), and _k_orig and _type come last; an empty Weight is absent.
    expect_same(recipe.at("Warm_Water"), Value(1), "Warm_Water");
    // Slot-key order, not file order: Aggregate before Water.
    expect_same(recipe.at("materials").as_list().at(0).as_record(),
                Record{{"Weight", Value()},
                       {"Name", "Štrk"},
                       {"Foo", "x"},
                       {"_k_orig", "Aggregate2"},
                       {"_type", "Aggregate"}});
    expect_same(recipe.at("materials").as_list().at(1).as_record(),
                Record{{"Weight", 150.0}, {"Bin", 4}, {"_k_orig", "Water0"}, {"_type", "Water"}});
}

TEST(Readers, ValuesThatDoNotReadAsTheirTypeFailNamingTextAndKey) {
    struct Case {
        std::string_view text;
        std::string in_message;
    };
    // An integer field rejects "8.0" and a decimal comma alike, and a real field rejects letters
    // and a second decimal point.
    const Case cases[] = {
        {"[Batch_Evidence2]\nTotal=8.0\n", "'8.0' of key 'Total'"},
        {"[Batch_Evidence2]\nID=1,5\n", "'1,5' of key 'ID'"},
        {"[Batch_Evidence2]\nVolume=abc\n", "'abc' of key 'Volume'"},
        {"[Batch_Evidence2]\nVolume=1.5.2\n", "'1.5.2' of key 'Volume'"},
    };
    for (const auto& c : cases) {
        auto ini = parse(c.text);
        std::string msg = error_text([&] { batch_evidence2_from_ini(ini); });
        EXPECT_NE(msg.find("kyrlib::ValueError"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.in_message), std::string::npos) << msg;
    }
    // A material field is typed by the material prototype.
    auto ini = parse("[Batch_Evidence1]\nCement0_Bin=2.5\n");
    EXPECT_NE(error_text([&] { batch_evidence1_from_ini(ini); }).find("'2.5' of key 'Bin'"),
              std::string::npos);
}

// A key belongs to a slot only when the text before its first '_' is itself in the list.
// Aggregate01, Aggregate100 and Cement00 are not in the list, the lower-case key does not match,
// and Aggregate_Weight has no digits, so all of these stay plain. Aggregate10 and Aggregate1 do
// not capture each other.
TEST(Readers, SlotKeysAreReadFromTheKeyItself) {
    Record d{{"Aggregate10_Weight", "1"},  {"Aggregate1_Weight", "2"}, {"Aggregate01_Weight", "3"},
             {"Aggregate100_Weight", "4"}, {"Water_Correction", "5"},  {"Cement0_ID", "6"},
             {"Water99_Bin", "7"},         {"Aggregate_Weight", "8"},  {"Cement00_ID", "9"},
             {"aggregate1_Weight", "10"},  {"Aggregate10_Bin", "11"}};
    Record out = deprefix_dict(d, generate_material_prefixes());
    // A slot's record takes the place of its first field, and later fields join it there:
    // Aggregate10_Bin, last in the input, ends up inside Aggregate10.
    EXPECT_EQ(out.keys(), (std::vector<std::string>{
                              "Aggregate10", "Aggregate1", "Aggregate01_Weight",
                              "Aggregate100_Weight", "Water_Correction", "Cement0", "Water99",
                              "Aggregate_Weight", "Cement00_ID", "aggregate1_Weight"}));
    EXPECT_EQ(out.at("Aggregate10").as_record(), (Record{{"Weight", "1"}, {"Bin", "11"}}));
    EXPECT_EQ(out.at("Water99").as_record(), (Record{{"Bin", "7"}}));

    // Another list of slot keys is honoured as given.
    Record custom = deprefix_dict(d, {"Aggregate1", "Water99"});
    EXPECT_TRUE(custom.at("Aggregate1").is_record());
    EXPECT_TRUE(custom.at("Aggregate10_Weight").is_text());
    // collect_by_keys goes by the order of the list it is given, so Water99 comes first although
    // Aggregate1 comes first in the record.
    List mats = collect_by_keys(custom, {"Water99", "Aggregate1"});
    ASSERT_EQ(mats.size(), 2u);
    EXPECT_EQ(mats[0].as_record().at("_k_orig"), Value("Water99"));

    // A plain slot key stays a plain key, unless fields of that slot make it ambiguous.
    EXPECT_EQ(
        deprefix_dict(Record{{"Aggregate1", "x"}}, generate_material_prefixes()).at("Aggregate1"),
        Value("x"));
    // Both orders throw, so the clash does not depend on which key the split meets first.
    for (const Record& clash : {Record{{"Aggregate1", "x"}, {"Aggregate1_Weight", "1"}},
                                Record{{"Aggregate1_Weight", "1"}, {"Aggregate1", "x"}}})
        EXPECT_THROW(deprefix_dict(clash, generate_material_prefixes()), ValueError);

    // These indices fix the order of kinds and numbering from 0 within a kind; since materials are
    // collected in this list's order, changing the list changes the material order of every
    // reader.
    const auto& slots = generate_material_prefixes();
    ASSERT_EQ(slots.size(), 500u);
    EXPECT_EQ(slots[0], "Aggregate0");
    EXPECT_EQ(slots[199], "Addition99");
    EXPECT_EQ(slots[499], "Water99");
    EXPECT_EQ(generate_material_prefixes_with_types()[300],
              (std::pair<std::string, std::string>{"Cement0", "Cement"}));
}

// The misspelled key is renamed, typed as a real (2 becomes 2.0) and moved after the other keys of
// the section, before materials and t.
TEST(Readers, BatchRequestRepairsTheMisspelledKey) {
    auto ini = parse(
        "[Batch_Request]\nWater_Corection=2\nID=1\nDate=15.01.2024\nTime=7:05\n"
        "[Both]\nWater_Corection=2\nWater_Correction=3\n");
    Record one = *batch_request_from_ini(ini);
    EXPECT_EQ(one.keys(), (std::vector<std::string>{"ID", "Date", "Time", "Water_Correction",
                                                    "materials", "t"}));
    expect_same(one.at("Water_Correction"), Value(2.0), "repaired");

    // When both spellings are present, the repair leaves the misspelled key as plain text and only
    // the correct key is typed.
    Record both = *batch_request_from_ini(ini, "Both");
    expect_same(both.at("Water_Corection"), Value("2"), "old key stays text");
    expect_same(both.at("Water_Correction"), Value(3.0), "new key typed");
}

// A missing section or a missing file gives an empty result, not an error.
TEST(Readers, MissingSectionsAndFilesGiveNothing) {
    TempDir dir;
    auto ini = parse("[Other]\nx=1\n");
    EXPECT_FALSE(recipe_from_ini(ini));
    EXPECT_FALSE(order_from_ini(ini));
    EXPECT_FALSE(interruption_from_ini(ini));
    EXPECT_FALSE(batch_evidence1_from_ini_f(dir / "missing.be2"));
    EXPECT_TRUE(read_complete_ini(dir / "missing.be2").empty());
}

// The file is written in the Windows-1250 code page with CRLF line ends, and its text must come
// back as the Unicode string below. The result holds only the known sections, in its own fixed
// order, whatever their order in the file, and leaves out Interruption.
TEST(Readers, ReadCompleteIniFromACp1250File) {
    TempDir dir;
    auto fn = dir / "P1ZAKB1.be2";
    // Sections in another order than the result's, with an interruption that is not part of it.
    write_file(fn,
               "[Batch_Evidence2]\r\nID=1\r\nTotal=3\r\nt=1\r\n\r\n"
               "[Interruption]\r\nID=1\r\nbatch_count=2\r\n\r\n"
               "[Order]\r\nID=5\r\nConstructionSite=\x8Eilina, \xE8"
               "erpadlo \x9D"
               "a\x9Ek\xE9\r\n"
               "Date=15.01.2024\r\nTime=7:05\r\n\r\n"
               "[Recipe]\r\nID=9\r\nCement0_Weight=300\r\n");
    Record all = read_complete_ini(fn);
    EXPECT_EQ(all.keys(), (std::vector<std::string>{"Order", "Recipe", "Batch_Evidence2"}));
    const Record& order = all.at("Order").as_record();
    EXPECT_EQ(order.at("ConstructionSite"), Value("Žilina, čerpadlo ťažké"));
    expect_same(order.at("t"), Value(1705298700.0), "t");
    expect_same(all.at("Batch_Evidence2").as_record().at("Total"), Value(3), "Total");
    EXPECT_EQ(all.at("Recipe").as_record().at("materials").as_list().size(), 1u);

    Record interruption = *interruption_from_ini_f(fn);
    EXPECT_EQ(interruption, (Record{{"ID", 1}, {"batch_count", 2}}));
    EXPECT_FALSE(interruption.contains("t"));

    // A file the dialect cannot read fails the whole read.
    write_file(fn, "[Order]\r\nID=1\r\nID=2\r\n");
    EXPECT_THROW(read_complete_ini(fn), ParseError);
}

// Each step returns a new record: d must still equal its copy afterwards. The split record's slots
// carry no _k_orig yet, because collecting adds it.
TEST(Readers, StepsLeaveTheirInputUnchanged) {
    Record d{{"Water_Corection", "1"}, {"Aggregate1_Weight", "2"}};
    const Record copy = d;
    Record fixed = fix_dict_keys(d, batch_request_fixes);
    Record split = deprefix_dict(d, generate_material_prefixes());
    Record collected = collect_and_retype_materials(split, batch_request_prototype_mat,
                                                    generate_material_prefixes());
    EXPECT_EQ(d, copy);
    EXPECT_TRUE(split.at("Aggregate1").is_record());
    EXPECT_FALSE(split.at("Aggregate1").as_record().contains("_k_orig"));
    EXPECT_EQ(fixed.keys(), (std::vector<std::string>{"Aggregate1_Weight", "Water_Correction"}));
    EXPECT_EQ(collected.keys(), (std::vector<std::string>{"Water_Corection", "materials"}));
    // add_material_types needs the _k_orig that collecting adds; a material without it raises
    // KeyError.
    EXPECT_THROW(add_material_types(List{Record{{"Weight", 1}}}), KeyError);
}

// Values from [DEFAULT] follow the section's own keys, so ProductionMode appears after Time, and
// Water0_Weight from there still forms a material.
TEST(Readers, AgreeWithTheirStepsAppliedOneByOne) {
    // Defaults behind the section, a repaired key, a plain slot key, empty values, slots out of
    // order and a key outside every prototype.
    auto ini = parse(
        "[DEFAULT]\nProductionMode=auto\nWater0_Weight=1\n"
        "[S]\nWater_Corection=2,5\nCement1_Weight=300\nAggregate1=plain\nID=4\nAggregate10_Bin=\n"
        "Aggregate10_Weight=1,5\nNote=\nCement1_Silo_Major=2\nDate=27.10.2024\nTime=2:30\n"
        "Aggregate2_Foo=x\n");
    const auto& slots = generate_material_prefixes();
    Record base = section_record(ini, "S");
    // Applies the steps in the order under test (split, repair, retype, collect, timestamp); each
    // reader must match this composition for its own prototypes.
    auto steps = [&](const Prototype& proto, const Prototype* mat, bool fixes, bool timestamp) {
        Record r = base;
        if (mat) r = deprefix_dict(r, slots);
        if (fixes) r = fix_dict_keys(r, batch_request_fixes);
        r = retype_dict(r, proto);
        if (mat) r = collect_and_retype_materials(r, *mat, slots);
        if (timestamp) r = add_timestamp_if_not_present(r);
        return r;
    };
    expect_same(*batch_request_from_ini(ini, "S"),
                steps(batch_request_prototype, &batch_request_prototype_mat, true, true));
    expect_same(*batch_evidence1_from_ini(ini, "S"),
                steps(batch_evidence1_prototype, &batch_evidence1_prototype_mat, false, true));
    expect_same(*recipe_from_ini(ini, "S"),
                steps(recipe_prototype, &recipe_prototype_mat, false, false));
    expect_same(*order_from_ini(ini, "S"), steps(order_prototype, nullptr, false, true));
    expect_same(*interruption_from_ini(ini, "S"),
                steps(interruption_prototype, nullptr, false, false));
    // And the expected shape, so that the two cannot agree on a wrong answer unnoticed.
    Record r = *batch_request_from_ini(ini, "S");
    EXPECT_EQ(r.keys(),
              (std::vector<std::string>{"Aggregate1", "ID", "Note", "Date", "Time",
                                        "ProductionMode", "Water_Correction", "materials", "t"}));
    std::vector<std::string> order;
    for (const auto& m : r.at("materials").as_list())
        order.push_back(m.as_record().at("_k_orig").as_text());
    // Aggregate2 comes before Aggregate10, so materials follow the slot list's numeric order, not
    // the order of the keys as text.
    EXPECT_EQ(order, (std::vector<std::string>{"Aggregate2", "Aggregate10", "Cement1", "Water0"}));
    // 27.10.2024 2:30 is the repeated autumn hour, so it takes the earlier instant, as in the
    // timestamp test above.
    expect_same(r.at("t"), Value(1729989000.0), "t");
}

// Any list of slot keys splits and collects by the same rule as the standard one: a key belongs
// to the first slot key of the list that it begins with, followed by '_'.
struct CustomSlotCase {
    const char* what;
    std::vector<std::string> slots;
    Record in;
    Record split;                     // what deprefix_dict gives
    std::vector<std::string> groups;  // the `_k_orig` of what collect_by_keys gives, in order
};

TEST(Readers, AnyListOfSlotKeysSplitsAndCollects) {
    // Each case states its rule in its `what` text. In the "Mat" before "Mat_A" case, Mat_A_Weight
    // is split under Mat as the field A_Weight. Where a plain Mat_A stays text, nothing is
    // collected, because only slots that became records form groups.
    const CustomSlotCase cases[] = {
        {"slot keys with '_' and with letters after their digits",
         {"Mat_A", "P1Q"},
         {{"P1Q_Name", "x"}, {"Mat_A_Weight", "1"}, {"Mat_B_Weight", "2"}, {"P1Q_Weight", "3"}},
         {{"P1Q", Record{{"Name", "x"}, {"Weight", "3"}}},
          {"Mat_A", Record{{"Weight", "1"}}},
          {"Mat_B_Weight", "2"}},
         {"Mat_A", "P1Q"}},
        {"several fit: the first in the list wins",
         {"Mat", "Mat_A"},
         {{"Mat_A_Weight", "1"}},
         {{"Mat", Record{{"A_Weight", "1"}}}},
         {"Mat"}},
        {"several fit, the other way round",
         {"Mat_A", "Mat"},
         {{"Mat_A_Weight", "1"}, {"Mat_Name", "m"}},
         {{"Mat_A", Record{{"Weight", "1"}}}, {"Mat", Record{{"Name", "m"}}}},
         {"Mat_A", "Mat"}},
        {"no digits, or digits first",
         {"Sand", "1A"},
         {{"1A_Weight", "1"}, {"Sand_Weight", "2"}, {"1AB_Weight", "3"}},
         {{"1A", Record{{"Weight", "1"}}}, {"Sand", Record{{"Weight", "2"}}}, {"1AB_Weight", "3"}},
         {"Sand", "1A"}},
        {"a slot key that is not a field's prefix stays as it is",
         {"Mat_A"},
         {{"Mat_A", "plain"}, {"Mat_AB_Weight", "1"}},
         {{"Mat_A", "plain"}, {"Mat_AB_Weight", "1"}},
         {}},
        {"standard-looking keys outside the list stay plain",
         {"Aggregate1"},
         {{"Aggregate10_Weight", "1"}, {"Aggregate1_Weight", "2"}, {"Cement0_Weight", "3"}},
         {{"Aggregate10_Weight", "1"},
          {"Aggregate1", Record{{"Weight", "2"}}},
          {"Cement0_Weight", "3"}},
         {"Aggregate1"}},
    };
    for (const auto& c : cases) {
        const Record split = deprefix_dict(c.in, c.slots);
        // The text form shows keys in order and nested groups alike.
        EXPECT_EQ(repr(Value(split)), repr(Value(c.split))) << c.what;
        std::vector<std::string> groups;
        for (const auto& m : collect_by_keys(split, c.slots))
            groups.push_back(m.as_record().at("_k_orig").as_text());
        EXPECT_EQ(groups, c.groups) << c.what;
    }
    // A plain slot key beside fields of that slot is ambiguous, as with the standard keys.
    EXPECT_THROW(deprefix_dict(Record{{"Mat_A", "x"}, {"Mat_A_Weight", "1"}}, {"Mat_A"}),
                 ValueError);
}
