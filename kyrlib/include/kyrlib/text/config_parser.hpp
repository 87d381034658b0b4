// kyrlib/include/kyrlib/text/config_parser.hpp
//
// The plant's INI dialect. Keys keep their case, values are never expanded, and files are
// written back in one canonical form (`key=value`, an empty line after every section) that the
// order manager, the tarnel station and the plant's other tools read as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace kyrlib {

class KyrConfigParser;

// A read-only view of one section (or of DEFAULT). Iteration order: the section's own keys, then
// the defaults it does not override. Valid while the parser lives and the section exists.
class ConstSectionView {
public:
    ConstSectionView(const KyrConfigParser& parser, std::string name);

    const std::string& name() const { return name_; }
    std::vector<std::pair<std::string, std::string>> items() const;
    std::vector<std::string> keys() const;
    bool contains(std::string_view key) const;
    // Throws KeyError naming the key and the section.
    std::string at(std::string_view key) const;
    std::optional<std::string> get(std::string_view key) const;
    std::optional<std::string> get(std::string_view key, std::optional<std::string> fallback) const;

protected:
    const KyrConfigParser* parser_;
    std::string name_;
};

// The same view, which may also store keys (as `KyrConfigParser::set` does).
class SectionView : public ConstSectionView {
public:
    SectionView(KyrConfigParser& parser, std::string name);
    void set(std::string_view key, const Value& value);
};

class KyrConfigParser {
public:
    // Reads `fn` at once when it is given and not empty. A file that cannot be opened leaves the
    // parser empty; a file that does not decode or parse throws (ParseError, EncodingError).
    explicit KyrConfigParser(std::optional<std::filesystem::path> fn = {},
                             std::string encoding = "cp1250");

    // Reads `text` (UTF-8) into the parser by the same rules as a file; `source` names the text
    // in failure messages.
    void read_string(std::string_view text, std::string_view source = "<string>");

    // The section names in order, without DEFAULT.
    std::vector<std::string> sections() const;
    // True for an existing section and always for "DEFAULT".
    bool has_section(std::string_view name) const;
    // Throws KeyError for a name that is neither a section nor "DEFAULT".
    SectionView section(std::string_view name);
    ConstSectionView section(std::string_view name) const;
    // The pairs of a section with the defaults' keys first (each with the section's own value
    // where it has one), then the section's other keys. Throws KeyError for a missing section.
    std::vector<std::pair<std::string, std::string>> items(std::string_view section) const;
    // The same pairs as the section view gives them (own keys, then defaults), as views into the
    // parser that stay valid until it is next changed. Throws KeyError for a missing section.
    std::vector<std::pair<std::string_view, std::string_view>> item_views(
        std::string_view section) const;
    // Adds an empty section at the end; throws ValueError for "DEFAULT" or an existing section.
    void add_section(std::string_view name);

    // The value text. Throws KeyError naming the section (and the key) when either is missing.
    std::string get(std::string_view section, std::string_view key) const;
    // The value text, or `fallback` for a missing section or key.
    std::optional<std::string> get(std::string_view section, std::string_view key,
                                   std::optional<std::string> fallback) const;
    // The value as an integer; KeyError when missing, ValueError naming the value otherwise.
    int64_t getint(std::string_view section, std::string_view key) const;
    // `fallback` for a missing section or key and for a value that is not an integer.
    std::optional<int64_t> getint(std::string_view section, std::string_view key,
                                  std::optional<int64_t> fallback) const;
    double getfloat(std::string_view section, std::string_view key) const;
    std::optional<double> getfloat(std::string_view section, std::string_view key,
                                   std::optional<double> fallback) const;

    // Stores the value as text: booleans 1 and 0, absent the empty text, numbers by number_text.
    // "DEFAULT" or the empty name sets a default; a missing section throws KeyError.
    void set(std::string_view section, std::string_view key, const Value& value);
    // Removes a key of a section (or of DEFAULT); returns whether it was there.
    bool remove_option(std::string_view section, std::string_view key);

    // The canonical text (UTF-8) with the platform's line ends.
    void write(std::ostream& out) const;
    std::string to_string() const;
    // The canonical text encoded; throws EncodingError for a character the encoding cannot hold.
    std::string to_bytes(std::string_view encoding) const;
    // Encodes first, then writes straight to `fn`, so an encoding failure leaves the file as it
    // was. Throws FileError when the file cannot be written.
    void write_file(const std::filesystem::path& fn, std::string_view encoding) const;

    const std::string& encoding() const { return encoding_; }

private:
    friend class ConstSectionView;
    friend class SectionView;

    struct Entry {
        std::string key;
        std::string value;
        size_t hash = 0;        // of the key, kept so that growing the index never rehashes
        uint32_t read_gen = 0;  // the read that stored it, so one read may not set a key twice
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        std::vector<uint32_t> index;  // open-addressing hash table over `entries`, built lazily
        uint32_t read_gen = 0;
        const Entry* find(std::string_view key, size_t hash) const;
        const Entry* find(std::string_view key) const;
        Entry* find(std::string_view key, size_t hash);
        Entry* find(std::string_view key);
        Entry& insert(std::string_view key, size_t hash, std::string value);
        void reindex();
        bool erase(std::string_view key);
    };

    const Section* find_section(std::string_view name) const;
    Section* find_section(std::string_view name);
    // Steps of read_string: the section a header line opens (`DEFAULT` included), and a key line
    // stored in its section. Both fail, naming `source` and the line, on a section or key that
    // this same read (`gen`) has met already.
    Section& open_section(std::string_view name, uint32_t gen, std::string_view source,
                          size_t line_no);
    Entry& store_key(Section& section, std::string_view key, std::string_view value, uint32_t gen,
                     std::string_view source, size_t line_no);
    const std::string* lookup(std::string_view section, std::string_view key) const;
    [[noreturn]] void throw_missing(std::string_view section, std::string_view key) const;

    std::string encoding_;
    Section defaults_;
    std::vector<Section> sections_;
    std::vector<uint32_t> section_index_;  // hash table over `sections_`, like Section::index
    uint32_t read_count_ = 0;
};

// The section's values as a record of texts, in the section view's order (own keys, then
// defaults). Throws KeyError for a missing section.
Record section_record(const KyrConfigParser& ini, std::string_view section);

}  // namespace kyrlib
