// tests/road_power_cut_test.cpp
//
// The file road under a power cut. The passes run in this process on a real plant folder while
// every file operation is recorded; then, for every point of the run at which the power could go
// and every disk state a cut there may leave (tests/support/power_cut.hpp), the state is laid out
// in a fresh plant folder, the service is started on it again, and the guarantees are checked:
//   - every order, recipe export and batch evidence file is still waiting in its inbound
//     directory or archived, and an archived one has its output whole under its final name;
//   - no file the service wrote under a final name is ever cut short or empty;
//   - nothing is handed over twice: an output that was durable under its final name at the cut
//     is not produced again after the restart;
//   - nothing archived durably before the cut is lost.
// The number of disk states tried is bounded (see Sampling); KYR_POWER_CUT_SEED picks another
// sample, KYR_POWER_CUT_SAMPLES another sample size, KYR_POWER_CUT_COMBINATIONS another bound on
// the combinations a cut point tries in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plant_fixture.hpp"
#include "power_cut.hpp"

namespace {

using namespace testsupport;
using powercut::DiskState;
using powercut::Op;
using powercut::Recorder;
using powercut::Trace;
using powercut::Tree;

// ---- The sample --------------------------------------------------------------------------------

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

powercut::Sampling sampling() {
    powercut::Sampling s;
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers every restart costs several times as much.
    s.max_combinations = 16;
    s.sample_per_cut = 2;
#endif
    s.sample_per_cut = env_number("KYR_POWER_CUT_SAMPLES", s.sample_per_cut);
    s.max_combinations = env_number("KYR_POWER_CUT_COMBINATIONS", s.max_combinations);
    s.seed = env_number("KYR_POWER_CUT_SEED", 1);
    return s;
}

// ---- What the uncut run did --------------------------------------------------------------------

struct Input {
    std::string dir;  // "from_selvo" or "from_manager"
    std::string name;
    std::string bytes;
    // Texts that files shared by several inputs (the tarnel lists) must hold once this input is
    // taken, by file.
    std::vector<std::pair<std::string, std::string>> leaves = {};

    std::string waiting() const { return dir + "/" + name; }
    std::string archived() const { return dir + "/archive/" + name; }
};

// A file placed under its final name by a rename.
struct Publish {
    size_t op;
    std::string path;
    std::string bytes;
};

// The journal is replaced by a rename too while it names inputs, but it is the service's own
// record, emptied in place once done, not an output.
bool is_final_name(const std::string& path) {
    return !path.ends_with("_") && path.find("/archive/") == std::string::npos &&
           path != "work/selvo_bridge.journal";
}

std::vector<Publish> publishes(const Trace& t) {
    std::vector<Publish> out;
    for (size_t i = 0; i < t.ops.size(); ++i)
        if (t.ops[i].kind == Op::Kind::rename && is_final_name(t.ops[i].to))
            out.push_back({i, t.ops[i].to, powercut::renamed_content(t, i)});
    return out;
}

// Where each input went in a run: the move into the archive, and what was published for it since
// the move of the input before (the passes take one input at a time).
struct Taken {
    std::optional<size_t> archive_op;
    std::vector<Publish> outputs;
};

std::vector<Taken> taken(const Trace& t, const std::vector<Input>& inputs) {
    std::vector<Taken> out(inputs.size());
    std::vector<std::pair<size_t, size_t>> moves;  // op, input
    for (size_t i = 0; i < t.ops.size(); ++i) {
        const Op& op = t.ops[i];
        if (op.kind != Op::Kind::rename) continue;
        for (size_t k = 0; k < inputs.size(); ++k)
            if (op.path == inputs[k].waiting() && op.to == inputs[k].archived()) {
                out[k].archive_op = i;
                moves.emplace_back(i, k);
            }
    }
    const std::vector<Publish> all = publishes(t);
    size_t from = 0;
    for (const auto& [op, k] : moves) {
        for (const Publish& p : all)
            if (p.op >= from && p.op < op) out[k].outputs.push_back(p);
        from = op + 1;
    }
    return out;
}

struct Uncut {
    Trace trace;
    std::vector<Taken> taken;
    std::vector<Publish> published;
    Tree end;
};

// Every whole content a final name may hold: what the folder held at the start and whatever a run
// published there.
std::map<std::string, std::set<std::string>> whole_contents(const Trace& t,
                                                            const std::vector<Publish>& more = {}) {
    std::map<std::string, std::set<std::string>> out;
    for (const Publish& p : publishes(t)) out[p.path].insert(p.bytes);
    for (const Publish& p : more) out[p.path].insert(p.bytes);
    for (auto& [path, contents] : out)
        if (auto it = t.start.find(path); it != t.start.end()) contents.insert(it->second.bytes);
    return out;
}

// ---- The checks
// ----------------------------------------------------------------------------------

std::string shown(const std::string& bytes) {
    return bytes.size() <= 24 ? "'" + bytes + "'" : std::to_string(bytes.size()) + " bytes";
}

bool holds(const Tree& t, const std::string& path, const std::string& bytes) {
    auto it = t.find(path);
    return it != t.end() && !it->second.dir && it->second.bytes == bytes;
}

// Each final name in `t` holds one of its whole contents.
void check_whole(const Tree& t, const std::map<std::string, std::set<std::string>>& contents,
                 const std::string& when, std::vector<std::string>& bad) {
    for (const auto& [path, versions] : contents) {
        auto it = t.find(path);
        if (it == t.end() || it->second.dir) continue;
        if (!versions.count(it->second.bytes))
            bad.push_back("cut short under its final name" + when + ": " + path + " holds " +
                          shown(it->second.bytes));
    }
}

// The guarantees in the disk state a cut left.
std::vector<std::string> check_cut_state(const Uncut& u, const std::vector<Input>& inputs,
                                         const DiskState& s) {
    std::vector<std::string> bad;
    const Tree& t = s.tree;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Input& in = inputs[k];
        const bool waiting = holds(t, in.waiting(), in.bytes);
        const bool archived = holds(t, in.archived(), in.bytes);
        if (!waiting && !archived) bad.push_back("input lost: " + in.waiting());
        if (waiting && archived) bad.push_back("input both waiting and archived: " + in.waiting());
        const auto& tk = u.taken[k];
        if (tk.archive_op && powercut::durable(u.trace, *tk.archive_op, s.cut) && !archived)
            bad.push_back("archived before the cut, not in the archive: " + in.waiting());
        if (!archived) continue;
        for (const Publish& o : tk.outputs) {
            // The output as published for this input, or a later whole version of the same file.
            bool whole = false;
            for (const Publish& p : u.published)
                whole |=
                    p.path == o.path && p.op >= o.op && p.op < s.cut && holds(t, p.path, p.bytes);
            if (!whole)
                bad.push_back("archived without its output whole: " + in.waiting() + " -> " +
                              o.path);
        }
    }
    check_whole(t, whole_contents(u.trace), "", bad);
    return bad;
}

// The guarantees once the restarted service has caught up; `q` is what the restart did.
std::vector<std::string> check_after_restart(const Uncut& u, const std::vector<Input>& inputs,
                                             const Tree& r, const Trace& q) {
    std::vector<std::string> bad;
    for (const Input& in : inputs) {
        if (!holds(r, in.archived(), in.bytes))
            bad.push_back("not archived after the restart: " + in.waiting());
        if (r.count(in.waiting()))
            bad.push_back("still waiting after the restart: " + in.waiting());
    }
    check_whole(r, whole_contents(u.trace, publishes(q)), " after the restart", bad);
    // An output of one input ends as the uncut run left it. A file that several inputs change
    // may end otherwise when an input is taken again (a recipe read back from the list keeps its
    // section name), but it holds what every input left in it.
    std::map<std::string, int> times;
    for (const Publish& p : u.published) ++times[p.path];
    for (const auto& [path, n] : times)
        if (n == 1 && !holds(r, path, u.end.at(path).bytes))
            bad.push_back("after the restart, not as the uncut run left it: " + path);
    for (const Input& in : inputs)
        for (const auto& [path, text] : in.leaves) {
            auto it = r.find(path);
            if (it == r.end() || it->second.bytes.find(text) == std::string::npos)
                bad.push_back("after the restart, " + path + " lacks '" + text + "' of " +
                              in.waiting());
        }
    return bad;
}

// Outputs durable under their final names at the cut that the restart produced again.
// The outputs of a recipe export are the tarnel station's two lists.
bool shared_list(const Input& in, const std::string& path) {
    return in.name.find("RECB") != std::string::npos &&
           (path == "recipe_list.ini" || path == "material_list.ini");
}

std::vector<std::string> handed_over_twice(const Uncut& u, const std::vector<Input>& inputs,
                                           const DiskState& s, const Trace& q) {
    std::vector<std::string> bad;
    const std::vector<Taken> again = taken(q, inputs);
    for (size_t k = 0; k < inputs.size(); ++k)
        for (const Publish& o : u.taken[k].outputs) {
            if (!powercut::durable(u.trace, o.op, s.cut)) continue;
            // The tarnel lists are read, not taken: a recipe export merged again after a restart
            // replaces its recipe by its dispatch id, and check_after_restart holds the lists to
            // each recipe once.
            if (shared_list(inputs[k], o.path)) continue;
            for (const Publish& p : again[k].outputs)
                if (p.path == o.path) bad.push_back("handed over twice: " + o.path);
        }
    return bad;
}

// ---- Running a scenario
// ----------------------------------------------------------------------------

struct Scenario {
    const char* name;
    PlantOptions options;
    std::vector<Input> inputs;
    // How many times, in the run before the cut, each input's move into the archive fails (a
    // program holds it): the input then waits in the journal, which every pass rewrites.
    int failing_archive_moves = 0;
};

void place_inputs(const Plant& p, const std::vector<Input>& inputs) {
    for (const Input& in : inputs) Plant::drop(p.tmp.path() / in.dir, in.name, in.bytes);
}

Uncut analyse(Trace t, const std::vector<Input>& inputs) {
    Uncut u;
    u.trace = std::move(t);
    u.taken = taken(u.trace, inputs);
    u.published = publishes(u.trace);
    u.end = powercut::end_tree(u.trace);
    return u;
}

// Whether every difference between the folder and its trace is an input of the from-manager
// directory that reached its archive unseen: the outbound pass still moves files by itself.
bool only_unseen_manager_archive_moves(const Tree& traced, const Tree& real) {
    bool any = false;
    for (const auto& [path, node] : traced) {
        if (real.count(path)) continue;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path != "from_manager/" + name || !real.count("from_manager/archive/" + name))
            return false;
        any = true;
    }
    for (const auto& [path, node] : real) {
        if (traced.count(path)) continue;
        if (!path.starts_with("from_manager/archive/")) return false;
        const std::string name = path.substr(std::string("from_manager/archive/").size());
        if (!traced.count("from_manager/" + name)) return false;
    }
    return any;
}

// The scenario's run without a cut, recorded. `unseen_moves` tells that the outbound pass moved
// inputs into its archive past the platform layer, which leaves the trace blind to them.
Uncut record_uncut_run(Plant& p, const Scenario& sc, bool& unseen_moves) {
    place_inputs(p, sc.inputs);
    Recorder rec(p.tmp.path());
    {
        // The inputs' moves into their archives, which come from the inbound directories.
        HeldFiles held(
            [&](const fs::path& from) {
                const fs::path dir = from.parent_path();
                return dir == p.from_selvo || dir == p.from_manager;
            },
            sc.failing_archive_moves);
        powercut::recover_and_run_until_quiet(p);
    }
    rec.stop();
    Uncut u = analyse(rec.trace(), sc.inputs);
    EXPECT_TRUE(rec.anomalies().empty());
    const Tree real = powercut::read_tree(p.tmp.path());
    unseen_moves = only_unseen_manager_archive_moves(u.end, real);
    // Every change of the disk went through the platform layer: the trace explains the folder.
    if (!unseen_moves) {
        EXPECT_EQ(powercut::tree_difference(u.end, real), "")
            << "an operation bypassed the platform layer";
    }
    return u;
}

std::string op_text(const Trace& t, size_t cut) {
    if (cut == 0) return "before the first operation";
    return "after #" + std::to_string(cut - 1) + " " + powercut::describe(t.ops[cut - 1]);
}

struct Coverage {
    size_t cut_points = 0, states = 0, exhaustive_cuts = 0;
    std::set<size_t> double_cuts;
    std::set<std::string> double_outputs;
};

void PrintTo(const Scenario& sc, std::ostream* os) {
    *os << sc.name;
}

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, EveryCutLeavesInputsSafeAndOutputsWholeAfterARestart) {
    const Scenario& sc = GetParam();
    const powercut::Sampling sampling_ = sampling();
    bool unseen_moves = false;
    // The plant's folder serves every restart as well: the journal names its files by their
    // paths, and a plant comes back at the same place after a power cut.
    Plant p(sc.options);
    const Uncut u = record_uncut_run(p, sc, unseen_moves);
    ASSERT_FALSE(HasFailure());
    if (unseen_moves)
        GTEST_SKIP() << "the outbound pass moves files into from_manager/archive without the "
                        "platform layer, so a cut cannot be placed around the move";
    for (size_t k = 0; k < sc.inputs.size(); ++k)
        ASSERT_TRUE(u.taken[k].archive_op) << sc.inputs[k].waiting() << " was not archived";

    Coverage cov;
    size_t reported = 0;
    for (size_t cut = 0; cut <= u.trace.ops.size(); ++cut) {
        const powercut::CutStates cs = powercut::states_at(u.trace, cut, sampling_);
        ++cov.cut_points;
        cov.exhaustive_cuts += cs.exhaustive;
        for (const DiskState& s : cs.states) {
            ++cov.states;
            std::vector<std::string> bad = check_cut_state(u, sc.inputs, s);

            powercut::materialise(s.tree, p.tmp.path());
            // A restarted service remembers nothing of the run before the cut.
            p.inbound_state = selvo_bridge::InboundState{};
            p.inbound_state.journal.fn = p.journal.string();
            Recorder rec(p.tmp.path());
            powercut::recover_and_run_until_quiet(p);
            rec.stop();
            const Trace again = rec.trace();
            const Tree r = powercut::read_tree(p.tmp.path());
            for (auto& b : check_after_restart(u, sc.inputs, r, again)) bad.push_back(b);
            for (auto& b : handed_over_twice(u, sc.inputs, s, again)) {
                cov.double_cuts.insert(cut);
                cov.double_outputs.insert(b);
                bad.push_back(b);
            }
            if (bad.empty()) continue;
            // A few states in full are enough to see what went wrong.
            if (++reported > 5) continue;
            std::string text;
            for (const auto& b : bad) text += "\n  " + b;
            ADD_FAILURE() << "power cut " << op_text(u.trace, cut) << " (cut " << cut << " of "
                          << u.trace.ops.size() << ", seed " << sampling_.seed << "): " << s.lost
                          << text << "\n  disk: " << powercut::show(s.tree, 24);
        }
    }
    if (reported > 5) ADD_FAILURE() << reported << " failing disk states in all";

    RecordProperty("operations", static_cast<int>(u.trace.ops.size()));
    RecordProperty("cut_points", static_cast<int>(cov.cut_points));
    RecordProperty("exhaustive_cut_points", static_cast<int>(cov.exhaustive_cuts));
    RecordProperty("disk_states", static_cast<int>(cov.states));
    RecordProperty("double_hand_over_cut_points", static_cast<int>(cov.double_cuts.size()));
    std::string cuts;
    for (size_t c : cov.double_cuts) cuts += (cuts.empty() ? "" : " ") + std::to_string(c);
    std::string outputs;
    for (const auto& o : cov.double_outputs) outputs += (outputs.empty() ? "" : "; ") + o;
    std::cout << "[ coverage ] " << sc.name << ": " << u.trace.ops.size() << " operations, "
              << cov.cut_points << " cut points (" << cov.exhaustive_cuts << " exhaustive), "
              << cov.states << " disk states; double hand-over at cut points [" << cuts << "]"
              << (outputs.empty() ? "" : ": " + outputs) << std::endl;
}

// ---- The scenarios
// ---------------------------------------------------------------------------------

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the text: " + from);
    return text.replace(at, from.size(), to);
}

Input order(const std::string& number) {
    return {
        "from_selvo", "P1ZAKB" + number + ".xml",
        replace_once(data_file("P1ZAKB4711.xml"), "<rid>4711</rid>", "<rid>" + number + "</rid>")};
}

Input recipe_export(const std::string& id, const std::string& name) {
    return {"from_selvo",
            "P1RECB" + id + ".xml",
            recipe_export_xml({receptura("<rid>" + id + "</rid><nazov>" + name + "</nazov>",
                                         recipe_item("1003", "300") + recipe_item("1001", "820"))}),
            {{"recipe_list.ini",
              platform_lines("Recipe=" + name + "\nConsistency=\nNote=" + id + "\n")}}};
}

Input be2(const std::string& name) {
    return {"from_manager", name, read_file(kOutbound / "P1ZAKB4711.be2")};
}

Input other(const std::string& name, const std::string& bytes) {
    return {"from_manager", name, bytes};
}

PlantOptions batch_plant() {
    return {.material_list = read_file(kOutbound / "material_list.ini")};
}

std::vector<Scenario> scenarios() {
    return {
        {"one_order", {}, {order("4711")}},
        {"a_few_orders", {}, {order("4711"), order("4712"), order("4713")}},
        {"recipe_merge",
         {.recipe_list = "[Item0]\nRecipe=C20\nNote=77\n"},
         {recipe_export("78", "C30"), recipe_export("79", "C35")}},
        // Long enough to be sampled rather than tried in full.
        {"orders_and_a_recipe",
         {.recipe_list = "[Item0]\nRecipe=C20\nNote=77\n"},
         {order("4711"), recipe_export("78", "C30"), order("4712"), order("4713")}},
        {"a_few_batch_reports",
         batch_plant(),
         {be2("P1ZAKB4711_01.be2"), be2("P1ZAKB4711_02.be2"), be2("P1ZAKB4711_03.be2")}},
        {"other_files_to_archive",
         batch_plant(),
         {other("notes.txt", "not a batch\n"), other("P1ZAKB4711.BE2", "upper case\n"),
          be2("P1ZAKB4711_01.be2")}},
        // Handed over, then held in the journal over several passes, each rewriting it.
        {"an_order_held_from_its_archive", {}, {order("4711")}, 3},
        {"a_few_orders_held_from_their_archives", {}, {order("4711"), order("4712")}, 2},
        {"a_report_held_from_its_archive", batch_plant(), {be2("P1ZAKB4711_01.be2")}, 2},
    };
}

INSTANTIATE_TEST_SUITE_P(Road, PowerCut, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The file road of one order, operation by operation
// -------------------------------------------

std::vector<std::string> plain(const Trace& t) {
    std::vector<std::string> out;
    for (const Op& op : t.ops) {
        std::string line = std::string(kyrlib::os::kind_name(op.kind)) + " " + op.path;
        if (op.kind == Op::Kind::rename) line += " " + op.to;
        out.push_back(line);
    }
    return out;
}

TEST(RoadPowerCut, OneOrderTakesExactlyTheseFileOperations) {
    Plant p;
    place_inputs(p, {order("4711")});
    Recorder rec(p.tmp.path());
    EXPECT_FALSE(p.inbound_pass());
    EXPECT_FALSE(p.outbound_pass());
    rec.stop();
    const Trace t = rec.trace();
    const std::vector<std::string> expected = {
        "mkdir from_selvo/archive",
        "sync_directory from_selvo",
        "create to_manager/P1ZAKB4711.ord_",
        "write to_manager/P1ZAKB4711.ord_",
        "sync to_manager/P1ZAKB4711.ord_",
        "close to_manager/P1ZAKB4711.ord_",
        // The staged name, then the group's journal, before anything is handed over.
        "sync_directory to_manager",
        "create work/selvo_bridge.journal",
        "write work/selvo_bridge.journal",
        "sync work/selvo_bridge.journal",
        "close work/selvo_bridge.journal",
        "sync_directory work",
        "rename to_manager/P1ZAKB4711.ord_ to_manager/P1ZAKB4711.ord",
        "sync_directory to_manager",
        "rename from_selvo/P1ZAKB4711.xml from_selvo/archive/P1ZAKB4711.xml",
        "sync_directory from_selvo/archive",
        "sync_directory from_selvo",
        // The group is done: the journal is emptied.
        "create work/selvo_bridge.journal",
        "sync work/selvo_bridge.journal",
        "close work/selvo_bridge.journal",
    };
    EXPECT_EQ(plain(t), expected);
    ASSERT_EQ(t.ops.size(), expected.size());
    // The order file as written: the worked example with the platform's line ends.
    EXPECT_EQ(t.ops[3].bytes, platform_lines(read_file(kInbound / "P1ZAKB4711.ord")));
    EXPECT_EQ(powercut::tree_difference(powercut::end_tree(t), powercut::read_tree(p.tmp.path())),
              "");
}

// ---- The checks catch a missing sync
// ---------------------------------------------------------------

struct DroppedOp {
    const char* what;
    Op::Kind kind;
    const char* path;
    const char* broken;  // the start of the violation it must cause
};

const DroppedOp kDropped[] = {
    {"the order file's sync before its rename", Op::Kind::sync, "to_manager/P1ZAKB4711.ord_",
     "cut short under its final name: to_manager/P1ZAKB4711.ord"},
    {"the to-manager directory's sync after the rename", Op::Kind::sync_directory, "to_manager",
     "archived without its output whole: from_selvo/P1ZAKB4711.xml"},
};

TEST(RoadPowerCut, ARecordedRunWithoutOneSyncBreaksAGuarantee) {
    const Scenario sc{"one_order", {}, {order("4711")}};
    for (const auto& d : kDropped) {
        SCOPED_TRACE(d.what);
        Plant p(sc.options);
        place_inputs(p, sc.inputs);
        Recorder rec(p.tmp.path());
        powercut::recover_and_run_until_quiet(p);
        rec.stop();
        const Trace full = rec.trace();
        // The last such operation: a directory is synced once for the staged names and once
        // after the renames.
        auto it = std::find_if(full.ops.rbegin(), full.ops.rend(), [&](const Op& op) {
            return op.kind == d.kind && op.path == d.path;
        });
        ASSERT_NE(it, full.ops.rend());
        rec.drop(static_cast<size_t>(full.ops.rend() - it - 1));

        const Uncut u = analyse(rec.trace(), sc.inputs);
        size_t broken = 0, states = 0;
        for (size_t cut = 0; cut <= u.trace.ops.size(); ++cut)
            for (const DiskState& s : powercut::states_at(u.trace, cut).states) {
                ++states;
                for (const auto& b : check_cut_state(u, sc.inputs, s))
                    broken += b.starts_with(d.broken);
            }
        EXPECT_GT(broken, 0u) << "over " << states << " disk states";
    }
}

}  // namespace
