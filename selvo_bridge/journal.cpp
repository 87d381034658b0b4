// selvo_bridge/journal.cpp
#include "selvo_bridge/journal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kyrlib/files.hpp"
#include "kyrlib/logging.hpp"
#include "kyrlib/os.hpp"

namespace selvo_bridge {

namespace fs = std::filesystem;
namespace log = kyrlib::log;
namespace os = kyrlib::os;
using kyrlib::files::parent_dir;

bool is_output_fault(std::exception_ptr e) {
    while (e) {
        try {
            std::rethrow_exception(e);
        } catch (const OutputError&) {
            return true;
        } catch (const std::nested_exception& n) {
            e = n.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

namespace {

void add_once(std::vector<std::string>& dirs, std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

bool exists(const std::string& p) {
    std::error_code ec;
    return os::kind_of(p, ec) != os::FileKind::missing || ec;
}

// Whether `a` and `b` name one file: a move done as a link and a removal, cut off between them.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    kyrlib::files::Fd fd(os::open_for_reading(a, ec));
    return !ec && os::is_same_file(fd.get(), b);
}

}  // namespace

std::string archive_name(const std::string& path, int n) {
    if (n == 0) return path;
    const fs::path p(path);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    const std::string dir = p.parent_path().string();
    return (dir.empty() ? "" : dir + "/") + stem + "~" + std::to_string(n) + ext;
}

std::string free_archive_name(const std::string& path) {
    for (int n = 0;; ++n) {
        std::string candidate = archive_name(path, n);
        if (!exists(candidate)) return candidate;
    }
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

// ---- The journal's text
// --------------------------------------------------------------------------
//
// A first line naming the format, then fields each written as its length, ':', its bytes and a
// line end (a path may hold any character), then a last line with the length of everything before
// it and a checksum of it. A journal cut short or garbled by a power cut fails either check.

namespace {

constexpr std::string_view kMagic = "selvo_bridge journal 1\n";

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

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

std::optional<uint64_t> number(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

class FieldReader {
public:
    explicit FieldReader(std::string_view s) : rest_(s) {}
    std::optional<std::string> next() {
        size_t colon = rest_.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::optional<uint64_t> n = number(rest_.substr(0, colon));
        if (!n || *n >= rest_.size() - colon) return std::nullopt;
        std::string_view field = rest_.substr(colon + 1, *n);
        if (rest_[colon + 1 + *n] != '\n') return std::nullopt;
        rest_.remove_prefix(colon + 2 + *n);
        return std::string(field);
    }
    std::optional<uint64_t> next_number() {
        std::optional<std::string> f = next();
        return f ? number(*f) : std::nullopt;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string journal_text(const std::vector<Handover>& items) {
    std::string body(kMagic);
    put_field(body, std::to_string(items.size()));
    for (const Handover& h : items) {
        put_field(body, h.input);
        put_field(body, h.archive);
        put_field(body, h.failure);
        put_field(body, std::to_string(h.outputs.size()));
        for (const std::string& out : h.outputs) put_field(body, out);
    }
    const std::string end = "end " + std::to_string(body.size()) + " " + hex(fnv1a(body)) + "\n";
    return body + end;
}

std::optional<std::vector<Handover>> parse_journal(std::string_view text) {
    if (text.empty()) return std::vector<Handover>{};
    if (text.back() != '\n' || text.size() < 2) return std::nullopt;
    const size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(0, last + 1);
    std::string_view end = text.substr(last + 1, text.size() - last - 2);
    if (!end.starts_with("end ")) return std::nullopt;
    end.remove_prefix(4);
    const size_t blank = end.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (number(end.substr(0, blank)) != body.size()) return std::nullopt;
    if (end.substr(blank + 1) != hex(fnv1a(body))) return std::nullopt;
    if (!body.starts_with(kMagic)) return std::nullopt;

    FieldReader r(body.substr(kMagic.size()));
    std::optional<uint64_t> count = r.next_number();
    if (!count) return std::nullopt;
    std::vector<Handover> items;
    for (uint64_t i = 0; i < *count; ++i) {
        Handover h;
        std::optional<std::string> input = r.next(), archive = r.next(), failure = r.next();
        std::optional<uint64_t> outputs = r.next_number();
        if (!input || !archive || !failure || !outputs) return std::nullopt;
        h.input = std::move(*input);
        h.archive = std::move(*archive);
        h.failure = std::move(*failure);
        for (uint64_t k = 0; k < *outputs; ++k) {
            std::optional<std::string> out = r.next();
            if (!out) return std::nullopt;
            h.outputs.push_back(std::move(*out));
        }
        items.push_back(std::move(h));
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
    : fn_(setup.fn), name_durable_(setup.name_durable), outcomes_(setup.outcomes) {}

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
    std::optional<std::vector<Handover>> items = parse_journal(kyrlib::files::read_file(fn_));
    if (!items) {
        // Cut short while it was written: nothing of its group was handed over yet, and the
        // group's inputs, still in place, are converted again.
        log::warning("journal " + fn_ + " is incomplete, its group was never handed over");
        write({});
        return false;
    }
    log::info("finishing the group left in journal " + fn_);
    const size_t none_new = items->size();
    return finish(std::move(*items), true, none_new);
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
    for (size_t i = 0; i < group.size(); ++i)
        if (!failed[i]) kept.push_back(std::move(group[i]));
    group = std::move(kept);
    return true;
}

bool PassJournal::commit(std::vector<Handover> group) {
    if (group.empty() && held_.empty()) return false;
    const bool unsynced = sync_outputs(group);
    std::vector<Handover> items = std::move(held_);
    held_.clear();
    const size_t first_new = items.size();
    for (Handover& h : group) {
        // The archive keeps every input: a name already taken there gives this input the next
        // free one, recorded in the journal before the move so that a recovery takes the same.
        h.archive = free_archive_name(h.archive);
        items.push_back(std::move(h));
    }
    // The staged outputs' names must be durable before the journal is: a recovery takes a
    // temporary file it does not find for an output already handed over and archives its input.
    std::vector<std::string> dirs;
    for (const Handover& h : items)
        for (const std::string& out : h.outputs) add_once(dirs, parent_dir(out).string());
    for (const std::string& dir : dirs) kyrlib::files::sync_directory(dir);
    write(items);
    return finish(std::move(items), false, first_new) || unsynced;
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
        if (!handed_over[i] || !exists(h.input)) continue;
        try {
            archive_input(h, items, handed_over);
        } catch (const std::exception&) {
            report_held(h);
            // A copy: `items` must stay whole while a later input's move may rewrite the journal.
            held.push_back({h.input, h.archive, {}, h.failure});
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
            if (handed_over[i])
                named.push_back(
                    {items[i].input, items[i].archive, items[i].outputs, items[i].failure});
        write(named);
    }
}

// ---- A group ------------------------------------------------------------------------------------

void Group::add(Handover h) {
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
