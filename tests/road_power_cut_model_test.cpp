// tests/road_power_cut_model_test.cpp
//
// The model of a power cut on its own: small hand-written traces and the disk states it allows at
// a cut, so that the file-road tests built on it check what a disk really may leave behind. Also
// the recorder that makes the traces, on the platform layer's real operations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "power_cut.hpp"
#include "test_support.hpp"

namespace {

using namespace powercut;
using K = Op::Kind;

// A null bytes pointer makes a directory node and any other pointer a file holding those bytes, so
// a file can be empty. A path given twice keeps its last entry, because each pair assigns
// `t[rel]`.
Tree tree(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Tree t;
    for (const auto& [rel, bytes] : entries) {
        if (bytes)
            t[rel] = Node{false, bytes};
        else
            t[rel] = Node{true, {}};
    }
    return t;
}

// The null bytes value that tree() turns into a directory node.
constexpr const char* kDirEntry = nullptr;

// `cut` is how many leading operations of `ops` were done when the power failed. With 0 only the
// starting tree can remain; with `ops.size()` every operation counts, durable or not.
struct ModelCase {
    const char* name;
    Tree start;
    std::vector<Op> ops;
    size_t cut;
    std::set<std::string> allowed;  // show() of every state the cut may leave
};

// A file written whole under a temporary name and renamed over its final name, as the passes do.
std::vector<Op> publish(bool file_sync, bool dir_sync) {
    // Operations on one file's contents carry the same number in the fourth field; pure name
    // operations carry -1. With both syncs the order is 0 create, 1 write, 2 sync, 3 close, 4
    // rename, 5 sync_directory. The durability cases below rely on that numbering.
    std::vector<Op> ops = {{K::create, "d/f_", {}, 0, {}}, {K::write, "d/f_", {}, 0, "new!"}};
    if (file_sync) ops.push_back({K::sync, "d/f_", {}, 0, {}});
    ops.push_back({K::close, "d/f_", {}, 0, {}});
    ops.push_back({K::rename, "d/f_", "d/f", -1, {}});
    if (dir_sync) ops.push_back({K::sync_directory, "d", {}, -1, {}});
    return ops;
}

// In show() form a directory ends in '/', a file reads path=contents, and entries are separated by
// spaces. For example, "d/ d/f=old d/f_=new!" is the old file beside a whole, not yet renamed
// temporary one.
const std::vector<ModelCase> kModel = {
    {"no cut yet: the starting tree only",
     tree({{"d", kDirEntry}, {"d/f", "old"}}),
     publish(true, true),
     0,
     {"d/ d/f=old"}},
    {"written but never synced: the data may be lost, or its tail cut",
     tree({{"d", kDirEntry}}),
     {{K::create, "d/f", {}, 0, {}},
      {K::write, "d/f", {}, 0, "0123456789"},
      {K::close, "d/f", {}, 0, {}},
      {K::sync_directory, "d", {}, -1, {}}},
     4,
     {"d/ d/f=", "d/ d/f=0", "d/ d/f=01234", "d/ d/f=012345678", "d/ d/f=0123456789"}},
    {"synced data under a synced name survives whole",
     tree({{"d", kDirEntry}}),
     {{K::create, "d/f", {}, 0, {}},
      {K::write, "d/f", {}, 0, "abcd"},
      {K::sync, "d/f", {}, 0, {}},
      {K::write, "d/f", {}, 0, "xy"},
      {K::close, "d/f", {}, 0, {}},
      {K::sync_directory, "d", {}, -1, {}}},
     6,
     {"d/ d/f=abcd", "d/ d/f=abcdx", "d/ d/f=abcdxy"}},
    {"a creation is not durable before its directory is synced",
     tree({{"d", kDirEntry}}),
     {{K::create, "d/f", {}, 0, {}}, {K::write, "d/f", {}, 0, "ab"}, {K::sync, "d/f", {}, 0, {}}},
     3,
     {"d/", "d/ d/f=ab"}},
    {"a rename is not durable without the directory sync",
     tree({{"d", kDirEntry}, {"d/f", "old"}}),
     publish(true, false),
     5,
     {"d/ d/f=old d/f_=new!", "d/ d/f=new!", "d/ d/f=old"}},
    {"a rename is durable after the directory sync",
     tree({{"d", kDirEntry}, {"d/f", "old"}}),
     publish(true, true),
     6,
     {"d/ d/f=new!"}},
    {"without the file sync the renamed file may be empty or short under its final name",
     tree({{"d", kDirEntry}, {"d/f", "old"}}),
     publish(false, true),
     5,
     {"d/ d/f=", "d/ d/f=n", "d/ d/f=ne", "d/ d/f=new", "d/ d/f=new!"}},
    {"a move between directories needs both directories synced",
     tree({{"a", kDirEntry}, {"b", kDirEntry}, {"a/x", "1"}}),
     {{K::rename, "a/x", "b/x", -1, {}}, {K::sync_directory, "b", {}, -1, {}}},
     2,
     {"a/ a/x=1 b/", "a/ b/ b/x=1"}},
    {"a move between directories with both synced",
     tree({{"a", kDirEntry}, {"b", kDirEntry}, {"a/x", "1"}}),
     {{K::rename, "a/x", "b/x", -1, {}},
      {K::sync_directory, "b", {}, -1, {}},
      {K::sync_directory, "a", {}, -1, {}}},
     3,
     {"a/ b/ b/x=1"}},
    {"a new directory lost takes nothing with it: what was moved into it stays where it was",
     tree({{"in", kDirEntry}, {"in/x", "1"}}),
     {{K::mkdir, "in/archive", {}, -1, {}},
      {K::rename, "in/x", "in/archive/x", -1, {}},
      {K::sync_directory, "in/archive", {}, -1, {}}},
     3,
     {"in/ in/x=1", "in/ in/archive/ in/x=1", "in/ in/archive/ in/archive/x=1"}},
    {"a removal is not durable before its directory is synced",
     tree({{"d", kDirEntry}, {"d/f", "1"}}),
     {{K::remove, "d/f", {}, -1, {}}},
     1,
     {"d/", "d/ d/f=1"}},
    {"emptying an existing file: the old content, or any prefix of the new",
     tree({{"f", "old"}}),
     {{K::create, "f", {}, 0, {}}, {K::write, "f", {}, 0, "new!"}, {K::close, "f", {}, 0, {}}},
     3,
     {"f=old", "f=", "f=n", "f=ne", "f=new", "f=new!"}},
    {"appending: the old content stays, the new tail may be cut",
     tree({{"log", "ab"}}),
     {{K::append, "log", {}, 0, {}},
      {K::write, "log", {}, 0, "cdef"},
      {K::close, "log", {}, 0, {}}},
     3,
     {"log=ab", "log=abc", "log=abcd", "log=abcde", "log=abcdef"}},
    {"operations after the cut do not count",
     tree({{"d", kDirEntry}, {"d/f", "old"}}),
     publish(true, true),
     4,
     {"d/ d/f=old d/f_=new!", "d/ d/f=old"}},
};

// A set drops both order and duplicates, so comparisons ignore the order in which states_at lists
// its states.
std::set<std::string> shown(const CutStates& cs) {
    std::set<std::string> out;
    for (const auto& s : cs.states) out.insert(show(s.tree));
    return out;
}

// Every case here is small enough to be enumerated in full. The size check catches a state listed
// twice, which the set comparison alone would hide.
TEST(PowerCutModel, StatesAllowedAtACut) {
    for (const auto& c : kModel) {
        SCOPED_TRACE(c.name);
        const CutStates cs = states_at(Trace{c.start, c.ops}, c.cut);
        EXPECT_TRUE(cs.exhaustive);
        EXPECT_EQ(shown(cs), c.allowed);
        // Every state is told apart once.
        EXPECT_EQ(cs.states.size(), c.allowed.size());
    }
}

// durable() asks whether the name change made by operation `op` survives a cut after `cut`
// operations. Cut 5 stops just before the directory sync at index 5, and cut 6 includes it.
TEST(PowerCutModel, DurabilityOfNameChanges) {
    const Trace t{tree({{"d", kDirEntry}, {"d/f", "old"}}), publish(true, true)};
    struct Case {
        size_t op, cut;
        bool durable;
    };
    // The third case asks about op 0 with cut 6. The creation of d/f_ is made durable by the same
    // directory sync as the rename.
    const Case cases[] = {
        {4, 5, false},  // the rename before the directory sync
        {4, 6, true},   // and after it
        {0, 6, true},   // the creation of the temporary name, synced with the same directory
        {1, 6, false},  // a write is no change of names
        {4, 4, false},  // not yet done at the cut
    };
    for (const auto& c : cases)
        EXPECT_EQ(durable(t, c.op, c.cut), c.durable) << "op " << c.op << " cut " << c.cut;
}

// Without the file sync the trace is create, write, close, rename (index 3), sync_directory. So
// renamed_content(t, 3) is what that rename moved, and renamed_contents maps each final name to
// every content renamed into it.
TEST(PowerCutModel, TheWholeTraceAndWhatWasRenamed) {
    const Trace t{tree({{"d", kDirEntry}, {"d/f", "old"}}), publish(false, true)};
    EXPECT_EQ(show(end_tree(t)), "d/ d/f=new!");
    EXPECT_EQ(renamed_content(t, 3), "new!");
    EXPECT_EQ(renamed_contents(t),
              (std::map<std::string, std::set<std::string>>{{"d/f", {"new!"}}}));
}

// Twelve files of three operations each make 36 operations. That is above `exhaustive_up_to`, and
// the combinations exceed `max_combinations`, so states_at samples instead of enumerating.
TEST(PowerCutModel, LongRunsAreSampledReproduciblyWithTheRunItselfAndTheWorstCase) {
    std::vector<Op> ops;
    for (int i = 0; i < 12; ++i) {
        const std::string f = "d/f" + std::to_string(i);
        ops.push_back({K::create, f, {}, i, {}});
        ops.push_back({K::write, f, {}, i, "0123456789"});
        ops.push_back({K::close, f, {}, i, {}});
    }
    const Trace t{tree({{"d", kDirEntry}}), ops};
    const Sampling s{
        .exhaustive_up_to = 30, .max_combinations = 4096, .sample_per_cut = 8, .seed = 7};
    const CutStates cs = states_at(t, ops.size(), s);
    EXPECT_FALSE(cs.exhaustive);
    EXPECT_GT(cs.combinations, 4096u);
    ASSERT_GE(cs.states.size(), 2u);
    // At most the eight samples plus the two fixed states checked below.
    EXPECT_LE(cs.states.size(), 10u);
    // The first state is the whole run applied. The second is the worst case, in which every
    // unsynced file is lost and only "d/" remains.
    EXPECT_EQ(show(cs.states[0].tree), show(end_tree(t)));
    EXPECT_EQ(show(cs.states[1].tree), "d/");
    // The same seed gives the same sample, and seed 8 gives a different one.
    EXPECT_EQ(shown(states_at(t, ops.size(), s)), shown(cs));
    Sampling other = s;
    other.seed = 8;
    EXPECT_NE(shown(states_at(t, ops.size(), other)), shown(cs));
}

// ---- the recorder -------------------------------------------------------------------------------

TEST(PowerCutRecorder, RecordsTheLayersOperationsBelowItsFolderOnly) {
    // The write into `elsewhere` and the write after stop() must be absent from the trace. Only
    // operations below the recorder's folder, made while it records, count.
    testsupport::TempDir dir;
    testsupport::TempDir elsewhere;
    fs::create_directory(dir / "d");
    testsupport::write_file(dir / "d" / "f", "old");
    Recorder rec(dir.path());
    kyrlib::files::write_file_atomic(dir / "d" / "f", "new!");
    kyrlib::files::write_file_atomic(elsewhere / "g", "other");
    std::error_code ec;
    kyrlib::os::create_directory(dir / "d" / "sub", ec);
    rec.stop();
    kyrlib::files::write_file_atomic(dir / "d" / "late", "not seen");

    const Trace t = rec.trace();
    std::vector<std::string> seen;
    for (const Op& op : t.ops) seen.push_back(describe(op));
    // write_file_atomic records the same sequence as publish(true, true), which is why the model
    // cases can stand for the real passes.
    EXPECT_EQ(seen, (std::vector<std::string>{"create d/f_", "write d/f_ (4 bytes)", "sync d/f_",
                                              "close d/f_", "rename d/f_ d/f", "sync_directory d",
                                              "mkdir d/sub"}));
    EXPECT_EQ(show(t.start), "d/ d/f=old");
    // No operation was seen that the recorder could not fit into its trace.
    EXPECT_TRUE(rec.anomalies().empty());
    // What the trace says the run left is what the disk holds (but for the write after stop()).
    Tree real = read_tree(dir.path());
    // d/late was written after stop(), so the trace cannot explain it.
    real.erase("d/late");
    EXPECT_EQ(tree_difference(end_tree(t), real), "");

    // Without the file's sync, the model lets the renamed file be cut short.
    rec.drop(2);
    const CutStates cs = states_at(rec.trace(), rec.trace().ops.size() - 1);
    EXPECT_TRUE(shown(cs).count("d/ d/f="));
}

// materialise must replace what the folder held. "stale" is not in `t`, so any leftover would show
// up in tree_difference; "g" checks that an empty file survives the round trip.
TEST(PowerCutRecorder, MaterialisedStatesReadBackTheSame) {
    testsupport::TempDir dir;
    const Tree t = tree({{"a", kDirEntry}, {"a/b", kDirEntry}, {"a/b/f", "x"}, {"g", ""}});
    testsupport::write_file(dir / "stale", "gone afterwards");
    materialise(t, dir.path());
    EXPECT_EQ(tree_difference(t, read_tree(dir.path())), "");
}

}  // namespace
