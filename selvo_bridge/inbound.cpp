// selvo_bridge/inbound.cpp
#include "selvo_bridge/inbound.hpp"

#include <algorithm>

#include "kyrlib/errors.hpp"
#include "kyrlib/files.hpp"
#include "kyrlib/logging.hpp"
#include "selvo_bridge/archive.hpp"
#include "selvo_bridge/interrupt.hpp"
#include "selvo_bridge/order.hpp"
#include "selvo_bridge/recipe.hpp"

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

// Takes the file's status before and after the read, so a size or modification time that changed
// during the read shows up as a difference; the error codes of both status calls are not checked
// here.
Read read_export(const std::string& path) {
    Read r;
    std::error_code ec;
    r.before = os::status(path, ec);
    r.document = kyrlib::files::read_file(path);
    r.after = os::status(path, ec);
    r.done = true;
    return r;
}

// Only a read that finished, of a path that was a regular file before the read, can count as
// waiting for its writer; a default Read, left by a read that threw, never does.
bool waits_for_writer(const Read& r, Clock::time_point now) {
    return r.done && r.before.kind == os::FileKind::regular &&
           still_being_written(r.document, r.before, r.after, now);
}

}  // namespace

// Skips a byte order mark and the prolog, takes the root's name from its start tag, then compares
// it with the last end tag. Example: "<?xml version='1.0'?><a x='>'>t</a >\n" skips the
// declaration, gets the name "a", passes over the '>' inside the quoted value, trims the newline
// and finds "a " trimmed to "a", so it is closed.
bool root_element_closed(std::string_view d) {
    constexpr auto npos = std::string_view::npos;
    if (d.starts_with("\xEF\xBB\xBF")) d.remove_prefix(3);
    // The prolog: declaration, processing instructions, comments, the document type (with its
    // internal subset).
    size_t i = 0;
    // Each prolog item is skipped past its own closing marker; a document that ends before any
    // start tag, or in an unclosed item, is not closed.
    for (;;) {
        while (i < d.size() && blank(d[i])) ++i;
        if (i >= d.size() || d[i] != '<') return false;
        const std::string_view rest = d.substr(i);
        size_t end;
        if (rest.starts_with("<?")) {
            end = d.find("?>", i + 2);
            if (end != npos) end += 2;
        } else if (rest.starts_with("<!--")) {
            end = d.find("-->", i + 4);
            if (end != npos) end += 3;
        } else if (rest.starts_with("<!")) {
            end = d.find('>', i);
            const size_t subset = d.find('[', i);
            // With an internal subset, a '>' inside it (as in "<!DOCTYPE r [<!ENTITY e 'x'>]>")
            // must not end the document type: the end is the first '>' after the first ']'.
            if (subset != npos && subset < end) {
                const size_t close = d.find(']', subset);
                end = close == npos ? npos : d.find('>', close);
            }
            if (end != npos) end += 1;
        } else {
            // Anything else after '<' is taken as the root's start tag.
            break;
        }
        if (end == npos) return false;
        i = end;
    }
    // The root's start tag.
    size_t name_end = i + 1;
    while (name_end < d.size() && !blank(d[name_end]) && d[name_end] != '>' && d[name_end] != '/')
        ++name_end;
    const std::string_view name = d.substr(i + 1, name_end - i - 1);
    if (name.empty()) return false;
    size_t gt = name_end;
    // A '>' inside a quoted attribute value does not end the start tag.
    for (char quote = 0; gt < d.size(); ++gt) {
        const char c = d[gt];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (gt >= d.size()) return false;
    // An empty-element root such as "<r/>" is closed at once; gt is at least i + 1 here, so gt - 1
    // stays in range.
    if (d[gt - 1] == '/') return true;
    // The root's end tag, followed by blanks at most.
    size_t last = d.size();
    while (last > gt + 1 && blank(d[last - 1])) --last;
    const std::string_view body = d.substr(0, last);
    if (!body.ends_with('>')) return false;
    const size_t lt = body.rfind("</");
    // The last "</" must come after the root's start tag, so "<a>" alone is not closed.
    if (lt == npos || lt <= gt) return false;
    std::string_view tag = body.substr(lt + 2, body.size() - lt - 3);
    while (!tag.empty() && blank(tag.back())) tag.remove_suffix(1);
    // Only the last end tag counts: "<a><b></b>" ends with "b", not "a", so it is not closed.
    return tag == name;
}

bool still_being_written(std::string_view document, const os::FileStatus& before,
                         const os::FileStatus& after, Clock::time_point now) {
    // A closed root ends the wait whatever the timestamps say. Example: modified one second before
    // now, 1s < WRITER_QUIET of 2s, so still written; modified five seconds after now, min takes
    // now and the difference is 0.
    if (root_element_closed(document)) return false;
    if (before.size != after.size || before.modified != after.modified) return true;
    return now - std::min(after.modified, now) < WRITER_QUIET;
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
    // A group an earlier pass left in the journal is finished before the directory is listed, and
    // its failures count for this pass too.
    bool errors = journal.recover();

    // Converted inputs wait in a group whose outputs are handed over together; see journal.hpp.
    Group group(journal, state.journal.bound);
    // Rebuilt each pass: an export not found waiting this time drops out of state.waiting when it
    // is replaced.
    std::map<std::string, Clock::time_point> waiting;
    try {
        for (const std::string& name : kyrlib::files::list_dir(from_selvo_dir)) {
            check_interrupt();
            // Names ending in '_', the suffix of staged temporary files, are skipped.
            if (name.ends_with("_") || !name.ends_with(".xml")) continue;
            if (name.compare(0, plant_prefix.size(), plant_prefix) != 0) continue;
            const std::string path = from_selvo_dir + "/" + name;
            // A name holding "ZAKB" is an order, even if it also holds "RECB"; names with neither
            // are skipped.
            const bool order = name.find("ZAKB") != std::string::npos;
            if (!order && name.find("RECB") == std::string::npos) continue;
            // An input the journal still holds, after its move to the archive failed, is not
            // converted again.
            if (journal.holds(path)) continue;

            // An export the dispatch system is still writing under its final name is left to
            // it: looked at quietly every cycle, until it is complete or out of patience. One
            // its writer holds open waits for as long as the writer takes.
            const Clock::time_point now = state.now();
            const auto seen = state.waiting.find(path);
            kyrlib::files::Fd claim;
            // An export its writer holds open is not read at all; it keeps the time it was first
            // seen waiting, if it has one.
            if (!state.held.claim(path, now, claim)) {
                if (seen != state.waiting.end()) waiting.emplace(path, seen->second);
                continue;
            }
            // Patient while first seen or less than WRITER_PATIENCE since then; after that, a
            // still incomplete export is converted and fails as malformed.
            const bool patient =
                seen == state.waiting.end() || now - seen->second < WRITER_PATIENCE;
            // Only an export already waiting is read first, so one still incomplete is not
            // converted and logged every cycle; a new one goes straight to conversion.
            if (seen != state.waiting.end() && patient) {
                try {
                    if (waits_for_writer(read_export(path), now)) {
                        waiting.emplace(path, seen->second);
                        continue;
                    }
                } catch (const std::exception&) {
                    // Taken up below, where the failure is logged.
                }
            }

            log::info((order ? "processing selvo order " : "processing selvo recipe ") + path);
            const char* const failure = order ? "selvo order exception" : "selvo recipe exception";
            Handover taken{path, archive + "/" + name, {}, failure};
            // Declared outside the try so the handler can look at what was read; a read that threw
            // leaves it with done false.
            Read r;
            try {
                r = read_export(path);
                if (order)
                    taken.add_output(stage_selvo_order(path, r.document, to_manager_dir,
                                                       material_ini_fn, material_order,
                                                       default_material_delays, recipe_defaults));
                else
                    merge_selvo_recipe(path, r.document, material_ini_fn, tarnel_recipes_fn,
                                       material_order, default_material_delays,
                                       tarnel_recipe_defaults);
            } catch (const std::exception&) {
                const bool output_fault = is_output_fault(std::current_exception());
                if (!output_fault && patient && waits_for_writer(r, now)) {
                    if (seen == state.waiting.end())
                        log::info("waiting for " + path + " to be complete");
                    // The first time an export was seen waiting is kept across cycles, so patience
                    // runs from then.
                    waiting.emplace(path, seen == state.waiting.end() ? now : seen->second);
                    continue;
                }
                report_failure(*state.journal.outcomes, path, failure, output_fault);
                errors = true;
                // Its output could not be written: the input stays and is taken up again.
                // Any other failed input is archived: the dispatch system exports it again.
                if (output_fault) continue;
                // A failed input is still archived, but is not reported as handed over.
                taken.converted = false;
            }
            group.add(std::move(taken));
        }
    } catch (const KeyboardInterrupt&) {
        // What was converted is handed over before the service stops.
        group.hand_over();
        throw;
    }
    group.hand_over();
    // Replaced only after the hand-over returned; an interrupt or error before it leaves the
    // previous map in state.
    state.waiting = std::move(waiting);
    state.held.end_pass();
    for (const auto& [path, since] : state.waiting) state.journal.outcomes->waiting(path, since);
    for (const auto& [path, since] : state.held.waiting())
        state.journal.outcomes->waiting(path, since);
    return errors || group.failed();
}

}  // namespace selvo_bridge
