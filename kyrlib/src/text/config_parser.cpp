// kyrlib/src/text/config_parser.cpp
//
// Written by hand: no packaged INI library keeps this dialect (case-kept keys, no expansion,
// indentation-driven continuation lines, DEFAULT behind every section, one canonical output
// form), and the order manager and the tarnel station depend on every one of those rules.
//
// The parser walks the text once without copying lines; a key's continuation lines are appended
// to its value as they come, so no per-line buffers and no join pass are needed. Sections and
// keys keep their order in vectors; a small open-addressing table over each vector, built once a
// section grows past a handful of keys, keeps look-ups cheap in exchange files of hundreds of
// material keys.
#include "kyrlib/text/config_parser.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/flat_index.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/text/encoding.hpp"

namespace kyrlib {

namespace {

const std::string_view& kEol = os::line_end;

constexpr std::string_view kDefault = "DEFAULT";
// From this many elements on, hashing beats a linear scan.
constexpr size_t kIndexFrom = 9;

std::string quote(std::string_view s) {
    return repr(Value(s));
}

// Text of the file itself, quoted in an error: only its start when it is long (a file that is no
// INI file at all may hold one line of megabytes, and the error goes into the log).
constexpr size_t kQuotedTextMax = 120;
std::string quote_text(std::string_view s) {
    if (s.size() <= kQuotedTextMax) return quote(s);
    size_t cut = kQuotedTextMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return quote(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}
// The bad lines one error lists; it counts the rest.
constexpr size_t kBadLinesListed = 20;

using detail::index_added;
using detail::index_find;
using detail::index_rebuild;

size_t hash_of(std::string_view s) {
    return detail::key_hash(s);
}

// The blanks of a line are spaces and tabs; other control characters are text.
bool is_line_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_line_blank(s[b])) ++b;
    while (e > b && is_line_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// ---- Section ----------------------------------------------------------------------------------

const KyrConfigParser::Entry* KyrConfigParser::Section::find(std::string_view key,
                                                             size_t hash) const {
    size_t i = index_find(index, entries.size(), hash, [&](size_t k) {
        return entries[k].hash == hash && entries[k].key == key;
    });
    return i == SIZE_MAX ? nullptr : &entries[i];
}

const KyrConfigParser::Entry* KyrConfigParser::Section::find(std::string_view key) const {
    return find(key, hash_of(key));
}

KyrConfigParser::Entry* KyrConfigParser::Section::find(std::string_view key, size_t hash) {
    return const_cast<Entry*>(std::as_const(*this).find(key, hash));
}

KyrConfigParser::Entry* KyrConfigParser::Section::find(std::string_view key) {
    return find(key, hash_of(key));
}

KyrConfigParser::Entry& KyrConfigParser::Section::insert(std::string_view key, size_t hash,
                                                         std::string value) {
    entries.push_back(Entry{std::string(key), std::move(value), hash, 0});
    index_added(index, entries.size(), kIndexFrom, [this](size_t k) { return entries[k].hash; });
    return entries.back();
}

void KyrConfigParser::Section::reindex() {
    index_rebuild(index, entries.size(), kIndexFrom, [this](size_t k) { return entries[k].hash; });
}

bool KyrConfigParser::Section::erase(std::string_view key) {
    const Entry* e = find(key);
    if (!e) return false;
    entries.erase(entries.begin() + (e - entries.data()));
    reindex();
    return true;
}

// ---- Parser -----------------------------------------------------------------------------------

KyrConfigParser::KyrConfigParser(std::optional<std::filesystem::path> fn, std::string encoding)
    : encoding_(std::move(encoding)) {
    defaults_.name = std::string(kDefault);
    if (!fn || fn->empty()) return;
    const std::string name = fn->string();
    // A file that cannot be opened or read (missing, no permission, a directory) leaves the
    // parser empty: the plant's readers treat such a file as one without sections.
    std::string bytes;
    try {
        bytes = files::read_file(*fn);
    } catch (const FileError&) {
        return;
    }
    read_string(decode_text(bytes, encoding_, name), name);
}

const KyrConfigParser::Section* KyrConfigParser::find_section(std::string_view name) const {
    size_t i = index_find(section_index_, sections_.size(), hash_of(name),
                          [&](size_t k) { return sections_[k].name == name; });
    return i == SIZE_MAX ? nullptr : &sections_[i];
}

KyrConfigParser::Section* KyrConfigParser::find_section(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).find_section(name));
}

namespace {

// Where a read failed: the file (or text) and the line.
SourcePosition at_line(std::string_view source, size_t line_no) {
    return {.source = source, .form = SourcePosition::Form::quoted, .line = line_no};
}

// The next line of the text from `p` on, without its line end (CR LF, LF or a lone CR); `p` moves
// past the line end.
std::string_view take_line(const char*& p, const char* end) {
    // memchr scans far faster than a byte loop; a CR is looked for only inside the line.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) nl = end;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(nl - p)));
    const char* eol = cr ? cr : nl;
    std::string_view line(p, static_cast<size_t>(eol - p));
    if (cr && cr + 1 != nl)
        p = cr + 1;  // a lone CR ends the line
    else
        p = nl < end ? nl + 1 : end;
    return line;
}

size_t indentation(std::string_view line) {
    size_t indent = 0;
    while (indent < line.size() && is_line_blank(line[indent])) ++indent;
    return indent;
}

bool is_comment(std::string_view body) {
    return body[0] == '#' || body[0] == ';';
}

// The name of a section header: everything between the first '[' and the last ']' of the line,
// at least one character; nullopt when the line is no header.
std::optional<std::string_view> header_name(std::string_view body) {
    if (body[0] != '[') return std::nullopt;
    size_t close = body.rfind(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    return body.substr(1, close - 1);
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// A key line split at its first '=' or ':'; nullopt for a bad line (no delimiter, empty key).
std::optional<KeyLine> split_key_line(std::string_view body) {
    size_t delim = 0;
    while (delim < body.size() && body[delim] != '=' && body[delim] != ':') ++delim;
    if (delim == body.size()) return std::nullopt;
    std::string_view key = trim_blanks(body.substr(0, delim));
    if (key.empty()) return std::nullopt;
    return KeyLine{key, trim_blanks(body.substr(delim + 1))};
}

// A section header or key that this same read has met already. Kept out of line so that the
// steps of a read stay small enough to be inlined into its loop.
[[noreturn, gnu::cold]] void throw_duplicate(std::string_view source, size_t line_no,
                                             const std::string& what) {
    throw ParseError(error_at(at_line(source, line_no), what + " already exists"));
}

// One parse error listing every bad line of the read.
[[noreturn]] void throw_bad_lines(std::string_view source,
                                  const std::vector<std::pair<size_t, std::string_view>>& lines) {
    std::string msg = quote(source) + " contains parsing errors:";
    for (size_t i = 0; i < lines.size() && i < kBadLinesListed; ++i)
        msg += "\n\t[" + place_of(at_line(source, lines[i].first)) +
               "]: " + quote_text(lines[i].second);
    if (lines.size() > kBadLinesListed)
        msg += "\n\tand " + std::to_string(lines.size() - kBadLinesListed) + " more bad lines";
    throw ParseError(msg);
}

}  // namespace

// The steps below run once per line of every file read; `inline` keeps them in the loop.
inline KyrConfigParser::Section& KyrConfigParser::open_section(std::string_view name, uint32_t gen,
                                                               std::string_view source,
                                                               size_t line_no) {
    if (name == kDefault) return defaults_;
    Section* s = find_section(name);
    if (s) {
        if (s->read_gen == gen) throw_duplicate(source, line_no, "section " + quote_text(name));
    } else {
        sections_.push_back(Section{std::string(name), {}, {}, 0});
        index_added(section_index_, sections_.size(), kIndexFrom,
                    [this](size_t k) { return hash_of(sections_[k].name); });
        s = &sections_.back();
    }
    s->read_gen = gen;
    return *s;
}

inline KyrConfigParser::Entry& KyrConfigParser::store_key(Section& section, std::string_view key,
                                                          std::string_view value, uint32_t gen,
                                                          std::string_view source, size_t line_no) {
    const size_t hash = hash_of(key);
    Entry* e = section.find(key, hash);
    if (e) {
        if (e->read_gen == gen)
            throw_duplicate(source, line_no,
                            "key " + quote_text(key) + " in section " + quote_text(section.name));
        e->value.assign(value);
    } else {
        e = &section.insert(key, hash, std::string(value));
    }
    e->read_gen = gen;
    return *e;
}

void KyrConfigParser::read_string(std::string_view text, std::string_view source) {
    const uint32_t gen = ++read_count_;
    Section* cur = nullptr;
    Entry* key_entry = nullptr;  // the current key, whose value continuation lines extend
    size_t key_indent = 0;
    size_t pending_blanks = 0;
    std::vector<std::pair<size_t, std::string_view>> bad_lines;

    const char* p = text.data();
    const char* const end = p + text.size();
    for (size_t line_no = 1; p < end; ++line_no) {
        const std::string_view line = take_line(p, end);
        const size_t indent = indentation(line);
        const std::string_view body = trim_blanks(line.substr(indent));

        if (body.empty()) {
            // Kept only if a continuation line follows: a blank line inside a value.
            if (key_entry) ++pending_blanks;
            continue;
        }
        if (is_comment(body)) continue;

        if (key_entry && indent > key_indent) {
            // Whatever an indented line holds ([x], a=b) is value text here.
            key_entry->value.append(pending_blanks + 1, '\n');
            key_entry->value.append(body);
            pending_blanks = 0;
            continue;
        }
        pending_blanks = 0;

        if (std::optional<std::string_view> name = header_name(body)) {
            key_entry = nullptr;
            cur = &open_section(*name, gen, source, line_no);
            continue;
        }
        if (!cur)
            throw ParseError(
                error_at(at_line(source, line_no),
                         "key line before the first section header: " + quote_text(body)));
        std::optional<KeyLine> key_line = split_key_line(body);
        if (!key_line) {
            bad_lines.emplace_back(line_no, body);
            continue;
        }
        key_entry = &store_key(*cur, key_line->key, key_line->value, gen, source, line_no);
        key_indent = indent;
    }
    if (!bad_lines.empty()) throw_bad_lines(source, bad_lines);
}

std::vector<std::string> KyrConfigParser::sections() const {
    std::vector<std::string> out;
    out.reserve(sections_.size());
    for (const auto& s : sections_) out.push_back(s.name);
    return out;
}

bool KyrConfigParser::has_section(std::string_view name) const {
    return name == kDefault || find_section(name) != nullptr;
}

SectionView KyrConfigParser::section(std::string_view name) {
    if (!has_section(name)) throw KeyError("no section " + quote(name));
    return SectionView(*this, std::string(name));
}

ConstSectionView KyrConfigParser::section(std::string_view name) const {
    if (!has_section(name)) throw KeyError("no section " + quote(name));
    return ConstSectionView(*this, std::string(name));
}

std::vector<std::pair<std::string, std::string>> KyrConfigParser::items(
    std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (section == kDefault) {
        for (const auto& e : defaults_.entries) out.emplace_back(e.key, e.value);
        return out;
    }
    const Section* s = find_section(section);
    if (!s) throw KeyError("no section " + quote(section));
    out.reserve(defaults_.entries.size() + s->entries.size());
    for (const auto& d : defaults_.entries) {
        const Entry* own = s->find(d.key);
        out.emplace_back(d.key, own ? own->value : d.value);
    }
    for (const auto& e : s->entries)
        if (!defaults_.find(e.key)) out.emplace_back(e.key, e.value);
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> KyrConfigParser::item_views(
    std::string_view section) const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    if (section == kDefault) {
        out.reserve(defaults_.entries.size());
        for (const auto& e : defaults_.entries) out.emplace_back(e.key, e.value);
        return out;
    }
    const Section* s = find_section(section);
    if (!s) throw KeyError("no section " + quote(section));
    out.reserve(s->entries.size() + defaults_.entries.size());
    for (const auto& e : s->entries) out.emplace_back(e.key, e.value);
    for (const auto& d : defaults_.entries)
        if (!s->find(d.key)) out.emplace_back(d.key, d.value);
    return out;
}

void KyrConfigParser::add_section(std::string_view name) {
    if (name == kDefault) throw ValueError("invalid section name: " + quote(name));
    if (find_section(name)) throw ValueError("section " + quote(name) + " already exists");
    sections_.push_back(Section{std::string(name), {}, {}, 0});
    index_added(section_index_, sections_.size(), kIndexFrom,
                [this](size_t k) { return hash_of(sections_[k].name); });
}

const std::string* KyrConfigParser::lookup(std::string_view section, std::string_view key) const {
    if (section != kDefault) {
        const Section* s = find_section(section);
        if (!s) return nullptr;
        if (const Entry* e = s->find(key)) return &e->value;
    }
    const Entry* d = defaults_.find(key);
    return d ? &d->value : nullptr;
}

void KyrConfigParser::throw_missing(std::string_view section, std::string_view key) const {
    if (!has_section(section)) throw KeyError("no section " + quote(section));
    throw KeyError("no key " + quote(key) + " in section " + quote(section));
}

std::string KyrConfigParser::get(std::string_view section, std::string_view key) const {
    if (const std::string* v = lookup(section, key)) return *v;
    throw_missing(section, key);
}

std::optional<std::string> KyrConfigParser::get(std::string_view section, std::string_view key,
                                                std::optional<std::string> fallback) const {
    if (const std::string* v = lookup(section, key)) return *v;
    return fallback;
}

int64_t KyrConfigParser::getint(std::string_view section, std::string_view key) const {
    const std::string* v = lookup(section, key);
    if (!v) throw_missing(section, key);
    if (auto i = parse_int(*v)) return *i;
    throw ValueError("not an integer: " + quote(*v) + " (key " + quote(key) + " in section " +
                     quote(section) + ")");
}

std::optional<int64_t> KyrConfigParser::getint(std::string_view section, std::string_view key,
                                               std::optional<int64_t> fallback) const {
    const std::string* v = lookup(section, key);
    if (!v) return fallback;
    if (auto i = parse_int(*v)) return i;
    return fallback;
}

double KyrConfigParser::getfloat(std::string_view section, std::string_view key) const {
    const std::string* v = lookup(section, key);
    if (!v) throw_missing(section, key);
    if (auto d = parse_real(*v)) return *d;
    throw ValueError("not a real: " + quote(*v) + " (key " + quote(key) + " in section " +
                     quote(section) + ")");
}

std::optional<double> KyrConfigParser::getfloat(std::string_view section, std::string_view key,
                                                std::optional<double> fallback) const {
    const std::string* v = lookup(section, key);
    if (!v) return fallback;
    if (auto d = parse_real(*v)) return d;
    return fallback;
}

void KyrConfigParser::set(std::string_view section, std::string_view key, const Value& value) {
    Section* s = (section.empty() || section == kDefault) ? &defaults_ : find_section(section);
    if (!s) throw KeyError("no section " + quote(section));
    std::string text = ini_text(value);
    if (Entry* e = s->find(key))
        e->value = std::move(text);
    else
        s->insert(key, hash_of(key), std::move(text));
}

bool KyrConfigParser::remove_option(std::string_view section, std::string_view key) {
    Section* s = (section.empty() || section == kDefault) ? &defaults_ : find_section(section);
    if (!s) throw KeyError("no section " + quote(section));
    return s->erase(key);
}

std::string KyrConfigParser::to_string() const {
    std::string out;
    size_t estimate = 0;
    auto add_estimate = [&](const Section& s) {
        estimate += s.name.size() + 8;
        for (const auto& e : s.entries) estimate += e.key.size() + e.value.size() + 4;
    };
    add_estimate(defaults_);
    for (const auto& s : sections_) add_estimate(s);
    out.reserve(estimate);

    auto write_one = [&out](const Section& s) {
        out += '[';
        out += s.name;
        out += ']';
        out += kEol;
        for (const auto& e : s.entries) {
            out += e.key;
            out += '=';
            // Further lines of a value get a tab so that they read back as continuation lines.
            // A CR ends a line for the reader as LF and CR LF do, so all three are line breaks
            // here: a CR written as it is would start a line of its own, outside the value.
            size_t from = 0;
            for (;;) {
                size_t nl = e.value.find_first_of("\r\n", from);
                if (nl == std::string::npos) {
                    out.append(e.value, from);
                    break;
                }
                out.append(e.value, from, nl - from);
                out += kEol;
                out += '\t';
                from = nl + (e.value.compare(nl, 2, "\r\n") == 0 ? 2 : 1);
            }
            out += kEol;
        }
        out += kEol;
    };
    if (!defaults_.entries.empty()) write_one(defaults_);
    for (const auto& s : sections_) write_one(s);
    return out;
}

void KyrConfigParser::write(std::ostream& out) const {
    out << to_string();
}

std::string KyrConfigParser::to_bytes(std::string_view encoding) const {
    return encode_text(to_string(), encoding, "<output>");
}

void KyrConfigParser::write_file(const std::filesystem::path& fn, std::string_view encoding) const {
    const std::string name = fn.string();
    // Encoded in full before the file is opened, so a character the encoding cannot hold leaves
    // the existing file untouched.
    const std::string bytes = encode_text(to_string(), encoding, name);
    files::write_file(fn, bytes, files::Sync::no);
}

// ---- Section views ----------------------------------------------------------------------------

ConstSectionView::ConstSectionView(const KyrConfigParser& parser, std::string name)
    : parser_(&parser), name_(std::move(name)) {}

std::vector<std::pair<std::string, std::string>> ConstSectionView::items() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : parser_->item_views(name_)) out.emplace_back(k, v);
    return out;
}

std::vector<std::string> ConstSectionView::keys() const {
    std::vector<std::string> out;
    for (auto& [k, v] : items()) out.push_back(std::move(k));
    return out;
}

bool ConstSectionView::contains(std::string_view key) const {
    return parser_->lookup(name_, key) != nullptr;
}

std::string ConstSectionView::at(std::string_view key) const {
    if (const std::string* v = parser_->lookup(name_, key)) return *v;
    parser_->throw_missing(name_, key);
}

std::optional<std::string> ConstSectionView::get(std::string_view key) const {
    if (const std::string* v = parser_->lookup(name_, key)) return *v;
    return std::nullopt;
}

std::optional<std::string> ConstSectionView::get(std::string_view key,
                                                 std::optional<std::string> fallback) const {
    if (const std::string* v = parser_->lookup(name_, key)) return *v;
    return fallback;
}

SectionView::SectionView(KyrConfigParser& parser, std::string name)
    : ConstSectionView(parser, std::move(name)) {}

void SectionView::set(std::string_view key, const Value& value) {
    // Constructed from a non-const parser, so writing through it is sound.
    const_cast<KyrConfigParser*>(parser_)->set(name_, key, value);
}

// ---- Records ----------------------------------------------------------------------------------

Record section_record(const KyrConfigParser& ini, std::string_view section) {
    Record r;
    for (const auto& [k, v] : ini.item_views(section)) r.set(k, Value(v));
    return r;
}

}  // namespace kyrlib
