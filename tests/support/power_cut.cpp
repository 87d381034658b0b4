// tests/support/power_cut.cpp
#include "power_cut.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/journal.hpp"

namespace powercut {

// ---- Trees --------------------------------------------------------------------------------------

Tree read_tree(const fs::path& root) {
    // Each entry under root is keyed by its generic relative path such as "a/b.txt", directories
    // with no bytes and files with their whole content; root itself gets no entry.
    Tree t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_directory())
            t[rel] = Node{true, {}};
        else
            t[rel] = Node{false, testsupport::read_file(it->path())};
    }
    return t;
}

// root is emptied first, so afterwards it holds exactly the tree and nothing a previous state left
// behind.
void materialise(const Tree& tree, const fs::path& root) {
    fs::create_directories(root);
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    // Map order puts every directory before what lies in it.
    for (const auto& [rel, node] : tree) {
        const fs::path p = root / rel;
        if (node.dir) {
            // create_directory, not create_directories: the parent must already exist, which the
            // map order gives whenever the tree lists every directory, as read_tree does.
            fs::create_directory(p);
            continue;
        }
        // trunc together with the emptied root means the bytes written are the file's whole
        // content.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << node.bytes;
        if (!f) throw std::runtime_error("cannot write " + p.string());
    }
}

namespace {
// Up to 40 bytes are shown whole; a 100-byte file shows its first 20 bytes, then "...' (100
// bytes)".
std::string shown_bytes(const std::string& b) {
    if (b.size() <= 40) return "'" + b + "'";
    return "'" + b.substr(0, 20) + "...' (" + std::to_string(b.size()) + " bytes)";
}
}  // namespace

// An empty result means the trees are equal; the expected side's missing, kind and content
// problems come first, then the paths that only actual has.
std::string tree_difference(const Tree& expected, const Tree& actual) {
    std::string out;
    for (const auto& [rel, node] : expected) {
        auto it = actual.find(rel);
        if (it == actual.end())
            out += "missing: " + rel + "\n";
        else if (it->second.dir != node.dir)
            out += "kind differs: " + rel + "\n";
        else if (it->second.bytes != node.bytes)
            out += "content differs: " + rel + ": expected " + shown_bytes(node.bytes) + ", is " +
                   shown_bytes(it->second.bytes) + "\n";
    }
    for (const auto& [rel, node] : actual)
        if (!expected.count(rel)) out += "unexpected: " + rel + "\n";
    return out;
}

// All entries go on one line separated by spaces: directories with a trailing slash, files as
// rel=bytes up to max_bytes, larger files by their size only.
std::string show(const Tree& tree, size_t max_bytes) {
    std::string out;
    for (const auto& [rel, node] : tree) {
        if (!out.empty()) out += ' ';
        if (node.dir)
            out += rel + "/";
        else if (node.bytes.size() <= max_bytes)
            out += rel + "=" + node.bytes;
        else
            out += rel + "=(" + std::to_string(node.bytes.size()) + " bytes)";
    }
    return out;
}

// ---- The recorded operations --------------------------------------------------------------------

std::string describe(const Op& op) {
    // The root itself has an empty path and shows as "."; a rename adds its destination, a write
    // its byte count.
    std::string out =
        std::string(kyrlib::os::kind_name(op.kind)) + " " + (op.path.empty() ? "." : op.path);
    if (op.kind == Op::Kind::rename) out += " " + op.to;
    if (op.kind == Op::Kind::write) out += " (" + std::to_string(op.bytes.size()) + " bytes)";
    return out;
}

// root_ is made absolute and normalised so relative() can compare any event path with it; the
// start tree is read before the observer is installed, so the trace starts from the tree as it
// lay.
Recorder::Recorder(const fs::path& root)
    : root_(fs::absolute(root).lexically_normal()), trace_{read_tree(root), {}} {
    // set_file_observer hands back the observer it replaced, which stop() puts back; watching_
    // keeps the destructor from restoring it a second time after an explicit stop().
    previous_ = kyrlib::os::set_file_observer(this);
    watching_ = true;
}

Recorder::~Recorder() {
    stop();
}

void Recorder::stop() {
    if (!watching_) return;
    kyrlib::os::set_file_observer(previous_);
    watching_ = false;
}

Trace Recorder::trace() const {
    // The lock keeps the copy from racing on_file_event, which takes the same mutex.
    std::lock_guard lock(mutex_);
    return trace_;
}

void Recorder::drop(size_t index) {
    std::lock_guard lock(mutex_);
    // Erasing shifts every later operation down by one index, so indices taken from an earlier
    // trace() no longer match.
    if (index >= trace_.ops.size()) throw std::out_of_range("no recorded operation to drop");
    trace_.ops.erase(trace_.ops.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<std::string> Recorder::anomalies() const {
    std::lock_guard lock(mutex_);
    return anomalies_;
}

bool Recorder::relative(const fs::path& p, std::string& out) const {
    // E.g. with root /t: /t/a/b gives "a/b", /t itself gives "." and so the empty string, and /x
    // gives "../x" and is refused.
    const fs::path rel = fs::absolute(p).lexically_normal().lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return false;
    out = rel == "." ? std::string() : rel.generic_string();
    // A path written with a trailing separator names the same directory.
    while (!out.empty() && out.back() == '/') out.pop_back();
    return true;
}

// Descriptors become handle numbers from next_handle_ that are never reused while the recorder
// lives, so two files opened on the same descriptor number in turn stay apart in the trace.
void Recorder::on_file_event(const kyrlib::os::FileEvent& e) {
    using K = kyrlib::os::FileEvent::Kind;
    std::lock_guard lock(mutex_);
    std::string rel, to;
    switch (e.kind) {
        case K::create:
        case K::append: {
            // A descriptor number is used again once closed; only this opening counts now.
            open_.erase(e.fd);
            // The erase above has already run for an opening outside root, so a stale entry cannot
            // claim that descriptor's later writes.
            if (!relative(*e.p, rel)) return;
            const int h = next_handle_++;
            open_[e.fd] = {h, rel};
            trace_.ops.push_back({e.kind, rel, {}, h, {}});
            return;
        }
        case K::write:
        case K::sync:
        case K::close: {
            auto it = open_.find(e.fd);
            // Writes, syncs and closes on descriptors opened outside root or before recording
            // began are ignored.
            if (it == open_.end()) return;
            const auto [h, path] = it->second;
            trace_.ops.push_back({e.kind, path, {}, h, std::string(e.bytes)});
            if (e.kind == K::close) open_.erase(it);
            return;
        }
        case K::rename: {
            const bool from_in = relative(*e.p, rel);
            const bool to_in = relative(*e.to, to);
            // Only renames with both ends inside root are recorded; one end inside is an anomaly,
            // since the model cannot follow a file in or out, and neither end inside is ignored.
            if (from_in && to_in)
                trace_.ops.push_back({Op::Kind::rename, rel, to, -1, {}});
            else if (from_in || to_in)
                anomalies_.push_back("rename " + e.p->string() + " " + e.to->string());
            return;
        }
        case K::sync_directory:
        case K::remove:
        case K::mkdir: {
            // Removals, directory creations and directory syncs outside root are dropped.
            if (!relative(*e.p, rel)) return;
            trace_.ops.push_back({e.kind, rel, {}, -1, {}});
            return;
        }
    }
}

// ---- The model ----------------------------------------------------------------------------------

namespace {

// kDir marks a directory in Names and NameOp; inode indices start at 0, so it never clashes with a
// file.
constexpr int kDir = -1;

std::string parent_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A strict descendant only: "a/b" is under "a", while "ab" and "a" itself are not.
bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

struct Inode {
    std::string current;     // everything written
    std::string synced;      // what the last sync made durable
    // Set when a create empties an existing file and cleared by a sync; it tells content_choices
    // that current does not extend synced.
    bool truncated = false;  // emptied since the last sync
};

// A change of the names in a directory.
struct NameOp {
    enum What { link, move, unlink, mkdir } what;
    size_t index;
    std::string path, to;
    int inode = kDir;
    std::vector<std::string> dirs;  // the directories it changes
};

using Names = std::map<std::string, int>;  // path -> inode, kDir for a directory

// The trace up to the cut with nothing lost.
struct Walk {
    std::vector<Inode> inodes;
    Names names;
    std::vector<NameOp> name_ops;
    std::vector<std::pair<size_t, std::string>> dir_syncs;
    std::map<int, int> handles;     // handle -> inode
    std::map<size_t, int> renamed;  // rename op -> inode moved
};

// Each starting file gets its own inode with current and synced both equal to its bytes, so what
// lay there before the run counts as durable. Inodes are numbered in map order, which replay
// relies on.
Names start_names(const Tree& start, std::vector<Inode>& inodes) {
    Names names;
    for (const auto& [rel, node] : start) {
        if (node.dir) {
            names[rel] = kDir;
            continue;
        }
        names[rel] = static_cast<int>(inodes.size());
        inodes.push_back({node.bytes, node.bytes, false});
    }
    return names;
}

// names.at throws for an unknown from; callers check first. For a directory, the entries found
// under it right after it in the map go along with the prefix rewritten, e.g. from "a" to "b"
// turns "a/x" into "b/x".
void move_names(Names& names, const std::string& from, const std::string& to) {
    const int what = names.at(from);
    std::vector<std::pair<std::string, int>> moved;
    if (what == kDir)
        for (auto it = names.upper_bound(from); it != names.end() && under(it->first, from); ++it)
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
    for (auto it = names.upper_bound(from); it != names.end() && under(it->first, from);)
        it = names.erase(it);
    names.erase(from);
    names[to] = what;
    for (auto& [p, i] : moved) names[p] = i;
}

// The root is ""; "d/a" to "d/b" gives {"d"} once, "a" to "d/b" gives {"", "d"}.
std::vector<std::string> changed_dirs(const std::string& a, const std::string& b) {
    std::vector<std::string> out{parent_of(a)};
    if (!b.empty() && parent_of(b) != out[0]) out.push_back(parent_of(b));
    return out;
}

// walk plays operations [0, cut) as if nothing were lost: each inode's data, the names, and every
// name change with the directories it touches, so states_at and durable can decide which changes a
// cut may undo.
Walk walk(const Trace& t, size_t cut) {
    Walk w;
    w.names = start_names(t.start, w.inodes);
    for (size_t i = 0; i < cut && i < t.ops.size(); ++i) {
        const Op& op = t.ops[i];
        switch (op.kind) {
            case Op::Kind::create:
            case Op::Kind::append: {
                auto it = w.names.find(op.path);
                // An opening of an existing file reuses its inode and adds no name change; a
                // create also empties the data written so far, unlike an append.
                if (it != w.names.end() && it->second != kDir) {
                    w.handles[op.handle] = it->second;
                    if (op.kind == Op::Kind::create) {
                        Inode& n = w.inodes[static_cast<size_t>(it->second)];
                        n.current.clear();
                        n.truncated = true;
                    }
                    break;
                }
                // A new file: a fresh inode and a link, which stays uncertain until its parent
                // directory is synced.
                const int inode = static_cast<int>(w.inodes.size());
                w.inodes.push_back({});
                w.handles[op.handle] = inode;
                w.names[op.path] = inode;
                w.name_ops.push_back(
                    {NameOp::link, i, op.path, {}, inode, changed_dirs(op.path, {})});
                break;
            }
            case Op::Kind::write:
                if (auto it = w.handles.find(op.handle); it != w.handles.end())
                    w.inodes[static_cast<size_t>(it->second)].current += op.bytes;
                break;
            case Op::Kind::sync:
                if (auto it = w.handles.find(op.handle); it != w.handles.end()) {
                    Inode& n = w.inodes[static_cast<size_t>(it->second)];
                    // A sync makes everything written so far durable and cancels an earlier
                    // emptying.
                    n.synced = n.current;
                    n.truncated = false;
                }
                break;
            case Op::Kind::close:
                // A close alone makes nothing durable; unsynced data stays uncertain.
                w.handles.erase(op.handle);
                break;
            case Op::Kind::rename: {
                auto it = w.names.find(op.path);
                // A rename of a name the walk does not know changes nothing and records no name
                // change.
                if (it == w.names.end()) break;
                const int inode = it->second;
                // renamed_content reads this to learn which inode, and so which content, the
                // rename moved.
                w.renamed[i] = inode;
                w.name_ops.push_back(
                    {NameOp::move, i, op.path, op.to, inode, changed_dirs(op.path, op.to)});
                move_names(w.names, op.path, op.to);
                break;
            }
            case Op::Kind::remove: {
                auto it = w.names.find(op.path);
                if (it == w.names.end()) break;
                w.name_ops.push_back(
                    {NameOp::unlink, i, op.path, {}, it->second, changed_dirs(op.path, {})});
                w.names.erase(it);
                break;
            }
            case Op::Kind::mkdir:
                // mkdir on an existing name is no change.
                if (w.names.count(op.path)) break;
                w.names[op.path] = kDir;
                w.name_ops.push_back(
                    {NameOp::mkdir, i, op.path, {}, kDir, changed_dirs(op.path, {})});
                break;
            case Op::Kind::sync_directory:
                // Directory syncs change no names; they only decide later in is_durable which name
                // changes survive.
                w.dir_syncs.emplace_back(i, op.path);
                break;
        }
    }
    return w;
}

// A name change survives only when every directory it touches was synced by a later operation
// before the cut, e.g. a rename at op 5 from "a/x" to "b/x" needs syncs of "a" and "b" after index
// 5.
bool is_durable(const Walk& w, const NameOp& op) {
    for (const std::string& d : op.dirs) {
        const bool synced = std::any_of(w.dir_syncs.begin(), w.dir_syncs.end(), [&](const auto& s) {
            return s.first > op.index && s.second == d;
        });
        if (!synced) return false;
    }
    return true;
}

bool has_dir(const Names& names, const std::string& dir) {
    // The root always exists.
    if (dir.empty()) return true;
    auto it = names.find(dir);
    return it != names.end() && it->second == kDir;
}

// The names after the kept operations, replayed in order on the starting tree.
Names replay(const Trace& t, const std::vector<const NameOp*>& kept) {
    std::vector<Inode> unused;
    // The inode numbers match walk's, because both number the starting files the same way in map
    // order.
    Names names = start_names(t.start, unused);
    for (const NameOp* op : kept) {
        switch (op->what) {
            case NameOp::link:
                // A link whose parent directory is absent after the lost changes is dropped.
                if (has_dir(names, parent_of(op->path))) names[op->path] = op->inode;
                break;
            case NameOp::move: {
                auto it = names.find(op->path);
                // A kept move applies only while its source names the same inode as in the walk,
                // so it does nothing when the link that made that name was lost.
                if (it == names.end() || it->second != op->inode) break;
                if (!has_dir(names, parent_of(op->to))) break;
                move_names(names, op->path, op->to);
                break;
            }
            case NameOp::unlink: {
                auto it = names.find(op->path);
                // Likewise an unlink only removes the inode it removed in the walk.
                if (it != names.end() && it->second == op->inode) names.erase(it);
                break;
            }
            case NameOp::mkdir:
                if (has_dir(names, parent_of(op->path)) && !names.count(op->path))
                    names[op->path] = kDir;
                break;
        }
    }
    return names;
}

// The contents a file may have after the cut, the whole one last.
std::vector<std::string> content_choices(const Inode& n) {
    std::vector<std::string> out;
    auto add = [&](std::string s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    const bool extends = !n.truncated && n.current.compare(0, n.synced.size(), n.synced) == 0 &&
                         n.current.size() >= n.synced.size();
    const std::string base = extends ? n.synced : std::string();
    if (!extends) add(n.synced);  // the emptying itself lost
    const size_t tail = n.current.size() - base.size();
    for (size_t keep : {size_t{0}, size_t{1}, tail / 2, tail ? tail - 1 : 0, tail})
        if (keep <= tail) add(n.current.substr(0, base.size() + keep));
    // The whole content last, so that the last choice is the run as it happened.
    auto whole = std::find(out.begin(), out.end(), n.current);
    // The rotate puts current last, which states_at picks as the run as it happened; one choice
    // alone marks the file as certain.
    std::rotate(whole, whole + 1, out.end());
    return out;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    // Capping at 2^62 keeps the count from overflowing: 2^40 times 2^30 gives 2^62.
    constexpr uint64_t kMax = uint64_t{1} << 62;
    if (a == 0 || b == 0) return 0;
    return a > kMax / b ? kMax : a * b;
}

// Each content is preceded by its length and a kind byte, so two different trees cannot share a
// key; states_at drops states whose key it has already seen.
std::string key_of(const Tree& t) {
    std::string k;
    for (const auto& [rel, node] : t) {
        k += rel;
        k += node.dir ? '\x01' : '\x02';
        k += std::to_string(node.bytes.size());
        k += ':';
        k += node.bytes;
        k += '\0';
    }
    return k;
}

}  // namespace

// The tree the whole trace leaves when nothing is lost.
Tree end_tree(const Trace& trace) {
    const Walk w = walk(trace, trace.ops.size());
    Tree t;
    for (const auto& [rel, inode] : w.names)
        t[rel] = inode == kDir ? Node{true, {}}
                               : Node{false, w.inodes[static_cast<size_t>(inode)].current};
    return t;
}

// False for operations at or after the cut and for operations that changed no name, such as writes
// and syncs, or renames the walk skipped.
bool durable(const Trace& trace, size_t op, size_t cut) {
    if (op >= cut) return false;
    const Walk w = walk(trace, cut);
    for (const NameOp& n : w.name_ops)
        if (n.index == op) return is_durable(w, n);
    return false;
}

// For each rename destination, the contents the files moved there had at the moment of their
// rename.
std::map<std::string, std::set<std::string>> renamed_contents(const Trace& trace) {
    std::map<std::string, std::set<std::string>> out;
    // One walk per rename keeps this simple; traces are short.
    for (size_t i = 0; i < trace.ops.size(); ++i)
        if (trace.ops[i].kind == Op::Kind::rename)
            out[trace.ops[i].to].insert(renamed_content(trace, i));
    return out;
}

std::string renamed_content(const Trace& trace, size_t op) {
    // Walking to op inclusive gives the content at the moment of the rename; a directory or an
    // unknown source gives empty.
    const Walk w = walk(trace, op + 1);
    auto it = w.renamed.find(op);
    if (it == w.renamed.end() || it->second == kDir) return {};
    return w.inodes[static_cast<size_t>(it->second)].current;
}

// The trees a cut before operation cut may leave: each name change not yet durable may be kept or
// lost, and each file with unsynced data may hold any of its content choices.
CutStates states_at(const Trace& trace, size_t cut, const Sampling& sampling) {
    const Walk w = walk(trace, cut);
    CutStates out;
    out.cut = cut;

    std::vector<const NameOp*> uncertain;
    for (const NameOp& n : w.name_ops)
        if (!is_durable(w, n)) uncertain.push_back(&n);
    struct Tail {
        int inode;
        std::vector<std::string> choices;
    };
    std::vector<Tail> tails;
    for (size_t i = 0; i < w.inodes.size(); ++i) {
        auto c = content_choices(w.inodes[i]);
        if (c.size() > 1) tails.push_back({static_cast<int>(i), std::move(c)});
    }

    uint64_t combos = 1;
    // Each uncertain change doubles the count and each file multiplies it by its choices: 3
    // changes and one file with 5 choices give 2^3 times 5, 40.
    for (size_t i = 0; i < uncertain.size(); ++i) combos = saturating_mul(combos, 2);
    for (const Tail& t : tails) combos = saturating_mul(combos, t.choices.size());
    out.combinations = combos;
    // Only short traces with few combinations are enumerated; the rest are sampled.
    out.exhaustive =
        trace.ops.size() <= sampling.exhaustive_up_to && combos <= sampling.max_combinations;

    // One choice: for each uncertain operation whether it is kept, for each file its content.
    struct Choice {
        std::vector<bool> kept;
        std::vector<size_t> pick;
    };
    std::unordered_set<std::string> seen;
    auto emit = [&](const Choice& c) {
        std::vector<const NameOp*> kept;
        std::string lost;
        size_t u = 0;
        // u walks the uncertain changes in the same order uncertain was filled, so c.kept[u]
        // belongs to this change.
        for (const NameOp& n : w.name_ops) {
            if (!is_durable(w, n)) {
                if (!c.kept[u++]) {
                    lost += "lost #" + std::to_string(n.index) + " " +
                            describe(trace.ops[n.index]) + "; ";
                    continue;
                }
            }
            kept.push_back(&n);
        }
        const Names names = replay(trace, kept);
        std::map<int, const std::string*> content;
        for (size_t i = 0; i < tails.size(); ++i)
            content[tails[i].inode] = &tails[i].choices[c.pick[i]];
        Tree tree;
        for (const auto& [rel, inode] : names) {
            if (inode == kDir) {
                tree[rel] = Node{true, {}};
                continue;
            }
            auto it = content.find(inode);
            const std::string& bytes =
                it != content.end() ? *it->second : w.inodes[static_cast<size_t>(inode)].current;
            tree[rel] = Node{false, bytes};
            // Files holding less than they did at the cut are noted in the description of what was
            // lost.
            if (it != content.end() && bytes != w.inodes[static_cast<size_t>(inode)].current)
                lost += rel + " cut to " + std::to_string(bytes.size()) + " of " +
                        std::to_string(w.inodes[static_cast<size_t>(inode)].current.size()) +
                        " bytes; ";
        }
        // Choices that lead to the same tree yield one state, with the description of the first.
        if (!seen.insert(key_of(tree)).second) return;
        out.states.push_back({cut, lost.empty() ? "nothing lost" : lost, std::move(tree)});
    };

    // c starts as the run as it happened: every change kept and each file with its last, whole
    // content.
    Choice c{std::vector<bool>(uncertain.size(), true), std::vector<size_t>(tails.size(), 0)};
    for (size_t i = 0; i < tails.size(); ++i) c.pick[i] = tails[i].choices.size() - 1;
    if (out.exhaustive) {
        // A counter over the choices: the uncertain operations first, then the contents.
        for (uint64_t n = 0; n < combos; ++n) {
            uint64_t x = n;
            // A mixed-radix counter in which a zero digit means kept and the whole content, so n=0
            // is the run as it happened; with one change and three choices, n=1 loses the change
            // and n=2 keeps it with the second-to-last content.
            for (size_t i = 0; i < uncertain.size(); ++i, x /= 2) c.kept[i] = (x % 2) == 0;
            for (size_t i = 0; i < tails.size(); ++i) {
                const size_t m = tails[i].choices.size();
                c.pick[i] = m - 1 - static_cast<size_t>(x % m);
                x /= m;
            }
            emit(c);
        }
        return out;
    }
    // The run as it happened, and everything lost and cut shortest.
    emit(c);
    // Every uncertain change lost and each file on its first choice, which is its synced content
    // whenever synced differs from current.
    Choice none{std::vector<bool>(uncertain.size(), false), std::vector<size_t>(tails.size(), 0)};
    emit(none);
    // Both the seed and the cut feed the generator, so a seed repeats its states while cuts draw
    // different sequences.
    std::mt19937_64 rng(sampling.seed * 0x9E3779B97F4A7C15ull + cut);
    for (size_t s = 0; s < sampling.sample_per_cut; ++s) {
        for (size_t i = 0; i < uncertain.size(); ++i) c.kept[i] = (rng() & 1) != 0;
        for (size_t i = 0; i < tails.size(); ++i) c.pick[i] = rng() % tails[i].choices.size();
        // Draws that repeat a tree are dropped by emit, so a cut may yield fewer states than
        // samples.
        emit(c);
    }
    return out;
}

// ---- The restart
// ----------------------------------------------------------------------------------

int recover_and_run_until_quiet(testsupport::Plant& plant, int max_cycles) {
    using testsupport::Plant;
    // As the service starts: a group the pass journal holds is finished first (a failure there is
    // logged, and the passes try again).
    try {
        // A failed recovery is swallowed because the passes try the journal again.
        selvo_bridge::PassJournal(plant.inbound_state.journal).recover();
    } catch (const std::exception&) {
    }
    for (int cycle = 1; cycle <= max_cycles; ++cycle) {
        // The peers' input directories are compared before and after a cycle to see whether the
        // passes still consume anything.
        const auto selvo_before = Plant::names(plant.from_selvo);
        const auto manager_before = Plant::names(plant.from_manager);
        plant.inbound_pass();
        plant.outbound_pass();
        // An input that waits in the journal for its archive keeps the passes busy.
        std::error_code ec;
        // Only an empty journal file counts as quiet.
        const bool journal_empty = kyrlib::os::status(plant.journal, ec).size == 0;
        // The number of the first cycle that changed neither input directory and left the journal
        // empty: 1 when nothing waited.
        if (Plant::names(plant.from_selvo) == selvo_before &&
            Plant::names(plant.from_manager) == manager_before && journal_empty)
            return cycle;
    }
    // Still busy after max_cycles cycles counts as a failure of the test.
    throw std::runtime_error("the passes were still busy after " + std::to_string(max_cycles) +
                             " cycles");
}

}  // namespace powercut
