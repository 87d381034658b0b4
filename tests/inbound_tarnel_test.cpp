// The tarnel station's material and recipe lists: the lenient reader, the records it makes and
// the canonical rewrite.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/read_fault.hpp"
#include "selvo_bridge/road/tarnel.hpp"

using namespace selvo_bridge;
using kyrlib::Record;
using testsupport::FailingCalls;
using testsupport::FileCall;
using testsupport::FileFault;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

TEST(TarnelLists, ReadsAndRewritesTheStationsMaterialList) {
    TempDir tmp;
    const auto fn = tmp / "material_list.ini";
    write_file(fn,
               "=\n"
               "[M7]\n"
               "Note = 1003\n"
               "Type = Cement\n"
               "Indication = CEM II 42.5\n"
               "; cement from silo 1\n");
    LogCapture log;
    const auto materials = get_tarnel_materials(fn);
    EXPECT_TRUE(log.has("WARNING", "found excess '=' in " + fn.string()));
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0], (Record{{"Note", "1003"},
                                    {"Type", "Cement"},
                                    {"Indication", "CEM II 42.5"},
                                    {"_k_orig", "M7"}}));

    put_tarnel_materials(fn, materials);
    const std::string once = read_text(fn);
    EXPECT_EQ(once, "[M7]\nNote=1003\nType=Cement\nIndication=CEM II 42.5\n_k_orig=M7\n\n");
    EXPECT_FALSE(fs::exists(fn.string() + "_"));
    put_tarnel_materials(fn, get_tarnel_materials(fn));
    EXPECT_EQ(read_text(fn), once) << "a second rewrite changes nothing";
}

TEST(TarnelLists, OnlyAnExcessFirstLineIsForgiven) {
    struct Case {
        const char* what;
        std::string text;
        bool reads;
        bool warns;
        size_t records;
    };
    const Case cases[] = {
        {"bare '=' first", "=\n[A]\nk=1\n", true, true, 1},
        {"'=' and more first", "==junk = x\r\n[A]\r\nk=1\r\n", true, true, 1},
        {"'=' first, CR line ends", "=\r[A]\rk=1\r", true, true, 1},
        {"only the excess line", "=", true, true, 0},
        {"empty file", "", true, false, 0},
        {"blank line, then '='", "\n=\n[A]\nk=1\n", false, false, 0},
        {"comment, then '='", "; station\n=\n[A]\nk=1\n", false, false, 0},
        {"'=' inside a section", "[A]\nk=1\n=x\n", false, false, 0},
        {"indented '=' first", " =\n[A]\nk=1\n", false, false, 0},
        {"byte-order mark", "\xEF\xBB\xBF[A]\nk=1\n", false, false, 0},
        {"byte-order mark before '='", "\xEF\xBB\xBF=\n[A]\nk=1\n", false, false, 0},
        {"not UTF-8", "[A]\nk=\xC8\n", false, false, 0},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto fn = tmp / "list.ini";
        write_file(fn, c.text);
        LogCapture log;
        if (c.reads) {
            EXPECT_EQ(get_tarnel_recipes(fn).size(), c.records) << c.what;
        } else {
            EXPECT_THROW(get_tarnel_recipes(fn), kyrlib::Error) << c.what;
        }
        EXPECT_EQ(log.has("WARNING", "found excess '=' in " + fn.string()), c.warns) << c.what;
    }
}

TEST(TarnelLists, AMissingListIsAnErrorNotAnEmptyList) {
    TempDir tmp;
    try {
        get_tarnel_materials(tmp / "material_list.ini");
        FAIL() << "a missing list was read";
    } catch (const kyrlib::Error&) {
        const std::string inner = kyrlib::innermost_message(std::current_exception());
        EXPECT_NE(inner.find("material_list.ini"), std::string::npos) << inner;
    }
}

TEST(TarnelLists, RecordsKeepKeysAsTheFileHasThem) {
    TempDir tmp;
    const auto fn = tmp / "recipe_list.ini";
    write_file(fn,
               "[DEFAULT]\n"
               "Plant = P1\n"
               "[A]\n"
               "note = 12\n"
               "_k_orig = stale\n"
               "Recipe = C20\n"
               "[B]\n"
               "Plant = P2\n"
               "Recipe = Ž 30 – ľahký\n");
    const auto recipes = get_tarnel_recipes(fn);
    ASSERT_EQ(recipes.size(), 2u);
    // The file's own _k_orig keeps its place and takes the section's name; defaults come last.
    EXPECT_EQ(recipes[0],
              (Record{{"note", "12"}, {"_k_orig", "A"}, {"Recipe", "C20"}, {"Plant", "P1"}}));
    EXPECT_EQ(recipes[1], (Record{{"Plant", "P2"}, {"Recipe", "Ž 30 – ľahký"}, {"_k_orig", "B"}}));
    EXPECT_FALSE(recipes[0].contains("Note")) << "keys keep their case";

    // Rewritten as Item0, Item1 in file order, the defaults written into every section.
    put_tarnel_recipes(fn, recipes);
    EXPECT_EQ(read_text(fn),
              "[Item0]\nnote=12\n_k_orig=A\nRecipe=C20\nPlant=P1\n\n"
              "[Item1]\nPlant=P2\nRecipe=Ž 30 – ľahký\n_k_orig=B\n\n");
}

TEST(TarnelLists, AFailedWriteLeavesTheListAsItWas) {
    TempDir tmp;
    const auto fn = tmp / "material_list.ini";
    write_file(fn, "[M1]\nNote=1\n");
    fs::create_directory(fn.string() + "_");  // the temporary name cannot be written
    EXPECT_THROW(put_tarnel_materials(fn, {Record{{"Note", "2"}, {"_k_orig", "M1"}}}),
                 kyrlib::Error);
    EXPECT_EQ(read_file(fn), "[M1]\nNote=1\n");
}

// Each order reads the material list anew; a list whose bytes did not change is not parsed
// again. Whatever the reader keeps from one read to the next must never show: every step gives
// what a fresh parse of the file gives, warns as a fresh parse warns, and fails as it fails.
// Rewrites keep the size and the modification time, so nothing but the bytes tells them apart.
TEST(TarnelLists, EachReadOfTheMaterialListSeesTheFileAsItIsNow) {
    TempDir tmp;
    const auto list = tmp / "material_list.ini";
    const auto other = tmp / "other_list.ini";
    struct Step {
        const char* what;
        fs::path fn;
        std::optional<std::string> text;  // nothing: the file is removed
        bool reads;
        const char* note;  // the first record's Note
        bool warns;
    };
    const Step steps[] = {
        {"first read", list, "=\n[A]\nNote=1\n", true, "1", true},
        {"the same bytes", list, "=\n[A]\nNote=1\n", true, "1", true},
        {"one byte changed", list, "=\n[A]\nNote=2\n", true, "2", true},
        {"excess line gone", list, "[A]\nNote=22\n", true, "22", false},
        {"the same bytes again", list, "[A]\nNote=22\n", true, "22", false},
        {"not UTF-8", list, "[A]\nNote=\xC8\n", false, "", false},
        {"after a failure", list, "[A]\nNote=22\n", true, "22", false},
        {"another file, same bytes", other, "[A]\nNote=22\n", true, "22", false},
        {"back to the first file", list, "=\n[A]\nNote=3\n", true, "3", true},
        {"the file removed", list, std::nullopt, false, "", false},
    };
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const Step& s : steps) {
        if (s.text) {
            write_file(s.fn, *s.text);
            fs::last_write_time(s.fn, stamp);
        } else {
            fs::remove(s.fn);
        }
        LogCapture log;
        if (!s.reads) {
            EXPECT_THROW(read_tarnel_materials(s.fn), kyrlib::Error) << s.what;
            EXPECT_EQ(log.count("found excess '='"), 0u) << s.what;
            continue;
        }
        const auto list = read_tarnel_materials(s.fn);
        ASSERT_TRUE(list) << s.what;
        const std::vector<Record>& materials = list->records();
        ASSERT_EQ(materials.size(), 1u) << s.what;
        EXPECT_EQ(materials.front().at("Note").as_text(), s.note) << s.what;
        EXPECT_EQ(materials, get_tarnel_materials(s.fn)) << s.what;
        const std::string warning = "found excess '=' in " + s.fn.string();
        EXPECT_EQ(log.count(warning), s.warns ? 2u : 0u) << s.what << ": once for each read";
    }
}

// The material list's lookup by Note gives what walking the list gives: the first match, nothing,
// or the KeyError of a record without a Note met on the way.
TEST(TarnelLists, LookupByNoteFindsWhatWalkingTheListFinds) {
    const Record a1{{"Note", "1"}, {"_k_orig", "A"}};
    const Record a1_again{{"Note", "1"}, {"_k_orig", "A2"}};
    const Record b2{{"Note", "2"}, {"_k_orig", "B"}};
    const Record bare{{"Type", "Cement"}, {"_k_orig", "C"}};
    const Record numeric{{"Note", 3}, {"_k_orig", "D"}};
    const std::vector<std::vector<Record>> lists = {
        {}, {a1, b2}, {a1, a1_again, b2}, {bare, a1}, {a1, bare, b2}, {a1, b2, bare}, {numeric, a1},
    };
    const kyrlib::Value notes[] = {"1", "2", "3", "", kyrlib::Value(), 3, 1};
    for (size_t l = 0; l < std::size(lists); ++l) {
        const MaterialList list(lists[l]);
        for (const kyrlib::Value& note : notes) {
            const std::string what = "list " + std::to_string(l) + ", Note " + kyrlib::repr(note);
            std::optional<std::ptrdiff_t> walked, looked_up;  // nothing: KeyError
            try {
                const Record* r = kyrlib::utils::find_by(lists[l], "Note", note);
                walked = r ? r - lists[l].data() : -1;
            } catch (const kyrlib::KeyError&) {
            }
            try {
                const Record* r = list.find_by_note(note);
                looked_up = r ? r - list.records().data() : -1;
            } catch (const kyrlib::KeyError&) {
            }
            EXPECT_EQ(looked_up, walked) << what;
        }
    }
}

namespace {

// The three readers of a list, each as the record list it gives.
const std::pair<const char*, std::function<std::vector<Record>(const fs::path&)>> kReaders[] = {
    {"get_tarnel_materials", [](const fs::path& fn) { return get_tarnel_materials(fn); }},
    {"read_tarnel_materials",
     [](const fs::path& fn) { return read_tarnel_materials(fn)->records(); }},
    {"get_tarnel_recipes", [](const fs::path& fn) { return get_tarnel_recipes(fn); }},
};

// Whether reading `fn` with `read` fails with a fault that passes; nothing when it reads.
std::optional<bool> fails_passing(const std::function<std::vector<Record>(const fs::path&)>& read,
                                  const fs::path& fn) {
    try {
        read(fn);
        return std::nullopt;
    } catch (const kyrlib::Error&) {
        return is_passing_fault(std::current_exception());
    }
}

}  // namespace

// A list that cannot be read for the moment (the station moving it away to replace it, a device
// or a share failing, a scanner holding it) is a fault that passes: the file that needed it waits
// for the next cycle. What the list holds, and a directory in its place, are not.
TEST(TarnelLists, AListThatCannotBeReadForTheMomentIsAFaultThatPasses) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        FileFault fault;  // of every open and read of the list
        bool passing;
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"missing", [](const fs::path& fn) { fs::remove(fn); }, FileFault::none, true},
        {"device error", nothing, FileFault::io_error, true},
        {"access denied", nothing, FileFault::access_denied, true},
        {"held by another program", nothing, FileFault::sharing_violation, true},
        {"share unreachable", nothing, FileFault::network_error, true},
        {"directory in its place",
         [](const fs::path& fn) {
             fs::remove(fn);
             fs::create_directory(fn);
         },
         FileFault::none, false},
        {"not UTF-8", [](const fs::path& fn) { write_file(fn, "[A]\nNote=\xC8\n"); },
         FileFault::none, false},
        {"not the dialect", [](const fs::path& fn) { write_file(fn, "[A\nNote=1\n"); },
         FileFault::none, false},
    };
    for (const auto& c : cases) {
        for (const auto& [reader, read] : kReaders) {
            SCOPED_TRACE(std::string(c.what) + " / " + reader);
            TempDir tmp;
            const auto fn = tmp / "list.ini";
            write_file(fn, "[A]\nNote=1\n");
            c.make(fn);
            FailingCalls failing;
            if (c.fault != FileFault::none)
                failing.on(
                    {FileCall::open_for_reading, FileCall::read},
                    [&](const fs::path& f) { return f == fn; }, c.fault);
            EXPECT_EQ(fails_passing(read, fn), std::optional<bool>(c.passing));
            failing.mend();
            if (!c.passing) continue;
            // Once the fault has passed, the list reads as it is.
            write_file(fn, "[A]\nNote=1\n");
            EXPECT_EQ(read(fn).at(0).at("Note").as_text(), "1");
        }
    }
}

namespace {

// The station rewriting a list in place while the bridge reads it: just before the bridge's first
// read of the list, the file grows by one section.
class RewrittenUnderTheRead : public kyrlib::os::FaultInjector {
public:
    explicit RewrittenUnderTheRead(fs::path list)
        : list_(std::move(list)), previous_(kyrlib::os::set_fault_injector(this)) {}
    ~RewrittenUnderTheRead() override { kyrlib::os::set_fault_injector(previous_); }
    RewrittenUnderTheRead(const RewrittenUnderTheRead&) = delete;
    RewrittenUnderTheRead& operator=(const RewrittenUnderTheRead&) = delete;

    FileFault fault(FileCall call, const fs::path*, int fd) override {
        if (call == FileCall::read && fd == fd_ && !rewritten) {
            rewritten = true;
            std::ofstream(list_, std::ios::binary | std::ios::app) << "[B]\nNote=2\n";
        }
        return FileFault::none;
    }
    void opened(const fs::path& p, int fd) override {
        if (p == list_) fd_ = fd;
    }

    bool rewritten = false;

private:
    fs::path list_;
    int fd_ = -1;
    kyrlib::os::FaultInjector* previous_;
};

}  // namespace

// A list read while the station rewrites it is not read whole: the file that needed it waits,
// rather than failing for a material the half-read list lacks. The next read sees the whole list.
TEST(TarnelLists, AListRewrittenUnderTheReadIsReadAgainLater) {
    for (const auto& [reader, read] : kReaders) {
        SCOPED_TRACE(reader);
        TempDir tmp;
        const auto fn = tmp / "list.ini";
        write_file(fn, "[A]\nNote=1\n");
        {
            RewrittenUnderTheRead station(fn);
            EXPECT_EQ(fails_passing(read, fn), std::optional<bool>(true));
            EXPECT_TRUE(station.rewritten);
        }
        EXPECT_EQ(read(fn).size(), 2u);
    }
}
