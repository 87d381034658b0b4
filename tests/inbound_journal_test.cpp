// The pass journal: a group interrupted at any stage is finished from its journal without
// converting anything again; a torn journal is ignored; groups keep their bound; and the log
// shows every file taken up with its outcome, in order, followed by the group's moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kyrlib/files.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/journal.hpp"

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
    for (const auto& s : stages) {
        SCOPED_TRACE(s.name);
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
        write_file(p.journal, journal_text(g.items));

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
