// selvo_bridge/road/tarnel.cpp
#include "selvo_bridge/road/tarnel.hpp"

#include <mutex>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/text/encoding.hpp"
#include "selvo_bridge/road/read_fault.hpp"

namespace selvo_bridge {

using kyrlib::Record;

namespace {

void warn_excess_line(const std::filesystem::path& fn) {
    kyrlib::log::warning("found excess '=' in " + fn.string());
}

// Any status failure becomes a ReadError, which is_passing_fault counts as passing, so the file is
// taken up again later. This covers a list that is missing for the moment or a share that does not
// answer.
kyrlib::os::FileStatus list_status(const std::filesystem::path& fn) {
    std::error_code ec;
    kyrlib::os::FileStatus s = kyrlib::os::status(fn, ec);
    if (ec)
        throw ReadError(fn.string() + " cannot be read for now: " + kyrlib::os::error_message(ec));
    return s;
}

}  // namespace

// The status is read before and after the bytes are read, to catch a list the station rewrote
// during the read. The read fails if the kind is no longer regular, if size or modification time
// moved, or if the byte count differs from the size seen afterwards. For example, a size of 1200
// both times but 1180 bytes read throws. `seen`, when not null, gets the status taken after the
// read, which recipe.cpp later compares to tell a change.
std::string read_list_bytes(const std::filesystem::path& fn, kyrlib::os::FileStatus* seen) {
    const kyrlib::os::FileStatus before = list_status(fn);
    std::string bytes = read_passing(fn);
    const kyrlib::os::FileStatus after = list_status(fn);
    if (after.kind != kyrlib::os::FileKind::regular || after.size != before.size ||
        after.modified != before.modified || after.size != bytes.size())
        throw ReadError(fn.string() + " was replaced or rewritten while it was read");
    if (seen) *seen = after;
    return bytes;
}

kyrlib::KyrConfigParser parse_tarnel_ini(std::string_view bytes, const std::filesystem::path& fn,
                                         const std::string& encoding) {
    std::string text = kyrlib::decode_text(bytes, encoding, fn.string());
    // The station sometimes writes an excess first line beginning with '='. It is blanked rather
    // than cut, so that the line numbers of any later error still match the file.
    if (!text.empty() && text[0] == '=') {
        warn_excess_line(fn);
        // Only the line's characters are removed and its line break stays. For example,
        // "=x\r\n[A]" becomes "\r\n[A]", still with one line before [A]. With no line break at
        // all, the whole text becomes empty.
        size_t end = text.find_first_of("\r\n");
        text.replace(0, end == std::string::npos ? text.size() : end, "");
    }
    kyrlib::KyrConfigParser ini(std::nullopt, encoding);
    ini.read_string(text, fn.string());
    return ini;
}

kyrlib::KyrConfigParser read_fucked_ini(const std::filesystem::path& fn,
                                        const std::string& encoding) {
    return parse_tarnel_ini(read_list_bytes(fn), fn, encoding);
}

// Gives one record per section, in the order sections() yields them. Each record keeps its section
// name under "_k_orig", so tarnel_materials_text can write it back under the same name.
std::vector<Record> list_records(const kyrlib::KyrConfigParser& ini) {
    std::vector<Record> out;
    for (const auto& name : ini.sections()) {
        Record r = kyrlib::section_record(ini, name);
        r.set("_k_orig", name);
        out.push_back(std::move(r));
    }
    return out;
}

// Any failure, passing or not, is rethrown with the list's path as context. The same holds for the
// recipe reader below.
std::vector<Record> get_tarnel_materials(const std::filesystem::path& fn) {
    try {
        return list_records(read_fucked_ini(fn));
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("reading tarnel material list " + fn.string());
    }
}

namespace {

// The last material list parsed, with the bytes and the file it came from.
struct MaterialsMemo {
    // Held while the other fields are compared or replaced, so a concurrent caller never sees
    // bytes from one list paired with another list.
    std::mutex mutex;
    std::string fn;
    std::string bytes;
    bool excess_line = false;
    // Shared and const, so a caller keeps a valid list even after a later call replaces the memo.
    std::shared_ptr<const MaterialList> list;
};

MaterialsMemo& materials_memo() {
    static MaterialsMemo memo;
    return memo;
}

}  // namespace

// first_without_note_ stays npos when every record has a Note. emplace keeps the first index for a
// repeated Note, so a lookup finds the earliest record. A Note that is not text is left out of the
// map.
MaterialList::MaterialList(std::vector<Record> records)
    : records_(std::move(records)), first_without_note_(std::string::npos) {
    for (size_t i = 0; i < records_.size(); ++i) {
        const kyrlib::Value* note = records_[i].find("Note");
        if (!note) {
            // No lookup reaches past a record without a Note.
            first_without_note_ = i;
            break;
        }
        if (note->is_text()) first_with_note_.emplace(note->as_text(), i);
    }
}

const Record* MaterialList::find_by_note(const kyrlib::Value& note) const {
    size_t found = std::string::npos;
    if (note.is_text()) {
        const auto it = first_with_note_.find(note.as_text());
        if (it != first_with_note_.end()) found = it->second;
    } else {
        // A Note read from the list is always text; anything else is compared the long way.
        for (size_t i = 0; i < records_.size() && i < first_without_note_; ++i) {
            if (*records_[i].find("Note") == note) {
                found = i;
                break;
            }
        }
    }
    // found is npos when nothing matched, so a miss behind a record without a Note throws too. For
    // example, with Notes "A", none, "B": first_without_note_ is 1 and the map holds only A.
    // Looking up "B" finds nothing, and npos > 1 throws KeyError. Looking up "A" returns index 0.
    if (first_without_note_ < found) throw kyrlib::KeyError("Note");
    return found == std::string::npos ? nullptr : &records_[found];
}

std::shared_ptr<const MaterialList> read_tarnel_materials(const std::filesystem::path& fn) {
    try {
        // The bytes are read on every call, outside the lock, and only the parse is cached. A
        // rewritten list is therefore always seen.
        std::string bytes = read_list_bytes(fn);
        MaterialsMemo& memo = materials_memo();
        std::lock_guard lock(memo.mutex);
        if (memo.list && memo.bytes == bytes && memo.fn == fn.string()) {
            // On a cache hit the warning is repeated, so each call logs what an uncached parse
            // would.
            if (memo.excess_line) warn_excess_line(fn);
            return memo.list;
        }
        auto list = std::make_shared<const MaterialList>(
            list_records(parse_tarnel_ini(bytes, fn, "utf-8")));
        // Decoding kept the first byte: the parse above warned exactly when it is '='.
        memo.excess_line = !bytes.empty() && bytes[0] == '=';
        memo.fn = fn.string();
        memo.bytes = std::move(bytes);
        memo.list = list;
        return list;
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("reading tarnel material list " + fn.string());
    }
}

std::vector<Record> get_tarnel_recipes(const std::filesystem::path& fn) {
    try {
        return list_records(read_fucked_ini(fn));
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("reading tarnel recipe list " + fn.string());
    }
}

// Sections are renumbered Item0, Item1, ... by position on every write, so a recipe's section name
// follows its place in the list. Materials, by contrast, keep the name they were read under.
std::string tarnel_recipes_text(const std::vector<Record>& recipes) {
    kyrlib::KyrConfigParser ini(std::nullopt, "utf-8");
    for (size_t i = 0; i < recipes.size(); ++i)
        kyrlib::comm::generic_to_ini(recipes[i], ini, "Item" + std::to_string(i));
    return ini.to_bytes("utf-8");
}

std::string tarnel_materials_text(const std::vector<Record>& materials) {
    kyrlib::KyrConfigParser ini(std::nullopt, "utf-8");
    for (const auto& m : materials) kyrlib::comm::generic_to_ini(m, ini, m.at("_k_orig").as_text());
    return ini.to_bytes("utf-8");
}

// The list is replaced whole through write_file_atomic, and a failure is rethrown with the list's
// path as context.
void put_tarnel_recipes(const std::filesystem::path& fn, const std::vector<Record>& recipes) {
    try {
        kyrlib::files::write_file_atomic(fn, tarnel_recipes_text(recipes),
                                         kyrlib::files::Access::kept);
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("writing tarnel recipe list " + fn.string());
    }
}

void put_tarnel_materials(const std::filesystem::path& fn, const std::vector<Record>& materials) {
    try {
        kyrlib::files::write_file_atomic(fn, tarnel_materials_text(materials),
                                         kyrlib::files::Access::kept);
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context("writing tarnel material list " + fn.string());
    }
}

}  // namespace selvo_bridge
