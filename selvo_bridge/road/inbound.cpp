// selvo_bridge/road/inbound.cpp
#include "selvo_bridge/road/inbound.hpp"

#include <map>
#include <optional>
#include <utility>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "selvo_bridge/road/archive.hpp"
#include "selvo_bridge/road/interrupt.hpp"
#include "selvo_bridge/road/order.hpp"
#include "selvo_bridge/road/read_fault.hpp"
#include "selvo_bridge/road/recipe.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;
namespace os = kyrlib::os;

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One export read for its conversion: its bytes, and what the directory said of it just before
// and just after the read.
struct Read {
    std::string document;
    os::FileStatus before, after;
    bool done = false;
};

// The export as read_claimed_input gives it.
Read read_export(const std::string& path, kyrlib::files::Fd& claim) {
    Read r;
    std::error_code ec;
    r.before = os::status(path, ec);
    r.document = read_claimed_input(claim, path, EXPORT_SIZE_LIMIT);
    r.after = os::status(path, ec);
    r.done = true;
    return r;
}

bool waits_for_writer(const Read& r, const WaitingExport* last, SteadyClock::time_point now) {
    return r.done && r.before.kind == os::FileKind::regular &&
           still_being_written(r.document, r.before, r.after, look_at(last, r.after, now), now);
}

constexpr size_t npos = std::string_view::npos;

// The end of the prolog item (declaration, processing instruction, comment, document type with
// its internal subset) that begins at `i`: `i` itself when the root element begins there, npos
// when the item is not closed.
size_t prolog_item_end(std::string_view d, size_t i) {
    const std::string_view rest = d.substr(i);
    if (rest.starts_with("<?")) {
        const size_t end = d.find("?>", i + 2);
        return end == npos ? npos : end + 2;
    }
    if (rest.starts_with("<!--")) {
        const size_t end = d.find("-->", i + 4);
        return end == npos ? npos : end + 3;
    }
    if (!rest.starts_with("<!")) return i;
    size_t end = d.find('>', i);
    const size_t subset = d.find('[', i);
    if (subset != npos && subset < end) {
        const size_t close = d.find(']', subset);
        end = close == npos ? npos : d.find('>', close);
    }
    return end == npos ? npos : end + 1;
}

// Where the root element's start tag begins, past the prolog; npos when the document ends
// before it.
size_t root_start(std::string_view d) {
    size_t i = 0;
    for (;;) {
        while (i < d.size() && blank(d[i])) ++i;
        if (i >= d.size() || d[i] != '<') return npos;
        const size_t end = prolog_item_end(d, i);
        if (end == i || end == npos) return end;
        i = end;
    }
}

// The '>' that closes the tag whose name ends at `from`, passing over quoted attribute values;
// npos when the document ends first.
size_t tag_end(std::string_view d, size_t from) {
    for (char quote = 0; from < d.size(); ++from) {
        const char c = d[from];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return from;
        }
    }
    return npos;
}

// Whether the document, blanks at its end aside, ends in the end tag of `name`, placed after the
// start tag that closes at `gt`.
bool ends_with_end_tag(std::string_view d, size_t gt, std::string_view name) {
    size_t last = d.size();
    while (last > gt + 1 && blank(d[last - 1])) --last;
    const std::string_view body = d.substr(0, last);
    if (!body.ends_with('>')) return false;
    const size_t lt = body.rfind("</");
    if (lt == npos || lt <= gt) return false;
    std::string_view tag = body.substr(lt + 2, body.size() - lt - 3);
    while (!tag.empty() && blank(tag.back())) tag.remove_suffix(1);
    return tag == name;
}

// What a file in the from-selvo folder is to this plant.
enum class ExportKind { none, order, recipe };

ExportKind export_kind(const std::string& name, const std::string& plant_prefix) {
    if (name.ends_with("_") || !name.ends_with(".xml")) return ExportKind::none;
    if (name.compare(0, plant_prefix.size(), plant_prefix) != 0) return ExportKind::none;
    if (name.find("ZAKB") != std::string::npos) return ExportKind::order;
    if (name.find("RECB") != std::string::npos) return ExportKind::recipe;
    return ExportKind::none;
}

// What the conversion of an export needs besides the export itself.
struct Targets {
    const std::string& to_manager_dir;
    const std::string& material_ini_fn;
    const std::string& tarnel_recipes_fn;
    const kyrlib::Value& material_order;
    const kyrlib::Value& default_material_delays;
    const kyrlib::Value& tarnel_recipe_defaults;
    const kyrlib::Value& recipe_defaults;
};

// One pass over the from-selvo folder: each export is claimed, left to its writer or converted
// into the group, and the exports left waiting are gathered for the next pass.
class InboundPass {
public:
    InboundPass(const Targets& targets, const std::string& from_selvo_dir,
                const std::string& archive, InboundState& state, PassJournal& journal, Group& group)
        : targets_(targets),
          from_(from_selvo_dir),
          archive_(archive),
          state_(state),
          journal_(journal),
          group_(group) {}

    void take(const std::string& name, ExportKind kind) {
        const std::string path = from_ + "/" + name;
        if (journal_.holds(path)) return;

        // An export the dispatch system is still writing under its final name is left to it:
        // looked at quietly every cycle, until it is complete or out of patience. One its writer
        // holds open waits for as long as the writer takes.
        const SteadyClock::time_point now = state_.now();
        const auto seen = state_.waiting.find(path);
        const WaitingExport* last = seen == state_.waiting.end() ? nullptr : &seen->second;
        kyrlib::files::Fd claim;
        if (!state_.held.claim(path, now, claim)) {
            if (last) waiting.emplace(path, *last);
            return;
        }
        // Read once, through the claim; a failure is the conversion's to report.
        Read r;
        std::exception_ptr read_failure;
        try {
            r = read_export(path, claim);
        } catch (const std::exception&) {
            read_failure = std::current_exception();
        }
        if (holds_nested<kyrlib::files::NotRegularInput>(read_failure))
            return state_.untaken.leave(path);
        const bool patient = !last || now - last->since < WRITER_PATIENCE;
        if (last && patient && !read_failure && waits_for_writer(r, last, now))
            return (void)waiting.emplace(path, look_at(last, r.after, now));
        convert(name, path, kind == ExportKind::order, {now, last, patient}, {r, read_failure});
    }

    // Exports left to their writers.
    std::map<std::string, WaitingExport> waiting;
    bool errors = false;

private:
    // When the pass met an export, how an earlier pass left it waiting, and whether its writer
    // may still be waited for.
    struct Visit {
        SteadyClock::time_point now;
        const WaitingExport* last;
        bool patient;
    };

    // The export as the pass read it, or why it could not be read.
    struct Taken {
        const Read& r;
        std::exception_ptr read_failure;
    };

    void convert(const std::string& name, const std::string& path, bool order, const Visit& at,
                 const Taken& read) {
        log::info((order ? "processing selvo order " : "processing selvo recipe ") + path);
        const char* const failure = order ? "selvo order exception" : "selvo recipe exception";
        Handover taken{path, archive_ + "/" + name, {}, failure};
        const Read& r = read.r;
        try {
            if (read.read_failure) std::rethrow_exception(read.read_failure);
            convert_document(path, order, r.document, taken);
        } catch (const std::exception&) {
            const bool passing = is_passing_fault(std::current_exception());
            if (!passing && at.patient && waits_for_writer(r, at.last, at.now)) {
                if (!at.last) log::info("waiting for " + path + " to be complete");
                waiting.emplace(path, look_at(at.last, r.after, at.now));
                return;
            }
            report_failure(*state_.journal.outcomes, path, failure, passing);
            errors = true;
            // A fault that passes (a file that could not be read, an output that could not be
            // written): the input stays and is taken up again. Any other failed input is
            // archived: the dispatch system exports it again.
            if (passing) return;
            taken.converted = false;
        }
        group_.add(std::move(taken));
    }

    void convert_document(const std::string& path, bool order, const std::string& document,
                          Handover& taken) const {
        const Targets& t = targets_;
        if (order)
            taken.add_output(stage_selvo_order(path, document, t.to_manager_dir, t.material_ini_fn,
                                               t.material_order, t.default_material_delays,
                                               t.recipe_defaults));
        else
            merge_selvo_recipe(path, document, t.material_ini_fn, t.tarnel_recipes_fn,
                               t.material_order, t.default_material_delays,
                               t.tarnel_recipe_defaults);
    }

    const Targets& targets_;
    const std::string& from_;
    const std::string& archive_;
    InboundState& state_;
    PassJournal& journal_;
    Group& group_;
};

}  // namespace

void check_output_name(const std::string& dir, const std::string& output_name) {
    if (std::optional<std::string> why = os::name_too_long(dir, output_name + "_"))
        throw OutputNameTooLong(output_name + " cannot be written into " + dir + ": " + *why);
}

bool is_refused_input(std::exception_ptr e) {
    return holds_nested<kyrlib::files::InputTooLarge, OutputNameTooLong>(std::move(e));
}

std::string read_claimed_input(kyrlib::files::Fd& claim, const std::string& path, uint64_t limit) {
    kyrlib::files::Fd fd = std::move(claim);
    try {
        if (!fd.is_open()) fd = kyrlib::files::open_input(path);
        return kyrlib::files::read_input(fd, path, limit);
    } catch (const kyrlib::files::NotRegularInput&) {
        throw;
    } catch (const kyrlib::FileError&) {
        rethrow_read_failure(path);
    }
}

std::string read_export_input(const std::string& path) {
    kyrlib::files::Fd none;
    return read_claimed_input(none, path, EXPORT_SIZE_LIMIT);
}

void UntakenInputs::leave(const std::string& path) {
    const auto [it, first] = left_.insert_or_assign(path, true);
    (void)it;
    if (first)
        log::warning(path +
                     " is no regular file (a link, a FIFO, a device or a socket): it is not read, "
                     "and is left where it is");
}

void UntakenInputs::end_pass() {
    std::erase_if(left_, [](const auto& entry) { return !entry.second; });
    for (auto& [path, left] : left_) left = false;
}

bool root_element_closed(std::string_view d) {
    if (d.starts_with("\xEF\xBB\xBF")) d.remove_prefix(3);
    const size_t i = root_start(d);
    if (i == npos) return false;
    size_t name_end = i + 1;
    while (name_end < d.size() && !blank(d[name_end]) && d[name_end] != '>' && d[name_end] != '/')
        ++name_end;
    const std::string_view name = d.substr(i + 1, name_end - i - 1);
    if (name.empty()) return false;
    const size_t gt = tag_end(d, name_end);
    if (gt == npos) return false;
    if (d[gt - 1] == '/') return true;
    return ends_with_end_tag(d, gt, name);
}

WaitingExport look_at(const WaitingExport* last, const os::FileStatus& after,
                      SteadyClock::time_point now) {
    WaitingExport seen{last ? last->since : now, after.size, after.modified, now};
    if (last && last->size == after.size && last->modified == after.modified)
        seen.unchanged_since = last->unchanged_since;
    return seen;
}

bool still_being_written(std::string_view document, const os::FileStatus& before,
                         const os::FileStatus& after, const WaitingExport& seen,
                         SteadyClock::time_point now) {
    if (root_element_closed(document)) return false;
    if (before.size != after.size || before.modified != after.modified) return true;
    return now - seen.unchanged_since < WRITER_QUIET;
}

bool check_selvo_dir(const std::string& from_selvo_dir, const std::string& to_manager_dir,
                     const std::string& material_ini_fn, const std::string& tarnel_recipes_fn,
                     const std::string& plant_prefix, const kyrlib::Value& material_order,
                     const kyrlib::Value& default_material_delays,
                     const kyrlib::Value& tarnel_recipe_defaults,
                     const kyrlib::Value& recipe_defaults, InboundState& state) {
    const os::RetryBudget retries(PASS_RETRY_BUDGET);
    const std::string archive = ensure_archive(from_selvo_dir);
    PassJournal journal(state.journal);
    bool errors = journal.recover();

    // Converted inputs wait in a group whose outputs are handed over together; see journal.hpp.
    Group group(journal, state.journal.bound);
    const Targets targets{to_manager_dir, material_ini_fn,         tarnel_recipes_fn,
                          material_order, default_material_delays, tarnel_recipe_defaults,
                          recipe_defaults};
    InboundPass pass(targets, from_selvo_dir, archive, state, journal, group);
    try {
        for (const std::string& name : kyrlib::files::list_dir(from_selvo_dir)) {
            check_interrupt();
            const ExportKind kind = export_kind(name, plant_prefix);
            if (kind != ExportKind::none) pass.take(name, kind);
        }
    } catch (const KeyboardInterrupt&) {
        // What was converted is handed over before the service stops.
        group.hand_over();
        throw;
    }
    group.hand_over();
    errors = errors || pass.errors;
    state.waiting = std::move(pass.waiting);
    state.held.end_pass();
    state.untaken.end_pass();
    for (const auto& [path, w] : state.waiting) state.journal.outcomes->waiting(path, w.since);
    for (const auto& [path, since] : state.held.waiting())
        state.journal.outcomes->waiting(path, since);
    return errors || group.failed();
}

}  // namespace selvo_bridge
