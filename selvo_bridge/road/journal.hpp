// selvo_bridge/road/journal.hpp
//
// Handing outputs over exactly once. A pass converts its inputs in groups: every output is
// written and synced under its temporary name; then one journal, synced once, says which outputs
// belong to which inputs and where each input goes in the archive; then the outputs are renamed
// into place and the inputs moved into the archive, each directory synced once; then the journal
// is emptied. A kill or a power cut before the journal is whole hands nothing over (the inputs
// are still in place and are converted again; the temporary names are never read); one after it
// leaves a journal from which the group is finished without converting anything again.
//
// The journal names its format's version on its first line. Version 2 records what each input
// was when it was taken up, so that a new export under the same name is never archived unread;
// version 1 journals (without it) are still read. A whole journal of any other version was
// written by a version of the service this one does not know: start-up ends on it.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/outcomes.hpp"

namespace selvo_bridge {

// An output could not be written or moved into place (a full disk, a read-only or missing
// destination directory, a destination another program holds open). Not a fault of the input
// that asked for it: such an input stays where it is and is taken up again.
class OutputError : public kyrlib::FileError {
public:
    using FileError::FileError;
};

// Runs `write` (a step that puts an output on disk); whatever it throws is nested in an
// OutputError whose message is `what`.
template <class F>
void as_output_step(const std::string& what, F&& write) {
    try {
        write();
    } catch (const std::exception&) {
        std::throw_with_nested(OutputError(what));
    }
}

// Writes an output under its name followed by '_', where no peer reads it, and leaves it open:
// a group's commit syncs all its outputs at once and then puts them in place. OutputError naming
// the output when it cannot be written.
kyrlib::files::StagedFile stage_output(const std::filesystem::path& path, std::string_view bytes);
// Syncs one staged output, puts it in place at once and syncs its directory (a single file
// handed over outside a group). OutputError when it cannot be synced or moved.
void publish_output(kyrlib::files::StagedFile staged);

// The journal in the service's working directory, beside its quit file and nowhere a peer reads.
inline constexpr const char* JOURNAL_FN = "selvo_bridge.journal";
// The version of the journal's format this service writes; it reads this one and version 1.
inline constexpr int JOURNAL_FORMAT = 2;

// A whole journal that this service does not act upon: start-up ends on it, and nothing is
// converted or moved while it is there. Its message names the journal and what to do.
class JournalRefused : public kyrlib::Error {
public:
    using Error::Error;
};

// A whole journal of a format version this service does not know (a newer or an older service
// wrote it): its group can be finished only by the version that wrote it.
class JournalVersionError : public JournalRefused {
public:
    using JournalRefused::JournalRefused;
};

// A journal that names a path the passes of this configuration never write: outside its
// exchange directories and their archives, deeper in them, or under a name no pass gives. Its
// moves are not made: whoever could write it would make the service move any file.
class JournalPathError : public JournalRefused {
public:
    using JournalRefused::JournalRefused;
};

// The directories of one pass: where its inputs lie (and their `archive` folder), and where its
// outputs go.
struct PassFolders {
    std::string inputs;
    std::string outputs;
};

// How large a group grows before it is handed over: a backlog of a thousand files still hands its
// first ones over within a second, and a group's few syncs are shared by many files.
struct GroupBound {
    size_t files = 48;
    std::chrono::milliseconds time{250};
};

// Where a pass keeps its journal and how it bounds its groups.
struct JournalSetup {
    std::string fn = JOURNAL_FN;
    GroupBound bound;
    // Whether this run has synced the journal's directory since it found or made the journal;
    // shared by the passes of one run.
    std::shared_ptr<bool> name_durable = std::make_shared<bool>(false);
    // Told of every input handed over or failing, by the journal and by the passes.
    FileOutcomes* outcomes = &FileOutcomes::none();
    // The directories of the passes the service runs: a journal found is acted upon only when
    // every path it names lies where these passes put one (see stray_path). Unset where a test or
    // a tool keeps a journal of its own folders; the service always sets it.
    std::optional<std::vector<PassFolders>> folders = std::nullopt;
};

// `path` (an input's place in the archive) with "~n" before its extension; n = 0 is `path` itself.
std::string archive_name(const std::string& path, int n);
// The highest n archive_name is given: past it an input has no place in the archive.
inline constexpr int ARCHIVE_NAME_LIMIT = 9999;
// The first of archive_name(path, 0) to archive_name(path, ARCHIVE_NAME_LIMIT) that no file
// takes. FileError naming the path and the system's reason when one of them cannot be looked at
// (a name that cannot be looked at is neither free nor taken), or when all are taken.
std::string free_archive_name(const std::string& path);

// What an input was when it was taken up: what the directory says of the file, and a checksum of
// its bytes. The checksum decides where the file's id or time changed and its size did not (a
// file system whose ids are not stable, a file restored or copied back): the same bytes are the
// same input.
struct InputIdentity {
    kyrlib::os::FileIdentity file;
    uint64_t checksum = 0;
    bool operator==(const InputIdentity&) const = default;
};

// The identity of the input at `path` now; nullopt when nothing is there or it cannot be read.
std::optional<InputIdentity> input_identity(const std::string& path);

// One input taken up in a group, and what becomes of it.
struct Handover {
    std::string input;                 // its path in the inbound directory
    std::string archive;               // its path in the archive
    std::vector<std::string> outputs;  // final paths of outputs staged under the name + '_'
    // The ERROR logged when an output cannot be synced or put in place (the input then stays)
    // or the input cannot be moved into the archive.
    std::string failure;
    // The outputs staged in this run, still open and not yet synced; the commit syncs them.
    std::vector<kyrlib::files::StagedFile> unsynced = {};
    // False for an input whose conversion failed and that only goes into the archive.
    bool converted = true;
    // The file the input was when it was taken up; unknown (nullopt) in a version 1 journal. A
    // file under the input's name that is another one is a new export: it is not archived.
    std::optional<InputIdentity> identity = std::nullopt;

    void add_output(kyrlib::files::StagedFile staged) {
        outputs.push_back(staged.path.string());
        unsynced.push_back(std::move(staged));
    }
};

// The journal of one pass. The file stays in place between groups and is emptied, not removed,
// so that writing it again needs only the one sync of its own data.
class PassJournal {
public:
    // A journal whose directory this run has not synced yet.
    explicit PassJournal(std::string fn);
    explicit PassJournal(const JournalSetup& setup);

    // Finishes the group a journal left behind, if there is one: outputs whose temporary file is
    // still there are renamed into place, inputs still there are archived, nothing is converted
    // again. A torn journal (its length or checksum does not match) was never acted upon and is
    // ignored. Returns true when something failed (each failure is logged). JournalVersionError
    // for a whole journal of a format version this service does not know, JournalPathError for
    // one that names a path outside the setup's folders; either is left as it is.
    bool recover();

    // Hands a group over (see the module's opening lines). An input for which no name in the
    // archive can be chosen, or whose output cannot be synced or put in place, stays where it is
    // (logged with the input's failure message); the outputs it staged are removed, unless a
    // journal names them. An input that cannot be archived after its outputs were handed over
    // stays in the journal: it is not taken up again, and every commit and recovery tries the
    // move again, until a new export takes its name. Returns true when something failed.
    // FileError (the group not handed over, the inputs still in place, the staged outputs removed
    // unless the journal on disk names them) when the journal itself cannot be written.
    bool commit(std::vector<Handover> group);

    // Whether `input` waits in the journal for its move into the archive.
    bool holds(const std::string& input) const;

private:
    // JournalPathError when `items`, read from a journal left behind, name a path outside the
    // folders this journal serves.
    void refuse_strays(const std::vector<Handover>& items) const;
    // Chooses each input's place in the archive (see free_archive_name); an input for which none
    // can be chosen is logged and left out of the group, to be taken up again. True when one
    // failed.
    bool name_archives(std::vector<Handover>& group);
    // Syncs the outputs the group's inputs staged; an input whose output cannot be synced is
    // logged and left out of the group, to be taken up again. Returns true when one failed.
    bool sync_outputs(std::vector<Handover>& group);
    // Syncs the directories of the outputs `items` name and writes them into the journal. When
    // that fails, the held inputs stay held, the staged outputs of the items from `first_new` on
    // are removed unless the journal on disk names them, and the error is passed on.
    void write_group(std::vector<Handover>& items, size_t first_new);
    // Whether the journal on disk may name an output of the items from `first_new` on: it does,
    // or it cannot be read back.
    bool journal_may_name(const std::vector<Handover>& items, size_t first_new) const;
    // Steps 3 to 5 of a group; `recovering` when the group comes from a journal left behind.
    // The items from `first_new` on were converted in this group; those before it were handed
    // over before and only wait for the archive.
    bool finish(std::vector<Handover> items, bool recovering, size_t first_new);
    // Renames the outputs into place and syncs their directories; an input one of whose outputs
    // cannot be put in place is logged and marked as not handed over. True when one failed.
    bool publish_outputs(const std::vector<Handover>& items, bool recovering,
                         std::vector<bool>& handed_over);
    // Moves the handed-over inputs still in place into the archive and syncs the directories;
    // those that cannot be moved are logged and become the inputs the journal holds. True when
    // one failed.
    bool archive_inputs(std::vector<Handover>& items, const std::vector<bool>& handed_over);
    // Logs, from inside the handler of its move's failure, that an input stays in the journal.
    void report_held(const Handover& h);
    // Whether the file at the input's place is the one handed over: false, logged, when a new
    // export has taken its name. FileError when it cannot be told.
    bool still_the_input(const Handover& h) const;
    // Moves an input into the archive without replacing a file there; a taken name is resolved
    // (see archive_name) and recorded in the journal, which then names the handed-over `items`,
    // before the move.
    void archive_input(Handover& h, const std::vector<Handover>& items,
                       const std::vector<bool>& handed_over);
    // Replaces the journal's content with `items` (none: empties it) and syncs it. While the
    // journal names inputs, the new content is synced under a temporary name and renamed over it.
    void write(const std::vector<Handover>& items);
    // Syncs the journal's directory once per run.
    void make_name_durable();

    std::string fn_;
    std::optional<std::vector<PassFolders>> folders_;
    std::vector<Handover> held_;
    std::shared_ptr<bool> name_durable_;  // the journal's own name is durable
    FileOutcomes* outcomes_;
    bool empty_ = false;  // the journal on disk is known to be empty
};

// The inputs a pass has converted and not yet handed over. The group is handed over when it
// reaches its bound, and by the pass at its end and before the service stops.
class Group {
public:
    Group(PassJournal& journal, GroupBound bound) : journal_(journal), bound_(bound) {}
    void add(Handover h);
    void hand_over();
    // Whether a commit of this group failed for some input.
    bool failed() const { return failed_; }

private:
    PassJournal& journal_;
    GroupBound bound_;
    std::vector<Handover> items_;
    std::chrono::steady_clock::time_point started_{};
    bool failed_ = false;
};

// The journal's bytes for `items` in format `version`: 1 leaves the inputs' identities out, as
// the service before them wrote it; any other number writes this format under that number.
std::string journal_text(const std::vector<Handover>& items, int version = JOURNAL_FORMAT);
// The items read back from a journal's bytes (none from an empty text); a torn text, or a whole
// one of a version other than 1 and 2, reads back as nothing (std::nullopt).
std::optional<std::vector<Handover>> parse_journal(std::string_view text);
// A path one of `items` names that the passes of `folders` never write, and why: an input not
// directly in an inputs directory, or under a name the passes skip; an archive place not directly
// in that directory's `archive` folder under the input's name (or its "~n" form); an output not
// directly in the outputs directory of the input's pass. Paths are compared absolute and
// lexically normal, in the platform's case rule; a ".." that follows a name is allowed only in
// the very spelling of a configured directory. nullopt when every path is one the passes write.
struct StrayPath {
    std::string path;
    bool outside = true;  // outside the folders; else a name the passes do not give
};
std::optional<StrayPath> stray_path(const std::vector<Handover>& items,
                                    const std::vector<PassFolders>& folders);

// The version a whole journal names on its first line ("selvo_bridge journal 2": "2"); nullopt
// for a torn or an empty text.
std::optional<std::string> journal_version(std::string_view text);

}  // namespace selvo_bridge
