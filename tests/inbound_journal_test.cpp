// The pass journal: a group interrupted at any stage is finished from its journal without
// converting anything again; a torn journal is ignored; groups keep their bound; and the log
// shows every file taken up with its outcome, in order, followed by the group's moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyrlib/files/files.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/journal.hpp"

using namespace selvo_bridge;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string good_order(int rid) {
    return order_xml("<mnozstvo>1</mnozstvo><rid>" + std::to_string(rid) + "</rid>",
                     order_item("1003", "300"));
}

// A group of three orders, one failed order (no output) and one batch evidence file, as the
// passes journal them; `stage` says how far the group got before the service was killed.
struct Stage {
    const char* name;
    int outputs_renamed;  // of the four outputs, in journal order
    bool taken_by_peer;   // the renamed outputs were taken by the peers at once
    int inputs_moved;     // of the five inputs, in journal order
};

struct Group5 {
    std::vector<Handover> items;
    std::vector<fs::path> outputs;  // final names
    std::vector<fs::path> inputs;
};

Group5 make_group(const Plant& p) {
    Group5 g;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = "P1ZAKB" + std::to_string(i);
        g.inputs.push_back(p.from_selvo / (n + ".xml"));
        g.outputs.push_back(p.to_manager / (n + ".ord"));
    }
    g.inputs.push_back(p.from_selvo / "P1ZAKB4.xml");  // failed: archived without an output
    g.inputs.push_back(p.from_manager / "P1ZAKB9.be2");
    g.outputs.push_back(p.to_selvo / "P1ZAKQ9.xml");
    fs::create_directories(p.from_selvo / "archive");
    fs::create_directories(p.from_manager / "archive");
    for (size_t i = 0; i < g.inputs.size(); ++i) {
        const fs::path& in = g.inputs[i];
        Handover h{in.string(), (in.parent_path() / "archive" / in.filename()).string(), {}, ""};
        const size_t out = i < 3 ? i : i == 4 ? 3 : 99;
        if (out != 99) h.outputs.push_back(g.outputs[out].string());
        g.items.push_back(std::move(h));
    }
    return g;
}

// The output as the group staged it: text no conversion of the test's inputs produces.
std::string staged_bytes(const fs::path& out) {
    return "staged " + out.filename().string() + "\n";
}

}  // namespace

TEST(PassJournal, AnInterruptedGroupIsFinishedWithoutConvertingAgain) {
    const Stage stages[] = {
        {"journal written", 0, false, 0},
        {"some outputs renamed", 2, false, 0},
        {"some outputs renamed and taken by the peers", 2, true, 0},
        {"all outputs renamed, some inputs moved", 4, false, 3},
        {"everything done but the journal", 4, true, 5},
    };
    // A journal of the format before the inputs' identities is finished the same way.
    for (const auto& s : stages) {
        for (int version : {1, JOURNAL_FORMAT}) {
            SCOPED_TRACE(std::string(s.name) + ", journal version " + std::to_string(version));
            Plant p;
            const Group5 g = make_group(p);
            for (const fs::path& in : g.inputs)
                write_file(in, in.extension() == ".be2" ? "" : good_order(7));
            for (size_t i = 0; i < g.outputs.size(); ++i) {
                const fs::path& out = g.outputs[i];
                write_file(out.string() + "_", staged_bytes(out));
                if (static_cast<int>(i) < s.outputs_renamed) {
                    fs::rename(out.string() + "_", out);
                    if (s.taken_by_peer) fs::remove(out);
                }
            }
            for (int i = 0; i < s.inputs_moved; ++i) fs::rename(g.inputs[i], g.items[i].archive);
            write_file(p.journal, journal_text(g.items, version));

            // The next pass finishes the group first; the inputs it archives are not converted.
            LogCapture log;
            EXPECT_FALSE(p.inbound_pass()) << log.text();
            EXPECT_EQ(log.count("processing"), 0u) << log.text();
            EXPECT_EQ(read_file(p.journal), "");
            for (size_t i = 0; i < g.outputs.size(); ++i) {
                const fs::path& out = g.outputs[i];
                const bool taken = s.taken_by_peer && static_cast<int>(i) < s.outputs_renamed;
                EXPECT_FALSE(fs::exists(out.string() + "_")) << out;
                EXPECT_EQ(fs::exists(out), !taken) << out << " is handed over exactly once";
                if (!taken) {
                    EXPECT_EQ(read_file(out), staged_bytes(out)) << out;
                }
            }
            for (const Handover& h : g.items) {
                EXPECT_FALSE(fs::exists(h.input)) << h.input;
                EXPECT_TRUE(fs::exists(h.archive)) << h.archive;
            }
            // A pass after that has nothing left to do.
            EXPECT_FALSE(p.outbound_pass());
            EXPECT_EQ(Plant::files(p.to_selvo).size(),
                      s.taken_by_peer && s.outputs_renamed > 3 ? 0u : 1u);
        }
    }
}

// A journal cut short or garbled never names a group that was acted upon: it is ignored and the
// group's inputs, still in place, are converted afresh.
TEST(PassJournal, ATornJournalIsIgnored) {
    Plant p;
    const Group5 g = make_group(p);
    const std::string text = journal_text(g.items);
    ASSERT_EQ(parse_journal(text)->size(), g.items.size());
    for (size_t cut = 1; cut < text.size(); ++cut)
        EXPECT_FALSE(parse_journal(text.substr(0, cut))) << "cut at " << cut;
    for (size_t at = 0; at < text.size(); at += 7) {
        std::string garbled = text;
        garbled[at] = static_cast<char>(garbled[at] ^ 0x20);
        EXPECT_FALSE(parse_journal(garbled)) << "byte " << at;
    }
    EXPECT_TRUE(parse_journal("")->empty()) << "an empty journal is no group";

    write_file(g.inputs[0], good_order(11));
    write_file(g.outputs[0].string() + "_", staged_bytes(g.outputs[0]));
    write_file(p.journal, text.substr(0, text.size() / 2));
    LogCapture log;
    EXPECT_FALSE(p.inbound_pass()) << log.text();
    EXPECT_TRUE(log.has("WARNING", "journal " + p.journal.string() +
                                       " is incomplete, its group was never "
                                       "handed over"))
        << log.text();
    EXPECT_EQ(log.count("processing selvo order"), 1u);
    EXPECT_NE(read_file(g.outputs[0]).find("Number=11"), std::string::npos)
        << "converted afresh, not taken from the torn group";
    EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});
    EXPECT_EQ(read_file(p.journal), "");
}

namespace {

// The log's entries reduced to what each says of the pass: "processing N", "error",
// "moving N", with N the input's number.
std::vector<std::string> pass_story(const std::string& log) {
    std::vector<std::string> story;
    for (const std::string& m : log_messages(log)) {
        const size_t at = m.rfind("P1ZAKB");
        const std::string n =
            at == std::string::npos ? "" : m.substr(at + 6, m.find('.', at) - at - 6);
        if (m.starts_with("INFO: processing selvo order "))
            story.push_back("processing " + n);
        else if (m == "ERROR: selvo order exception")
            story.push_back("error");
        else if (m.starts_with("DEBUG: moving "))
            story.push_back("moving " + n);
    }
    return story;
}

}  // namespace

TEST(PassJournal, GroupsKeepTheirBoundAndTheLogItsOrder) {
    struct BoundCase {
        const char* name;
        GroupBound bound;
        std::vector<std::string> story;
    };
    const BoundCase cases[] = {
        {"three files a group",
         {3, 1h},
         {"processing 1", "processing 2", "error", "processing 3", "moving 1", "moving 2",
          "moving 3", "processing 4", "processing 5", "moving 4", "moving 5"}},
        {"no time to wait",
         {100, 0ms},
         {"processing 1", "moving 1", "processing 2", "error", "moving 2", "processing 3",
          "moving 3", "processing 4", "moving 4", "processing 5", "moving 5"}},
        {"one group",
         {100, 1h},
         {"processing 1", "processing 2", "error", "processing 3", "processing 4", "processing 5",
          "moving 1", "moving 2", "moving 3", "moving 4", "moving 5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        p.inbound_state.journal.bound = c.bound;
        for (int i = 1; i <= 5; ++i)
            write_file(p.from_selvo / ("P1ZAKB" + std::to_string(i) + ".xml"), good_order(i));
        // Files are taken up in the order the directory lists them: the story's places 1 to 5
        // are the listing's, and the file at the second place fails.
        std::vector<std::string> listed;
        for (const auto& name : kyrlib::files::list_dir(p.from_selvo))
            if (name != "archive") listed.push_back(name.substr(6, 1));
        ASSERT_EQ(listed.size(), 5u);
        write_file(p.from_selvo / ("P1ZAKB" + listed[1] + ".xml"), "<export/>");
        std::vector<std::string> expected;
        for (const std::string& line : c.story) {
            const size_t blank = line.find(' ');
            expected.push_back(blank == std::string::npos
                                   ? line
                                   : line.substr(0, blank + 1) +
                                         listed[std::stoul(line.substr(blank + 1)) - 1]);
        }
        LogCapture log;
        EXPECT_TRUE(p.inbound_pass());
        EXPECT_EQ(pass_story(log.text()), expected) << log.text();
        EXPECT_EQ(Plant::files(p.from_selvo), std::vector<std::string>{});
        EXPECT_EQ(Plant::files(p.to_manager).size(), 4u);
    }
}

TEST(ArchiveName, KeepsTheNameRecognisableAndNumbersItsRepeats) {
    struct Case {
        const char* path;
        int n;
        const char* name;
    };
    const Case cases[] = {
        {"in/archive/P1ZAKB4711.xml", 0, "in/archive/P1ZAKB4711.xml"},
        {"in/archive/P1ZAKB4711.xml", 1, "in/archive/P1ZAKB4711~1.xml"},
        {"in/archive/P1ZAKB4711_01.be2", 12, "in/archive/P1ZAKB4711_01~12.be2"},
        {"in/archive/notes", 2, "in/archive/notes~2"},
        {"in/archive/a.b.xml", 1, "in/archive/a.b~1.xml"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_name(c.path, c.n), c.name) << c.path;
}

// An order that failed is exported again under the same name: the archive keeps the first one and
// takes the next under the next free name, in the order they came.
TEST(PassJournal, TheArchiveNeverReplacesAnInput) {
    Plant p;
    const fs::path archive = p.from_selvo / "archive";
    fs::create_directories(archive);
    write_file(archive / "P1ZAKB7.xml", "first export\n");
    write_file(archive / "P1ZAKB7~1.xml", "second export\n");
    for (int round = 0; round < 2; ++round) {
        Plant::drop(p.from_selvo, "P1ZAKB7.xml", good_order(70 + round));
        LogCapture log;
        EXPECT_FALSE(p.inbound_pass()) << log.text();
    }
    EXPECT_EQ(read_file(archive / "P1ZAKB7.xml"), "first export\n");
    EXPECT_EQ(read_file(archive / "P1ZAKB7~1.xml"), "second export\n");
    EXPECT_NE(read_file(archive / "P1ZAKB7~2.xml").find("<rid>70</rid>"), std::string::npos);
    EXPECT_NE(read_file(archive / "P1ZAKB7~3.xml").find("<rid>71</rid>"), std::string::npos);
    EXPECT_EQ(Plant::count(archive), 4u);
}

namespace {

// Records the operations of the platform layer as "kind path [to]", relative to a folder.
class Ops : public kyrlib::os::FileObserver {
public:
    explicit Ops(fs::path root) : root_(std::move(root)) {
        previous_ = kyrlib::os::set_file_observer(this);
    }
    ~Ops() override { kyrlib::os::set_file_observer(previous_); }
    void on_file_event(const kyrlib::os::FileEvent& e) override {
        if (!e.p) return;
        std::string line = std::string(kyrlib::os::kind_name(e.kind)) + " " + rel(*e.p);
        if (e.to) line += " " + rel(*e.to);
        lines.push_back(line);
    }
    std::vector<std::string> lines;

private:
    std::string rel(const fs::path& p) const {
        return fs::path(p).lexically_relative(root_).generic_string();
    }
    fs::path root_;
    kyrlib::os::FileObserver* previous_;
};

std::vector<Handover> one(Handover h) {
    std::vector<Handover> items;
    items.push_back(std::move(h));
    return items;
}

size_t position(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

// A journal left by a kill names where its inputs go in the archive; a recovery that finds the
// name taken does not replace it.
TEST(PassJournal, ARecoveryFindsTheArchiveNameTaken) {
    struct Case {
        const char* name;
        bool same_file;  // a move done as a link and a removal, cut off between the two
    };
    std::vector<Case> cases = {{"by another file", false}};
    // Only where a move may be done as a link and a removal (Windows moves without replacing
    // itself, and Wine takes a move onto another link of the same file for one already done).
    if (!kyrlib::os::is_windows()) cases.push_back({"by the input itself", true});
    for (const Case& c : cases) {
        Plant p;
        const fs::path in = p.from_selvo / "P1ZAKB5.xml";
        const fs::path archive = p.from_selvo / "archive";
        fs::create_directories(archive);
        write_file(in, good_order(5));
        if (c.same_file)
            fs::create_hard_link(in, archive / "P1ZAKB5.xml");
        else
            write_file(archive / "P1ZAKB5.xml", "an older export\n");
        write_file(p.journal,
                   journal_text(one({in.string(), (archive / "P1ZAKB5.xml").string(), {}, "x"})));

        Ops ops(p.tmp.path());
        LogCapture log;
        EXPECT_FALSE(PassJournal(p.journal.string()).recover()) << c.name << log.text();
        EXPECT_FALSE(fs::exists(in)) << c.name;
        EXPECT_EQ(read_file(p.journal), "") << c.name;
        if (c.same_file) {
            EXPECT_NE(read_file(archive / "P1ZAKB5.xml").find("<rid>5</rid>"), std::string::npos);
            EXPECT_EQ(Plant::count(archive), 1u) << c.name;
        } else {
            EXPECT_EQ(read_file(archive / "P1ZAKB5.xml"), "an older export\n");
            EXPECT_NE(read_file(archive / "P1ZAKB5~1.xml").find("<rid>5</rid>"), std::string::npos);
            // The new name is in the journal before the input moves there.
            const size_t recorded =
                position(ops.lines, "rename work/selvo_bridge.journal_ work/selvo_bridge.journal");
            const size_t moved = position(
                ops.lines, "rename from_selvo/P1ZAKB5.xml from_selvo/archive/P1ZAKB5~1.xml");
            EXPECT_LT(recorded, moved) << testing::PrintToString(ops.lines);
            EXPECT_LT(moved, ops.lines.size()) << testing::PrintToString(ops.lines);
        }
    }
}

// The journal names inputs that wait for the archive: a rewrite never opens it with truncation,
// which a kill right after would leave empty, and the waiting input would be taken up again.
// Start-up syncs the journal's directory before it acts on the journal: the run that made it may
// have been cut off before it did.
TEST(PassJournal, AJournalThatNamesInputsIsReplacedWholeAndItsDirectorySyncedFirst) {
    Plant p;
    const fs::path in = p.from_selvo / "P1ZAKB6.xml";
    const std::string archived = (p.from_selvo / "archive" / "P1ZAKB6.xml").string();
    fs::create_directories(p.from_selvo / "archive");
    write_file(in, good_order(6));
    write_file(p.journal, journal_text(one({in.string(), archived, {}, "selvo order exception"})));

    Ops ops(p.tmp.path());
    LogCapture log;
    {
        // A program holds the input: its move into the archive fails on every try.
        HeldFiles held([&](const fs::path& from) { return from == in; });
        for (int pass = 0; pass < 3; ++pass) {
            PassJournal j(p.journal.string());
            EXPECT_TRUE(j.recover());
            EXPECT_TRUE(j.holds(in.string()));
        }
    }

    ASSERT_FALSE(ops.lines.empty());
    EXPECT_EQ(ops.lines.front(), "sync_directory work");
    EXPECT_TRUE(fs::exists(in));
    const auto journal = parse_journal(read_file(p.journal));
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ(journal->front().archive, archived);
    EXPECT_EQ(std::count(ops.lines.begin(), ops.lines.end(), "create work/selvo_bridge.journal"), 0)
        << testing::PrintToString(ops.lines);
    EXPECT_EQ(std::count(ops.lines.begin(), ops.lines.end(),
                         "rename work/selvo_bridge.journal_ work/selvo_bridge.journal"),
              3)
        << testing::PrintToString(ops.lines);

    // Let go: the next pass archives it and empties the journal in place.
    PassJournal j(p.journal.string());
    EXPECT_FALSE(j.recover()) << log.text();
    EXPECT_FALSE(fs::exists(in));
    EXPECT_TRUE(fs::exists(archived));
    EXPECT_EQ(read_file(p.journal), "");
}

namespace {

// One order's item as a group journals it, with the identity of its input.
Handover journaled_order(const std::string& dir) {
    Handover h{dir + "/P1ZAKB1.xml",
               dir + "/archive/P1ZAKB1.xml",
               {"to_manager/P1ZAKB1.ord"},
               "selvo order exception"};
    const auto modified = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(1709620930) + std::chrono::nanoseconds(123456789));
    h.identity = InputIdentity{{"2049:131", 412, std::chrono::system_clock::time_point(modified)},
                               0x9e3779b97f4a7c15};
    return h;
}

}  // namespace

// Version 2 records the inputs' identities, version 1 has none; a whole journal of any other
// version is told apart from a torn one by its version, and neither is read as a group.
TEST(PassJournal, ReadsBothItsVersionsAndTellsAForeignOneFromATornOne) {
    std::vector<Handover> items;
    items.push_back(journaled_order("from_selvo"));
    const Handover& h = items.front();
    const std::string v1 = journal_text(items, 1), v2 = journal_text(items);
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> version;  // as the journal names it, when it is whole
        bool read;                           // read back as a group
        bool identity;                       // with the input's identity
    };
    const Case cases[] = {
        {"version 2", v2, "2", true, true},
        {"version 1", v1, "1", true, false},
        {"version 2 cut short", v2.substr(0, v2.size() - 3), std::nullopt, false, false},
        {"version 1 cut short", v1.substr(0, v1.size() / 2), std::nullopt, false, false},
        {"version 2 garbled", v2.substr(0, 30) + "X" + v2.substr(31), std::nullopt, false, false},
        {"a later version", journal_text(items, 3), "3", false, false},
        {"an earlier version", journal_text(items, 0), "0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(journal_version(c.text), c.version);
        const std::optional<std::vector<Handover>> back = parse_journal(c.text);
        ASSERT_EQ(back.has_value(), c.read);
        if (!back) continue;
        ASSERT_EQ(back->size(), 1u);
        const Handover& b = back->front();
        EXPECT_EQ(b.input, h.input);
        EXPECT_EQ(b.archive, h.archive);
        EXPECT_EQ(b.outputs, h.outputs);
        EXPECT_EQ(b.failure, h.failure);
        EXPECT_EQ(b.identity, c.identity ? h.identity : std::nullopt);
    }
    EXPECT_NE(v2.find("selvo_bridge journal 2\n"), std::string::npos) << "the format written";
}

// An order that failed is exported again under the same name time after time: past ~9999 the
// archive has no name left for it, and it waits, unconverted and logged, until one is freed.
TEST(PassJournal, TheSearchForAFreeArchiveNameEndsAtItsLimit) {
    Plant p;
    // Spelt as the pass spells it, with '/' on Windows too.
    const std::string archived = p.from_selvo.string() + "/archive/P1ZAKB7.xml";
    for (int n = 0; n <= ARCHIVE_NAME_LIMIT; ++n) write_file(archive_name(archived, n), "");
    write_file(p.from_selvo / "P1ZAKB7.xml", good_order(7));
    {
        LogCapture log;
        EXPECT_TRUE(p.inbound_pass());
        EXPECT_TRUE(log.has("ERROR", "selvo order exception")) << log.text();
        EXPECT_NE(log.text().find("no free name in the archive for '" + archived + "'"),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(fs::exists(p.from_selvo / "P1ZAKB7.xml"));
        EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{}) << "nothing handed over";
        EXPECT_TRUE(!fs::exists(p.journal) || read_file(p.journal).empty()) << "nor journaled";
    }
    fs::remove(archive_name(archived, ARCHIVE_NAME_LIMIT));
    LogCapture log;
    EXPECT_FALSE(p.inbound_pass()) << log.text();
    EXPECT_FALSE(fs::exists(p.from_selvo / "P1ZAKB7.xml"));
    EXPECT_NE(read_file(archive_name(archived, ARCHIVE_NAME_LIMIT)).find("<rid>7</rid>"),
              std::string::npos);
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB7.ord"});
}

// An order handed over whose move into the archive fails waits in the journal. When the dispatch
// system exports again under its name meanwhile, the new file is an order like any other: it is
// converted, and the journal's entry of the one handed over ends.
TEST(PassJournal, AHeldInputThatANewExportReplacesIsConverted) {
    enum class Change { none, replaced, rewritten };
    struct Case {
        const char* name;
        Change change;
        int rid;  // of the order at the input's place afterwards
        bool new_export;
    };
    // Each change also moves the file's time on, as a later write does (the file system's clock
    // may not tick between the test's writes).
    const Case cases[] = {
        {"left as it was", Change::none, 1, false},
        {"replaced by a new export", Change::replaced, 2, true},
        {"rewritten in place, another size", Change::rewritten, 22, true},
        {"rewritten in place, the same size", Change::rewritten, 2, true},
        {"written again with the same bytes", Change::rewritten, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        const fs::path in = p.from_selvo / "P1ZAKB1.xml", out = p.to_manager / "P1ZAKB1.ord";
        const bool new_export = c.new_export;
        write_file(in, good_order(1));
        const auto journaled = [&] {
            std::optional<std::vector<Handover>> items = parse_journal(read_file(p.journal));
            return items ? std::move(*items) : std::vector<Handover>{};
        };
        {
            HeldFiles held([&](const fs::path& from) { return from == in; });
            EXPECT_TRUE(p.inbound_pass());
            ASSERT_NE(read_text(out).find("Number=1\n"), std::string::npos);
            fs::remove(out);  // taken by the order manager
            const std::vector<Handover> before = journaled();
            ASSERT_EQ(before.size(), 1u);
            ASSERT_TRUE(before.front().identity);

            if (c.change == Change::replaced)
                Plant::drop(p.from_selvo, "P1ZAKB1.xml", good_order(c.rid));
            else if (c.change == Change::rewritten)
                write_file(in, good_order(c.rid));
            if (c.change != Change::none) fs::last_write_time(in, fs::last_write_time(in) + 10s);
            LogCapture log;
            EXPECT_TRUE(p.inbound_pass()) << "the move still fails";
            EXPECT_EQ(log.count("processing selvo order"), new_export ? 1u : 0u) << log.text();
            EXPECT_EQ(fs::exists(out), new_export);
            if (new_export) {
                EXPECT_NE(read_text(out).find("Number=" + std::to_string(c.rid) + "\n"),
                          std::string::npos);
            }
            const std::vector<Handover> after = journaled();
            ASSERT_EQ(after.size(), 1u) << "one entry for the input";
            // The entry of the input handed over, or one of the new export taken up.
            EXPECT_EQ(after.front().identity,
                      new_export ? input_identity(in.string()) : before.front().identity);
        }
        LogCapture log;
        EXPECT_FALSE(p.inbound_pass()) << log.text();
        EXPECT_EQ(log.count("processing selvo order"), 0u) << log.text();
        EXPECT_FALSE(fs::exists(in));
        EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB1.xml"), good_order(c.rid));
        EXPECT_EQ(Plant::names(p.to_manager), new_export ? std::vector<std::string>{"P1ZAKB1.ord"}
                                                         : std::vector<std::string>{});
        EXPECT_EQ(read_file(p.journal), "");
    }
}

// A journal write whose error came after its bytes reached the disk leaves a whole journal that
// names the group's staged outputs: they stay, and the next pass hands them over from it.
TEST(PassJournal, AStagedOutputStaysWhileAJournalNamesIt) {
    Plant p;
    write_file(p.from_selvo / "P1ZAKB1.xml", good_order(1));
    {
        FailingCalls failing;
        failing.on(
            {FileCall::sync}, [&](const fs::path& f) { return f == p.journal; },
            FileFault::io_error, 1);
        EXPECT_THROW(p.inbound_pass(), kyrlib::FileError);
        EXPECT_EQ(failing.failed(), 1);
    }
    EXPECT_TRUE(fs::exists(p.to_manager / "P1ZAKB1.ord_"));
    const auto journaled = parse_journal(read_file(p.journal));
    ASSERT_TRUE(journaled && journaled->size() == 1u);
    EXPECT_EQ(journaled->front().outputs,
              std::vector<std::string>{(p.to_manager / "P1ZAKB1.ord").string()});

    LogCapture log;
    EXPECT_FALSE(p.inbound_pass()) << log.text();
    EXPECT_EQ(log.count("processing selvo order"), 0u) << "handed over from the journal";
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});
    EXPECT_NE(read_text(p.to_manager / "P1ZAKB1.ord").find("Number=1\n"), std::string::npos);
    EXPECT_EQ(Plant::files(p.from_selvo), std::vector<std::string>{});
    EXPECT_EQ(read_file(p.journal), "");
}

// A whole journal that another version of the service wrote (after an upgrade, or a rollback)
// is not taken for a torn one: start-up ends on it, naming the file and what to do, and nothing
// is converted, by the service or by a pass.
TEST(PassJournal, AJournalOfAnUnknownVersionEndsStartUpAndConvertsNothing) {
    Plant p;
    const fs::path in = p.from_selvo / "P1ZAKB1.xml";
    write_file(in, good_order(1));
    write_file(p.to_manager / "P1ZAKB1.ord_", "staged by the other version\n");
    std::vector<Handover> items;
    items.push_back({in.string(),
                     (p.from_selvo / "archive" / "P1ZAKB1.xml").string(),
                     {(p.to_manager / "P1ZAKB1.ord").string()},
                     "selvo order exception"});
    const std::string text = journal_text(items, 3);
    write_file(p.journal, text);
    const auto unknown = [](const std::string& fn) {
        return "journal " + fn +
               " is of format version 3, which this version of selvo_bridge does not know: "
               "finish its group with the version that wrote it, or remove the file once its "
               "inputs are checked by hand";
    };
    const auto nothing_converted = [&] {
        EXPECT_EQ(read_file(in), good_order(1));
        EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord_"});
        EXPECT_EQ(read_file(p.journal), text);
    };

    // The service names the journal in its working directory by its whole path.
    ProcessResult r = p.run({"-c", p.write_conf(p.conf()).string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ASSERT_FALSE(log_messages(r.err).empty()) << r.err;
    const std::string last = log_messages(r.err).back();
    const std::string critical = "CRITICAL: journal ";
    const size_t named = last.find(" is of format version");
    ASSERT_TRUE(last.starts_with(critical) && named != std::string::npos) << r.err;
    const std::string fn = last.substr(critical.size(), named - critical.size());
    EXPECT_TRUE(fs::path(fn).is_absolute()) << fn;
    EXPECT_TRUE(fs::equivalent(fn, p.journal)) << fn;
    EXPECT_EQ(last, "CRITICAL: " + unknown(fn));
    nothing_converted();

    try {
        p.inbound_pass();
        ADD_FAILURE() << "the pass ran";
    } catch (const JournalVersionError& e) {
        EXPECT_EQ(std::string(e.what()), unknown(kyrlib::os::absolute_path(p.journal.string())));
    }
    nothing_converted();
}

// ---- What a journal may name ------------------------------------------------------------------

namespace {

// The folders of the plant's two passes, as the service gives them to its journal.
std::vector<PassFolders> plant_folders(const Plant& p) {
    return {{p.from_selvo.string(), p.to_manager.string()},
            {p.from_manager.string(), p.to_selvo.string()}};
}

// An order of the inbound pass as its journal names it.
Handover journaled(const Plant& p, const std::string& base = "P1ZAKB1") {
    return {p.from_selvo.string() + "/" + base + ".xml",
            p.from_selvo.string() + "/archive/" + base + ".xml",
            {p.to_manager.string() + "/" + base + ".ord"},
            "selvo order exception"};
}

// Every file and folder under `root` with what each file holds.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        out[rel] = e.is_directory() ? "<folder>" : read_file(e.path());
    }
    return out;
}

// The same without what the service keeps for itself (its status and locks in its working
// folder, its log under the installation root).
std::map<std::string, std::string> plant_tree(const Plant& p) {
    std::map<std::string, std::string> t = tree(p.tmp.path());
    std::erase_if(t, [](const auto& f) {
        return f.first.starts_with("kyrsys") ||
               (f.first.starts_with("work/") && f.first != "work/selvo_bridge.journal");
    });
    return t;
}

enum class Role { input, archive, output };

// A copy of an item as a journal keeps it.
Handover entry(const Handover& h) {
    return {h.input, h.archive, h.outputs, h.failure};
}

std::vector<Handover> only(Handover h) {
    std::vector<Handover> items;
    items.push_back(std::move(h));
    return items;
}

}  // namespace

// A journal is acted upon only where each path it names is one the passes write: an input directly
// in an inputs directory, its place directly in that directory's archive under its own name (or
// the "~n" form), its outputs directly in the outputs directory of the same pass.
TEST(PassJournal, OnlyThePathsThePassesWriteAreTakenFromAJournal) {
    Plant p;
    const std::string fs_ = p.from_selvo.string(), tm = p.to_manager.string();
    struct Case {
        const char* name;
        Role role;
        std::string path;
        std::optional<bool> outside;  // nullopt: taken; else the path is refused, outside or not
    };
    std::vector<Case> cases = {
        {"the input as the pass names it", Role::input, fs_ + "/P1ZAKB1.xml", std::nullopt},
        {"a later name in the archive", Role::archive, fs_ + "/archive/P1ZAKB1~12.xml",
         std::nullopt},
        {"the last name in the archive", Role::archive, fs_ + "/archive/P1ZAKB1~9999.xml",
         std::nullopt},
        {"the folder spelt with a '.'", Role::input, fs_ + "/./P1ZAKB1.xml", std::nullopt},
        {"the output folder spelt with a trailing separator", Role::output, tm + "//P1ZAKB1.ord",
         std::nullopt},
        {"a system file as the input", Role::input, "/etc/passwd", true},
        {"a system file as the archive", Role::archive, "/etc/passwd", true},
        {"a system file as the output", Role::output, "/etc/passwd", true},
        {"a Windows file as the input", Role::input, "C:\\Windows\\win.ini", true},
        {"a Windows file as the archive", Role::archive, "C:\\Windows\\win.ini", true},
        {"a Windows file as the output", Role::output, "C:\\Windows\\win.ini", true},
        {"a step up from the inputs", Role::input, fs_ + "/../x", true},
        {"a step up from the archive", Role::archive, fs_ + "/archive/../../x", true},
        {"a step up from the outputs", Role::output, tm + "/../x", true},
        {"a step up and back in", Role::input, fs_ + "/../from_selvo/P1ZAKB1.xml", true},
        {"a folder in the inputs", Role::input, fs_ + "/sub/x.xml", true},
        {"a folder in the archive", Role::archive, fs_ + "/archive/sub/P1ZAKB1.xml", true},
        {"a folder in the outputs", Role::output, tm + "/sub/P1ZAKB1.ord", true},
        {"inputs no longer configured", Role::input,
         (p.tmp.path() / "old_from_selvo").string() + "/P1ZAKB1.xml", true},
        {"the archive of the other pass", Role::archive,
         p.from_manager.string() + "/archive/P1ZAKB1.xml", true},
        {"the outputs of the other pass", Role::output, p.to_selvo.string() + "/P1ZAKB1.ord", true},
        {"the archive folder itself", Role::archive, fs_ + "/P1ZAKB1.xml", true},
        {"an input under a temporary name", Role::input, fs_ + "/P1ZAKB1.xml_", false},
        {"an output under a temporary name", Role::output, tm + "/P1ZAKB1.ord_", false},
        {"another input's name in the archive", Role::archive, fs_ + "/archive/P1ZAKB2.xml", false},
        {"an archive number past the limit", Role::archive, fs_ + "/archive/P1ZAKB1~10000.xml",
         false},
        {"an archive number with a leading zero", Role::archive, fs_ + "/archive/P1ZAKB1~01.xml",
         false},
        {"an archive number 0", Role::archive, fs_ + "/archive/P1ZAKB1~0.xml", false},
        {"an output named as a step up", Role::output, tm + "/..", false},
    };
    if (kyrlib::os::is_windows()) {
        std::string upper = fs_;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::replace(upper.begin(), upper.end(), '/', '\\');
        cases.push_back({"the folder in another case and with '\\'", Role::input,
                         upper + "\\P1ZAKB1.xml", std::nullopt});
        cases.push_back({"a stream of the input", Role::input, fs_ + "/P1ZAKB1.xml:x", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handover h = journaled(p);
        if (c.role == Role::input) h.input = c.path;
        if (c.role == Role::archive) h.archive = c.path;
        if (c.role == Role::output) h.outputs = {c.path};
        // A valid item first: the whole journal is refused for one stray path.
        std::vector<Handover> items;
        items.push_back(journaled(p, "P1ZAKB7"));
        items.push_back(std::move(h));
        const std::optional<StrayPath> stray = stray_path(items, plant_folders(p));
        ASSERT_EQ(stray.has_value(), c.outside.has_value()) << (stray ? stray->path : "");
        if (!stray) continue;
        EXPECT_EQ(stray->path, c.path);
        EXPECT_EQ(stray->outside, *c.outside);
    }
    // The other pass's items are its own.
    const std::vector<Handover> report = only({p.from_manager.string() + "/P1ZAKB9.be2",
                                               p.from_manager.string() + "/archive/P1ZAKB9~3.be2",
                                               {p.to_selvo.string() + "/P1ZAKQ9.xml"},
                                               "vennor be2 exception"});
    EXPECT_FALSE(stray_path(report, plant_folders(p)).has_value());
}

// A journal that names a stray path is refused whole by its reader: nothing of it is moved or
// renamed, the journal stays as it is, and the error names both.
TEST(PassJournal, AJournalThatNamesAStrayPathMovesNothing) {
    struct Case {
        const char* name;
        Role role;
        std::function<fs::path(const Plant&)> path;  // a file of the test, made before
    };
    const Case cases[] = {
        {"an input outside the plant's folders", Role::input,
         [](const Plant& p) { return p.tmp.path() / "decoy.xml"; }},
        {"an input in a folder no longer configured", Role::input,
         [](const Plant& p) { return p.tmp.path() / "old_from_selvo" / "P1ZAKB1.xml"; }},
        {"an input in a folder of the inputs", Role::input,
         [](const Plant& p) { return p.from_selvo / "sub" / "P1ZAKB1.xml"; }},
        {"an archive place up from the inputs", Role::archive,
         [](const Plant& p) { return fs::path(p.from_selvo.string() + "/../decoy.xml"); }},
        {"an output outside the plant's folders", Role::output,
         [](const Plant& p) { return p.tmp.path() / "decoy.ord"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        Handover h = journaled(p);
        const std::string stray = c.path(p).string();
        fs::create_directories(c.path(p).parent_path());
        write_file(h.input, good_order(1));
        write_file(h.outputs.front() + "_", "staged\n");
        if (c.role == Role::input) {
            h.input = stray;
            write_file(stray, good_order(2));
        }
        if (c.role == Role::archive) h.archive = stray;
        if (c.role == Role::output) {
            h.outputs = {stray};
            write_file(stray + "_", "staged elsewhere\n");
        }
        write_file(p.journal, journal_text(only(std::move(h))));
        const std::map<std::string, std::string> before = tree(p.tmp.path());

        JournalSetup setup;
        setup.fn = p.journal.string();
        setup.folders = plant_folders(p);
        try {
            PassJournal(setup).recover();
            ADD_FAILURE() << "the journal was acted upon";
        } catch (const JournalPathError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "journal " + kyrlib::os::absolute_path(p.journal.string()) + " names " +
                          stray +
                          ", which lies outside the folders this configuration serves: nothing "
                          "is moved; check the file by hand");
        }
        EXPECT_EQ(tree(p.tmp.path()), before);
    }
}

// The service refuses a journal that names a stray path at start-up, with CRITICAL and exit status
// 1, and moves nothing; one that names only the plant's own paths it still finishes.
TEST(PassJournal, TheServiceFinishesOnlyAJournalOfItsOwnFolders) {
    {
        Plant p;
        Handover h = journaled(p);
        write_file(h.outputs.front() + "_", "staged\n");
        h.input = (p.tmp.path() / "decoy.xml").string();
        write_file(h.input, good_order(1));
        write_file(p.journal, journal_text(only(entry(h))));
        p.write_conf(p.conf());
        const auto before = plant_tree(p);
        const ProcessResult r = p.run({"-c", (p.tmp.path() / "selvo_bridge.hjson").string()}, 30s);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto e = log_messages(r.err);
        ASSERT_FALSE(e.empty()) << r.err;
        const std::string critical = "CRITICAL: journal ";
        const size_t named = e.back().find(" names " + h.input + ", which lies outside");
        ASSERT_TRUE(e.back().starts_with(critical) && named != std::string::npos) << r.err;
        EXPECT_TRUE(
            fs::equivalent(e.back().substr(critical.size(), named - critical.size()), p.journal));
        EXPECT_EQ(r.err.find("processing"), std::string::npos) << r.err;
        EXPECT_EQ(plant_tree(p), before);
    }
    {
        Plant p;
        const Handover h = journaled(p);
        write_file(h.input, good_order(1));
        write_file(h.outputs.front() + "_", "staged\n");
        write_file(p.journal, journal_text(only(entry(h))));
        auto service = p.start_service();
        EXPECT_TRUE(eventually([&] { return fs::exists(h.archive); }, 60s, service.get()))
            << service->err_so_far();
        write_file(p.work / "quit", "");
        const ProcessResult r = service->wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::exists(h.input));
        EXPECT_EQ(read_file(h.outputs.front()), "staged\n") << "finished, not converted again";
        EXPECT_EQ(read_file(p.journal), "");
        EXPECT_EQ(r.err.find("processing"), std::string::npos) << r.err;
    }
}
