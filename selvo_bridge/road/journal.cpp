// selvo_bridge/road/journal.cpp
#include "selvo_bridge/road/journal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

namespace fs = std::filesystem;
namespace log = kyrlib::log;
namespace os = kyrlib::os;
using kyrlib::files::parent_dir;

namespace {

void add_once(std::vector<std::string>& dirs, std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

// Whether something is at `p`; one that cannot be looked at counts as there, so that an output
// is put in place and an input moved rather than taken for done.
bool exists(const std::string& p) {
    std::error_code ec;
    return os::kind_of(p, ec) != os::FileKind::missing || ec;
}

void remove_quietly(const std::string& p) {
    std::error_code ignored;
    os::remove(p, ignored);
}

// Removes the outputs `h` staged: no journal names them, and the input is taken up again.
void remove_staged(Handover& h) {
    h.unsynced.clear();  // closes those still open
    for (const std::string& out : h.outputs) remove_quietly(out + "_");
}

// The checksum of the journal's text and of an input's bytes.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// What stands at an input's place after its outputs were handed over.
enum class AtPlace { nothing, input, new_export };

AtPlace at_place(const Handover& h) {
    // Recorded by a journal of format 1: whatever is there is taken for the input.
    if (!h.identity) return exists(h.input) ? AtPlace::input : AtPlace::nothing;
    std::error_code ec;
    const os::FileIdentity now = os::file_identity(h.input, ec);
    if (ec) kyrlib::throw_file_error("cannot look at", h.input, ec);
    if (now.id.empty()) return AtPlace::nothing;
    if (now == h.identity->file) return AtPlace::input;
    if (now.size != h.identity->file.size) return AtPlace::new_export;
    return fnv1a(kyrlib::files::read_file(h.input)) == h.identity->checksum ? AtPlace::input
                                                                            : AtPlace::new_export;
}

// What the journal keeps of an item (all but the open staged files).
Handover entry_of(const Handover& h) {
    Handover e{h.input, h.archive, h.outputs, h.failure};
    e.converted = h.converted;
    e.identity = h.identity;
    return e;
}

// Whether `a` and `b` name one file: a move done as a link and a removal, cut off between them.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    kyrlib::files::Fd fd(os::open_for_reading(a, ec));
    return !ec && os::is_same_file(fd.get(), b);
}

}  // namespace

std::optional<InputIdentity> input_identity(const std::string& path) {
    std::error_code ec;
    InputIdentity identity{os::file_identity(path, ec)};
    if (ec || identity.file.id.empty()) return std::nullopt;
    try {
        identity.checksum = fnv1a(kyrlib::files::read_file(path));
    } catch (const kyrlib::FileError&) {
        return std::nullopt;
    }
    return identity;
}

std::string archive_name(const std::string& path, int n) {
    if (n == 0) return path;
    const fs::path p(path);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    const std::string dir = p.parent_path().string();
    return (dir.empty() ? "" : dir + "/") + stem + "~" + std::to_string(n) + ext;
}

std::string free_archive_name(const std::string& path) {
    for (int n = 0; n <= ARCHIVE_NAME_LIMIT; ++n) {
        std::string candidate = archive_name(path, n);
        std::error_code ec;
        if (os::kind_of(candidate, ec) == os::FileKind::missing && !ec) return candidate;
        if (ec) kyrlib::throw_file_error("cannot look at", candidate, ec);
    }
    throw kyrlib::FileError("no free name in the archive for '" + path + "': it and '" +
                            archive_name(path, 1) + "' to '" +
                            archive_name(path, ARCHIVE_NAME_LIMIT) + "' are all taken");
}

kyrlib::files::StagedFile stage_output(const fs::path& path, std::string_view bytes) {
    kyrlib::files::StagedFile staged;
    as_output_step("writing " + path.string(),
                   [&] { staged = kyrlib::files::stage_file_unsynced(path, bytes); });
    return staged;
}

void publish_output(kyrlib::files::StagedFile staged) {
    const fs::path path = staged.path;
    std::vector<kyrlib::files::StagedFile> one;
    one.push_back(std::move(staged));
    as_output_step("writing " + path.string(), [&] {
        if (std::exception_ptr e = kyrlib::files::sync_staged(one).front())
            std::rethrow_exception(e);
    });
    as_output_step("putting " + path.string() + " in place", [&] {
        kyrlib::files::publish_file(path);
        kyrlib::files::sync_directory(parent_dir(path));
    });
}

// ---- What a journal may name
// -------------------------------------------------------------------

namespace {

bool is_separator(char c) {
    return c == '/' || (os::is_windows() && c == '\\');
}

// The names between the separators of `p`, without empty ones.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    std::string part;
    for (char c : p) {
        if (!is_separator(c)) {
            part += c;
        } else if (!part.empty()) {
            out.push_back(std::move(part));
            part.clear();
        }
    }
    if (!part.empty()) out.push_back(std::move(part));
    return out;
}

std::string without_trailing_separators(std::string p) {
    while (p.size() > 1 && is_separator(p.back())) p.pop_back();
    return p;
}

// How the system knows a folder, whatever its spelling: absolute, lexically normal, without a
// trailing separator, in the platform's case rule.
std::string folder_key(const std::string& folder) {
    const std::string a = os::absolute_path(folder.empty() ? "." : folder);
    std::string key;
    for (size_t i = 0; i < a.size() && is_separator(a[i]); ++i) key += '/';
    std::vector<std::string> parts;
    for (std::string& c : components(a)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(c));
    }
    for (size_t i = 0; i < parts.size(); ++i) key += (i ? "/" : "") + parts[i];
    return os::path_case_key(key);
}

// Whether a ".." follows a name in `folder`: the system takes it from wherever that name leads
// (a symbolic link), not from the name's own folder as the lexical form does.
bool climbs_after_a_name(const std::string& folder) {
    bool named = false;
    for (const std::string& c : components(folder)) {
        if (c == ".." && named) return true;
        if (c != "." && c != "..") named = true;
    }
    return false;
}

// A path of a journal: its folder as written, that folder's key, and its own name.
struct Place {
    std::string folder;
    std::string key;
    std::string name;
};

Place place_of(const std::string& p) {
    size_t cut = p.size();
    while (cut > 0 && !is_separator(p[cut - 1])) --cut;
    const std::string folder = p.substr(0, cut);
    return {folder, folder_key(folder), p.substr(cut)};
}

// Whether `place` lies directly in the directory spelt `dir`.
bool directly_in(const Place& place, const std::string& dir) {
    if (place.key != folder_key(dir)) return false;
    return !climbs_after_a_name(place.folder) ||
           without_trailing_separators(place.folder) == without_trailing_separators(dir);
}

// A name a pass takes up or writes: not a temporary one (ending in '_'), no step up or aside, no
// stream of a file (Windows).
bool pass_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && !name.ends_with("_") &&
           !(os::is_windows() && name.find(':') != std::string::npos);
}

// Whether `name` is archive_name(input, n) for some n up to ARCHIVE_NAME_LIMIT.
bool archive_name_of(const std::string& name, const std::string& input) {
    if (name == input) return true;
    const fs::path p(input);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    if (stem + ext != input || !name.starts_with(stem + "~") || !name.ends_with(ext)) return false;
    if (name.size() < stem.size() + 1 + ext.size()) return false;
    const std::string n = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    int value = 0;
    const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), value);
    return err == std::errc() && end == n.data() + n.size() && !n.starts_with("0") && value >= 1 &&
           value <= ARCHIVE_NAME_LIMIT;
}

// The first path of `h`, whose input lies directly in `f.inputs`, that the pass of `f` never
// writes.
std::optional<StrayPath> stray_of(const Handover& h, const Place& input, const PassFolders& f) {
    if (!pass_name(input.name)) return StrayPath{h.input, false};
    const Place archive = place_of(h.archive);
    if (!directly_in(archive, f.inputs + "/archive")) return StrayPath{h.archive, true};
    if (!archive_name_of(archive.name, input.name)) return StrayPath{h.archive, false};
    for (const std::string& out : h.outputs) {
        const Place output = place_of(out);
        if (!directly_in(output, f.outputs)) return StrayPath{out, true};
        if (!pass_name(output.name)) return StrayPath{out, false};
    }
    return std::nullopt;
}

}  // namespace

std::optional<StrayPath> stray_path(const std::vector<Handover>& items,
                                    const std::vector<PassFolders>& folders) {
    for (const Handover& h : items) {
        const Place input = place_of(h.input);
        std::optional<StrayPath> first;
        bool fits = false;
        // Two passes may share a directory: the item is one a pass writes if either writes it.
        for (const PassFolders& f : folders) {
            if (!directly_in(input, f.inputs)) continue;
            const std::optional<StrayPath> stray = stray_of(h, input, f);
            fits = !stray;
            if (fits) break;
            if (!first) first = stray;
        }
        if (!fits) return first ? first : StrayPath{h.input, true};
    }
    return std::nullopt;
}

// ---- The journal's text
// --------------------------------------------------------------------------
//
// A first line naming the format and its version, then fields each written as its length, ':',
// its bytes and a line end (a path may hold any character), then a last line with the length of
// everything before it and a checksum of it. A journal cut short or garbled by a power cut fails
// either check. Each item is its input, its archive name, its failure message, in version 2 the
// input's identity (id, size, modification time in nanoseconds since 1970, checksum of its bytes;
// an empty id when it was not known), and its outputs, counted.

namespace {

constexpr std::string_view kMagic = "selvo_bridge journal ";

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

void put_field(std::string& out, std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
    out += '\n';
}

template <class Int>
std::optional<Int> number(std::string_view s, int base = 10) {
    Int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

class FieldReader {
public:
    explicit FieldReader(std::string_view s) : rest_(s) {}
    std::optional<std::string> next() {
        size_t colon = rest_.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::optional<uint64_t> n = number<uint64_t>(rest_.substr(0, colon));
        if (!n || *n >= rest_.size() - colon) return std::nullopt;
        std::string_view field = rest_.substr(colon + 1, *n);
        if (rest_[colon + 1 + *n] != '\n') return std::nullopt;
        rest_.remove_prefix(colon + 2 + *n);
        return std::string(field);
    }
    template <class Int = uint64_t>
    std::optional<Int> next_number() {
        std::optional<std::string> f = next();
        return f ? number<Int>(*f) : std::nullopt;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

int64_t nanoseconds_since_1970(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void put_identity(std::string& out, const std::optional<InputIdentity>& identity) {
    const os::FileIdentity file = identity ? identity->file : os::FileIdentity{};
    put_field(out, file.id);
    put_field(out, std::to_string(file.size));
    put_field(out, std::to_string(identity ? nanoseconds_since_1970(file.modified) : 0));
    put_field(out, hex(identity ? identity->checksum : 0));
}

bool read_identity(FieldReader& r, std::optional<InputIdentity>& identity) {
    std::optional<std::string> id = r.next();
    std::optional<uint64_t> size = r.next_number();
    std::optional<int64_t> modified = r.next_number<int64_t>();
    std::optional<std::string> checksum_text = r.next();
    if (!id || !size || !modified || !checksum_text) return false;
    std::optional<uint64_t> checksum = number<uint64_t>(*checksum_text, 16);
    if (!checksum) return false;
    if (id->empty()) return true;
    const auto since_1970 = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(*modified));
    identity =
        InputIdentity{{*id, *size, std::chrono::system_clock::time_point(since_1970)}, *checksum};
    return true;
}

std::optional<Handover> read_item(FieldReader& r, bool with_identity) {
    Handover h;
    std::optional<std::string> input = r.next(), archive = r.next(), failure = r.next();
    if (!input || !archive || !failure) return std::nullopt;
    h.input = std::move(*input);
    h.archive = std::move(*archive);
    h.failure = std::move(*failure);
    if (with_identity && !read_identity(r, h.identity)) return std::nullopt;
    std::optional<uint64_t> outputs = r.next_number();
    if (!outputs) return std::nullopt;
    for (uint64_t k = 0; k < *outputs; ++k) {
        std::optional<std::string> out = r.next();
        if (!out) return std::nullopt;
        h.outputs.push_back(std::move(*out));
    }
    return h;
}

// The text before the end line of a whole journal, its first line included; nullopt when the
// end line is missing or does not match it.
std::optional<std::string_view> whole_body(std::string_view text) {
    if (text.size() < 2 || text.back() != '\n') return std::nullopt;
    const size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(0, last + 1);
    std::string_view end = text.substr(last + 1, text.size() - last - 2);
    if (!end.starts_with("end ")) return std::nullopt;
    end.remove_prefix(4);
    const size_t blank = end.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (number<uint64_t>(end.substr(0, blank)) != body.size()) return std::nullopt;
    if (end.substr(blank + 1) != hex(fnv1a(body))) return std::nullopt;
    return body;
}

}  // namespace

std::string journal_text(const std::vector<Handover>& items, int version) {
    std::string body = std::string(kMagic) + std::to_string(version) + "\n";
    put_field(body, std::to_string(items.size()));
    for (const Handover& h : items) {
        put_field(body, h.input);
        put_field(body, h.archive);
        put_field(body, h.failure);
        if (version != 1) put_identity(body, h.identity);
        put_field(body, std::to_string(h.outputs.size()));
        for (const std::string& out : h.outputs) put_field(body, out);
    }
    const std::string end = "end " + std::to_string(body.size()) + " " + hex(fnv1a(body)) + "\n";
    return body + end;
}

std::optional<std::string> journal_version(std::string_view text) {
    const std::optional<std::string_view> body = whole_body(text);
    if (!body) return std::nullopt;
    std::string_view first = body->substr(0, body->find('\n'));
    if (first.starts_with(kMagic)) first.remove_prefix(kMagic.size());
    return std::string(first);
}

std::optional<std::vector<Handover>> parse_journal(std::string_view text) {
    if (text.empty()) return std::vector<Handover>{};
    const std::optional<std::string> version = journal_version(text);
    if (version != "1" && version != "2") return std::nullopt;
    const std::string_view body = *whole_body(text);
    FieldReader r(body.substr(body.find('\n') + 1));
    std::optional<uint64_t> count = r.next_number();
    if (!count) return std::nullopt;
    std::vector<Handover> items;
    for (uint64_t i = 0; i < *count; ++i) {
        std::optional<Handover> h = read_item(r, version == "2");
        if (!h) return std::nullopt;
        items.push_back(std::move(*h));
    }
    if (!r.done()) return std::nullopt;
    return items;
}

// ---- The journal of a pass
// -----------------------------------------------------------------------

PassJournal::PassJournal(std::string fn)
    : fn_(std::move(fn)),
      name_durable_(std::make_shared<bool>(false)),
      outcomes_(&FileOutcomes::none()) {}

PassJournal::PassJournal(const JournalSetup& setup)
    : fn_(setup.fn),
      folders_(setup.folders),
      name_durable_(setup.name_durable),
      outcomes_(setup.outcomes) {}

bool PassJournal::holds(const std::string& input) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Handover& h) { return h.input == input; });
}

void PassJournal::write(const std::vector<Handover>& items) {
    if (!items.empty() && !empty_) {
        // The journal names inputs that wait for the archive: it is never opened with truncation
        // then, since a kill or a power cut before its new content is synced would forget them.
        // The new content is synced under a name of its own and takes the journal's place in one
        // step.
        kyrlib::files::write_file_atomic(fn_, journal_text(items));
        *name_durable_ = true;
        empty_ = false;
        return;
    }
    // Emptied, or written where it names nothing: a torn result names nothing still to do either
    // (a torn journal is ignored and its inputs, not handed over yet, are converted afresh).
    const std::string text = items.empty() ? std::string() : journal_text(items);
    kyrlib::files::write_file(fn_, text, kyrlib::files::Sync::yes, "journal");
    make_name_durable();
    empty_ = items.empty();
}

void PassJournal::make_name_durable() {
    if (*name_durable_) return;
    kyrlib::files::sync_directory(parent_dir(fn_));
    *name_durable_ = true;
}

bool PassJournal::recover() {
    std::error_code ec;
    const os::FileStatus st = os::status(fn_, ec);
    if (ec) kyrlib::throw_file_error("cannot read journal", fn_, ec);
    if (st.kind == os::FileKind::missing) {
        empty_ = true;
        return false;
    }
    // That the file is there does not make its name durable: the run that made it may have been
    // cut off between the journal's sync and its directory's. Synced once per run, before the
    // journal is acted upon.
    make_name_durable();
    empty_ = st.size == 0;
    if (empty_) return false;
    const std::string text = kyrlib::files::read_file(fn_);
    std::optional<std::vector<Handover>> items = parse_journal(text);
    if (!items) {
        if (const std::optional<std::string> version = journal_version(text)) {
            // Whole, so acted upon: its group is half handed over, and only the version that
            // wrote it knows how to finish it.
            throw JournalVersionError(
                "journal " + os::absolute_path(fn_) + " is of format version " + *version +
                ", which this version of selvo_bridge does not know: finish its group with the "
                "version that wrote it, or remove the file once its inputs are checked by hand");
        }
        // Cut short while it was written: nothing of its group was handed over yet, and the
        // group's inputs, still in place, are converted again.
        log::warning("journal " + fn_ + " is incomplete, its group was never handed over");
        write({});
        return false;
    }
    refuse_strays(*items);
    log::info("finishing the group left in journal " + fn_);
    const size_t none_new = items->size();
    return finish(std::move(*items), true, none_new);
}

void PassJournal::refuse_strays(const std::vector<Handover>& items) const {
    if (!folders_) return;
    const std::optional<StrayPath> stray = stray_path(items, *folders_);
    if (!stray) return;
    throw JournalPathError("journal " + os::absolute_path(fn_) + " names " + stray->path +
                           (stray->outside
                                ? ", which lies outside the folders this configuration serves"
                                : ", which is no name the passes give in its folder") +
                           ": nothing is moved; check the file by hand");
}

bool PassJournal::sync_outputs(std::vector<Handover>& group) {
    std::vector<kyrlib::files::StagedFile> files;
    std::vector<size_t> owner;
    for (size_t i = 0; i < group.size(); ++i) {
        for (kyrlib::files::StagedFile& f : group[i].unsynced) {
            files.push_back(std::move(f));
            owner.push_back(i);
        }
        group[i].unsynced.clear();
    }
    if (files.empty()) return false;
    const std::vector<std::exception_ptr> errors = kyrlib::files::sync_staged(files);
    std::vector<bool> failed(group.size(), false);
    for (size_t k = 0; k < files.size(); ++k) {
        if (!errors[k] || failed[owner[k]]) continue;
        failed[owner[k]] = true;
        try {
            as_output_step("writing " + files[k].path.string(),
                           [&] { std::rethrow_exception(errors[k]); });
        } catch (const std::exception&) {
            report_failure(*outcomes_, group[owner[k]].input, group[owner[k]].failure, true);
        }
    }
    if (std::find(failed.begin(), failed.end(), true) == failed.end()) return false;
    std::vector<Handover> kept;
    for (size_t i = 0; i < group.size(); ++i) {
        if (failed[i])
            remove_staged(group[i]);
        else
            kept.push_back(std::move(group[i]));
    }
    group = std::move(kept);
    return true;
}

bool PassJournal::name_archives(std::vector<Handover>& group) {
    bool failed = false;
    std::vector<Handover> kept;
    for (Handover& h : group) {
        try {
            try {
                // The archive keeps every input: a name already taken there gives this input the
                // next free one, recorded in the journal before the move so that a recovery takes
                // the same.
                h.archive = free_archive_name(h.archive);
            } catch (const std::exception&) {
                kyrlib::rethrow_with_context("choosing a name in the archive for " + h.input);
            }
        } catch (const std::exception&) {
            report_failure(*outcomes_, h.input, h.failure, true);
            remove_staged(h);
            failed = true;
            continue;
        }
        kept.push_back(std::move(h));
    }
    group = std::move(kept);
    return failed;
}

bool PassJournal::commit(std::vector<Handover> group) {
    if (group.empty() && held_.empty()) return false;
    bool failed = name_archives(group);
    failed |= sync_outputs(group);
    if (group.empty() && held_.empty()) return failed;
    std::vector<Handover> items = std::move(held_);
    held_.clear();
    const size_t first_new = items.size();
    for (Handover& h : group) items.push_back(std::move(h));
    write_group(items, first_new);
    return finish(std::move(items), false, first_new) || failed;
}

bool PassJournal::journal_may_name(const std::vector<Handover>& items, size_t first_new) const {
    std::optional<std::vector<Handover>> on_disk;
    try {
        on_disk = parse_journal(kyrlib::files::read_file(fn_));
    } catch (const std::exception&) {
        std::error_code ec;
        return os::kind_of(fn_, ec) != os::FileKind::missing || ec;
    }
    if (!on_disk) return false;  // torn: never acted upon
    std::vector<std::string> named;
    for (const Handover& h : *on_disk)
        named.insert(named.end(), h.outputs.begin(), h.outputs.end());
    for (size_t i = first_new; i < items.size(); ++i)
        for (const std::string& out : items[i].outputs)
            if (std::find(named.begin(), named.end(), out) != named.end()) return true;
    return false;
}

void PassJournal::write_group(std::vector<Handover>& items, size_t first_new) {
    try {
        // The staged outputs' names must be durable before the journal is: a recovery takes a
        // temporary file it does not find for an output already handed over and archives its
        // input.
        std::vector<std::string> dirs;
        for (const Handover& h : items)
            for (const std::string& out : h.outputs) add_once(dirs, parent_dir(out).string());
        for (const std::string& dir : dirs) kyrlib::files::sync_directory(dir);
        write(items);
    } catch (const std::exception&) {
        for (size_t i = 0; i < first_new; ++i) held_.push_back(std::move(items[i]));
        // A write whose error came only after its bytes reached the disk may have left a whole
        // journal naming the group: a recovery then finishes it and needs its staged outputs.
        // Where the journal cannot be read back, they stay; the next conversion stages them anew.
        if (!journal_may_name(items, first_new))
            for (size_t i = first_new; i < items.size(); ++i) remove_staged(items[i]);
        throw;
    }
}

bool PassJournal::finish(std::vector<Handover> items, bool recovering, size_t first_new) {
    std::vector<bool> handed_over(items.size(), true);
    bool failed = publish_outputs(items, recovering, handed_over);
    for (size_t i = first_new; i < items.size(); ++i)
        if (handed_over[i] && items[i].converted) outcomes_->handed_over(items[i].input);
    failed |= archive_inputs(items, handed_over);
    if (!held_.empty() || !empty_) write(held_);
    return failed;
}

bool PassJournal::publish_outputs(const std::vector<Handover>& items, bool recovering,
                                  std::vector<bool>& handed_over) {
    bool failed = false;
    std::vector<std::string> dirs;
    for (size_t i = 0; i < items.size(); ++i) {
        for (const std::string& out : items[i].outputs) {
            add_once(dirs, parent_dir(out).string());
            // In a recovery, an output whose temporary file is gone was put in place before the
            // journal was interrupted; in a fresh group every one must still be there.
            if (recovering && !exists(out + "_")) continue;
            try {
                as_output_step("putting " + out + " in place",
                               [&] { kyrlib::files::publish_file(out); });
            } catch (const std::exception&) {
                // The temporary file stays: until the journal is rewritten, a recovery must find
                // it and not take the output for one already handed over.
                report_failure(*outcomes_, items[i].input, items[i].failure, true);
                handed_over[i] = false;
                failed = true;
                break;
            }
        }
    }
    for (const std::string& dir : dirs) kyrlib::files::sync_directory(dir);
    return failed;
}

bool PassJournal::archive_inputs(std::vector<Handover>& items,
                                 const std::vector<bool>& handed_over) {
    bool failed = false;
    std::vector<std::string> dirs;
    std::vector<Handover> held;
    for (size_t i = 0; i < items.size(); ++i) {
        Handover& h = items[i];
        if (!handed_over[i]) continue;
        try {
            const AtPlace at = at_place(h);
            if (at == AtPlace::nothing) continue;
            if (at == AtPlace::new_export) {
                // The dispatch system exported again under the same name: the file handed over is
                // gone, and the new one is taken up like any other input.
                log::info(h.input + " was replaced by a new export after its conversion was " +
                          "handed over: the new one is taken up, not archived");
                continue;
            }
            archive_input(h, items, handed_over);
        } catch (const std::exception&) {
            report_held(h);
            // A copy: `items` must stay whole while a later input's move may rewrite the journal.
            held.push_back(entry_of(h));
            held.back().outputs.clear();
            failed = true;
            continue;
        }
        add_once(dirs, parent_dir(h.archive).string());
        add_once(dirs, parent_dir(h.input).string());
    }
    for (const std::string& dir : dirs) kyrlib::files::sync_directory(dir);
    held_ = std::move(held);
    return failed;
}

void PassJournal::report_held(const Handover& h) {
    try {
        kyrlib::rethrow_with_context("moving " + h.input + " to " + h.archive +
                                     "; it waits in journal " + fn_ + " and is not taken up again");
    } catch (const std::exception&) {
        report_failure(*outcomes_, h.input, h.failure, true);
    }
}

void PassJournal::archive_input(Handover& h, const std::vector<Handover>& items,
                                const std::vector<bool>& handed_over) {
    for (int attempt = 0;; ++attempt) {
        log::debug("moving " + h.input + " to " + h.archive);
        std::error_code ec;
        os::rename_no_replace(h.input, h.archive, ec);
        if (ec == std::errc::cross_device_link) {
            kyrlib::files::move_file(h.input, h.archive, false);
            return;
        }
        if (ec != std::errc::file_exists || attempt > 0) {
            if (ec) kyrlib::throw_file_error("cannot move", h.input, ec);
            return;
        }
        // The name is taken. By this very file: a move done as a link and a removal was cut off
        // between the two, and only the removal is left to do.
        if (same_file(h.input, h.archive)) {
            os::remove(h.input, ec);
            if (ec) kyrlib::throw_file_error("cannot remove", h.input, ec);
            return;
        }
        // By another file: the next free name, recorded before the move.
        h.archive = free_archive_name(h.archive);
        std::vector<Handover> named;
        for (size_t i = 0; i < items.size(); ++i)
            if (handed_over[i]) named.push_back(entry_of(items[i]));
        write(named);
    }
}

// ---- A group ------------------------------------------------------------------------------------

void Group::add(Handover h) {
    // What the input is now, just after its conversion: a file that takes its name before it is
    // archived is another export.
    if (!h.identity) h.identity = input_identity(h.input);
    const auto now = std::chrono::steady_clock::now();
    if (items_.empty()) started_ = now;
    items_.push_back(std::move(h));
    if (items_.size() >= bound_.files || now - started_ >= bound_.time) hand_over();
}

void Group::hand_over() {
    if (items_.empty()) return;
    std::vector<Handover> items = std::move(items_);
    items_.clear();
    failed_ |= journal_.commit(std::move(items));
}

}  // namespace selvo_bridge
