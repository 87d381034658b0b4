// tests/support/power_cut.hpp
//
// What a power cut can leave on the disk. A recorder watches every file operation the platform
// layer performs below a plant folder; a model of the disk then tells, for a cut after any number
// of those operations, which disk states the cut may leave behind:
//   - data written to a file is durable once that file is synced;
//   - a creation, rename, removal or new directory is durable once the directory it changes is
//     synced (a move between directories: once both are);
//   - anything not durable at the cut may be lost, each independently of the others, and a file's
//     unsynced tail may be cut at any byte; the model tries none of it, one byte, half of it, all
//     but one byte and all of it.
// A rename or removal that finds its file gone (because its creation was lost) does nothing, and
// nothing is created in a directory that was lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kyrlib/platform/os.hpp"

namespace testsupport {
struct Plant;
}

namespace powercut {

namespace fs = std::filesystem;

// ---- Trees --------------------------------------------------------------------------------------

// A file (its bytes) or a directory.
struct Node {
    bool dir = false;
    std::string bytes;
    bool operator==(const Node&) const = default;
};
// Everything below a folder, by relative path in generic form ("from_selvo/archive/a.xml").
using Tree = std::map<std::string, Node>;

Tree read_tree(const fs::path& root);
// Makes `root` (created when missing) hold exactly `tree`.
void materialise(const Tree& tree, const fs::path& root);
// One line per path where the trees differ; empty when they are equal.
std::string tree_difference(const Tree& expected, const Tree& actual);
// "d/ d/f=bytes ..." with bytes shown as they are, up to `max_bytes` of each file: for messages and
// small test tables.
std::string show(const Tree& tree, size_t max_bytes = std::string::npos);

// ---- The recorded operations --------------------------------------------------------------------

struct Op {
    using Kind = kyrlib::os::FileEvent::Kind;
    Kind kind;
    // The file or directory; for write, sync and close the file the descriptor was opened on. The
    // plant folder itself is "".
    std::string path;
    std::string to;     // the target of a rename
    int handle = -1;    // create, append, write, sync, close: which opening of a file, from 0
    std::string bytes;  // write
};

// "rename to_manager/a.ord_ to_manager/a.ord", "write to_manager/a.ord_ (24 bytes)".
std::string describe(const Op& op);

// The starting tree (all of it durable) and the operations of a run, in order.
struct Trace {
    Tree start;
    std::vector<Op> ops;
};

// Records what the platform layer does below `root`, from construction to stop(). Operations
// elsewhere (the test program's own log) are left out.
class Recorder : public kyrlib::os::FileObserver {
public:
    // Reads the starting tree and starts watching.
    explicit Recorder(const fs::path& root);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void stop();
    Trace trace() const;
    // Takes the operation at `index` out of the recorded trace, as if it had never been done: a
    // way to see the checks over a trace fail when, say, a sync is missing.
    void drop(size_t index);
    // Renames into or out of the folder from elsewhere, which the model cannot follow.
    std::vector<std::string> anomalies() const;

    void on_file_event(const kyrlib::os::FileEvent& e) override;

private:
    // The path relative to the root, or nothing when it lies outside.
    bool relative(const fs::path& p, std::string& out) const;

    fs::path root_;
    bool watching_ = false;
    kyrlib::os::FileObserver* previous_ = nullptr;
    mutable std::mutex mutex_;
    Trace trace_;
    std::map<int, std::pair<int, std::string>> open_;  // descriptor -> handle, path
    int next_handle_ = 0;
    std::vector<std::string> anomalies_;
};

// ---- The model ----------------------------------------------------------------------------------

// The tree the whole trace leaves when nothing is lost: what the disk holds after the run.
Tree end_tree(const Trace& trace);

// Whether the creation, rename, removal or mkdir at `op` is durable once the first `cut`
// operations have happened. False for other kinds.
bool durable(const Trace& trace, size_t op, size_t cut);

// Every whole content that was renamed onto a name in the trace, by that name.
std::map<std::string, std::set<std::string>> renamed_contents(const Trace& trace);
// The content of the file that the rename at `op` moved.
std::string renamed_content(const Trace& trace, size_t op);

struct Sampling {
    // Runs of at most this many operations: every combination at every cut point ...
    size_t exhaustive_up_to = 30;
    // ... as long as a cut point has no more than this many; beyond either bound, a sample.
    uint64_t max_combinations = 4096;
    // The sample of one cut point: this many random combinations, plus the two extremes
    // (everything kept and whole, everything lost and cut shortest).
    size_t sample_per_cut = 16;
    uint64_t seed = 1;
};

struct DiskState {
    size_t cut = 0;
    // What the cut took away, for messages: lost operations and shortened files.
    std::string lost;
    Tree tree;
};

struct CutStates {
    size_t cut = 0;
    uint64_t combinations = 0;  // as the model counts them (saturated)
    bool exhaustive = false;
    std::vector<DiskState> states;  // distinct trees only
};

// The disk states the model allows when the power goes after the first `cut` operations.
CutStates states_at(const Trace& trace, size_t cut, const Sampling& sampling = {});

// ---- The restart
// ----------------------------------------------------------------------------------

// What the service does when it is started again on a plant folder: whatever it does at start-up
// before its loop, then cycles of the loop (the inbound pass, then the outbound pass) until a
// cycle leaves both inbound directories as it found them. Returns the number of cycles run.
int recover_and_run_until_quiet(testsupport::Plant& plant, int max_cycles = 20);

}  // namespace powercut
