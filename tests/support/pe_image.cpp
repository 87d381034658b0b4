// tests/support/pe_image.cpp
#include "pe_image.hpp"

#include <stdexcept>

namespace testsupport::pe {

namespace {

// Every format error in this file ends here, so callers see a single exception type,
// std::runtime_error, whose message starts with "not a readable PE image: ".
[[noreturn]] void malformed(const std::string& what) {
    throw std::runtime_error("not a readable PE image: " + what);
}

// A bounds-checked little-endian view of the image. It holds a reference, so the string must
// outlive every Bytes, Image and Node built on it.
struct Bytes {
    const std::string& b;

    void need(size_t at, size_t n) const {
        // Written as n > size - at rather than at + n > size so that a huge offset cannot wrap
        // around. With size 100, need(98, 2) passes and need(99, 2) throws.
        if (at > b.size() || n > b.size() - at)
            malformed("offset " + std::to_string(at) + " + " + std::to_string(n) + " past the end");
    }
    uint16_t u16(size_t at) const {
        need(at, 2);
        // Little-endian: the bytes 0x34, 0x12 give 0x1234. The casts through unsigned char keep a
        // high byte from sign-extending.
        return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                     static_cast<unsigned char>(b[at + 1]) << 8);
    }
    // Two little-endian halves, the low one first. Each u16 checks its own bounds.
    uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
};

struct Section {
    uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// The headers that locate everything else: the sections and the data directories.
struct Image {
    Bytes bytes;
    std::vector<Section> sections;
    std::vector<std::pair<uint32_t, uint32_t>> directories;  // RVA, size

    explicit Image(const std::string& image) : bytes{image} {
        // 64 bytes covers the DOS header up to the field at 0x3c, which holds the offset of the PE
        // header.
        if (image.size() < 64 || image.compare(0, 2, "MZ") != 0) malformed("no MZ header");
        const uint32_t pe = bytes.u32(0x3c);
        bytes.need(pe, 24);
        if (image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) malformed("no PE signature");
        const uint16_t section_count = bytes.u16(pe + 6);
        const uint16_t optional_size = bytes.u16(pe + 20);
        const size_t optional = pe + 24;
        const uint16_t magic = bytes.u16(optional);
        size_t dir_count_at;
        if (magic == 0x20b)
            dir_count_at = optional + 108;  // PE32+
        else if (magic == 0x10b)
            dir_count_at = optional + 92;  // PE32
        else
            malformed("unknown optional header magic");
        // The count is taken from the file, but at most 16 entries are read. Each entry is eight
        // bytes, RVA first and then size.
        const uint32_t dir_count = bytes.u32(dir_count_at);
        for (uint32_t i = 0; i < dir_count && i < 16; ++i)
            directories.emplace_back(bytes.u32(dir_count_at + 4 + 8 * i),
                                     bytes.u32(dir_count_at + 8 + 8 * i));
        // The section table starts right after the optional header, at the size the file header
        // gives for it, not at a fixed offset.
        const size_t table = optional + optional_size;
        for (uint16_t i = 0; i < section_count; ++i) {
            const size_t s = table + 40 * i;
            sections.push_back(
                {bytes.u32(s + 12), bytes.u32(s + 8), bytes.u32(s + 16), bytes.u32(s + 20)});
        }
    }

    // Maps an RVA to a file offset through the first section that covers it. For a section at
    // 0x1000 whose raw data is at 0x400, RVA 0x1010 gives 0x410.
    size_t offset_of(uint32_t rva) const {
        for (const Section& s : sections) {
            // The larger of the two sizes decides membership. An address in a section's tail
            // beyond its raw data is therefore reported as having no file data, not as lying in no
            // section.
            const uint32_t span = std::max(s.virtual_size, s.raw_size);
            if (rva >= s.virtual_address && rva - s.virtual_address < span) {
                if (rva - s.virtual_address >= s.raw_size) malformed("address in no file data");
                return s.raw_offset + (rva - s.virtual_address);
            }
        }
        malformed("address " + std::to_string(rva) + " in no section");
    }

    // Below, index 1 is the import table and index 2 the resource table. An index past the stored
    // count gives {0, 0}, which the callers treat as absent.
    std::pair<uint32_t, uint32_t> directory(size_t index) const {
        return index < directories.size() ? directories[index] : std::pair<uint32_t, uint32_t>{};
    }

    std::string c_string(size_t at) const {
        std::string out;
        for (;; ++at) {
            bytes.need(at, 1);
            if (bytes.b[at] == '\0') return out;
            out += bytes.b[at];
        }
    }
};

// Encodes one code point as UTF-8. For example, 0xE9 falls in the two-byte case and gives 0xC3
// 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// UTF-16 text of at most `units` code units from `at`, up to its terminating zero; `end` is set
// to the offset after the zero (or after the last unit read).
std::string utf16_text(const Bytes& bytes, size_t at, size_t units, size_t& end) {
    std::string out;
    size_t i = 0;
    for (; i < units; ++i) {
        uint32_t u = bytes.u16(at + 2 * i);
        // On the terminator the index still advances, so `end` lands after the zero.
        if (u == 0) {
            ++i;
            break;
        }
        // A high surrogate is joined with the next unit only when that unit lies within `units`
        // and is a low surrogate. Otherwise the high surrogate is encoded on its own.
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units) {
            const uint32_t low = bytes.u16(at + 2 * (i + 1));
            if (low >= 0xdc00 && low < 0xe000) {
                // For 0xD83D followed by 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }
        append_utf8(out, u);
    }
    end = at + 2 * i;
    return out;
}

// One node of a version resource: wLength, wValueLength, wType, its key, its value and its
// children, each aligned to four bytes from the start of the resource.
struct Node {
    size_t start = 0, end = 0;
    std::string key;
    size_t value_at = 0;
    uint16_t value_length = 0;  // bytes for binary values, UTF-16 units for text
    uint16_t type = 0;
    size_t children_at = 0;
};

// Rounds `at` up to a multiple of four counted from `base`, the start of the resource. With base
// 100, 107 gives 108 and 108 stays 108.
size_t align4(size_t base, size_t at) {
    return base + ((at - base + 3) & ~size_t{3});
}

Node read_node(const Bytes& bytes, size_t base, size_t at) {
    Node n;
    n.start = at;
    const uint16_t length = bytes.u16(at);
    // Six bytes is the header alone, three 16-bit fields. A shorter length would make the key's
    // unit count below underflow.
    if (length < 6) malformed("version node shorter than its header");
    n.end = at + length;
    bytes.need(at, length);
    n.value_length = bytes.u16(at + 2);
    n.type = bytes.u16(at + 4);
    size_t key_end;
    // The key may use at most the node's remaining bytes, read as UTF-16 units.
    n.key = utf16_text(bytes, at + 6, (n.end - at - 6) / 2, key_end);
    n.value_at = align4(base, key_end);
    // Type 1 marks a text value whose length counts UTF-16 units, so 10 units take 20 bytes. Any
    // other type is taken as a byte count.
    const size_t value_bytes = n.type == 1 ? 2 * size_t{n.value_length} : n.value_length;
    n.children_at = align4(base, n.value_at + value_bytes);
    if (n.value_at + value_bytes > n.end) malformed("version value past its node");
    return n;
}

std::vector<Node> children_of(const Bytes& bytes, size_t base, const Node& parent) {
    std::vector<Node> out;
    // Children are read while at least a six-byte header fits before the parent's end, so trailing
    // padding is skipped.
    for (size_t at = parent.children_at; at + 6 <= parent.end;) {
        Node child = read_node(bytes, base, at);
        // A child whose wLength reaches past its parent would let the next sibling start outside
        // it, so the walk stops with an error.
        if (child.end > parent.end) malformed("version node past its parent");
        out.push_back(child);
        at = align4(base, child.end);
    }
    return out;
}

// The data of the first resource of `type`: file offset and size.
std::pair<size_t, size_t> find_resource(const Image& img, uint32_t type) {
    const auto [rva, size] = img.directory(2);
    if (rva == 0 || size == 0) malformed("no resources");
    const size_t root = img.offset_of(rva);
    // Three levels: type, name, language. At each level take the entry with the wanted id (the
    // type) or the first one.
    size_t dir = root;
    for (int level = 0; level < 3; ++level) {
        // Each resource directory has a 16-byte header. Its last two 16-bit fields count the named
        // entries and then the id entries, and one 8-byte entry follows for each.
        const uint16_t named = img.bytes.u16(dir + 12);
        const uint16_t ids = img.bytes.u16(dir + 14);
        const size_t entries = dir + 16;
        size_t chosen = SIZE_MAX;
        for (size_t i = 0; i < size_t{named} + ids; ++i) {
            const uint32_t name = img.bytes.u32(entries + 8 * i);
            // At the type level, only id entries (high bit clear) equal to `type` qualify. At the
            // name and language levels, the first entry is taken whatever it is.
            if (level > 0 || (!(name & 0x80000000u) && name == type)) {
                chosen = entries + 8 * i;
                break;
            }
        }
        if (chosen == SIZE_MAX) malformed("no resource of type " + std::to_string(type));
        const uint32_t target = img.bytes.u32(chosen + 4);
        const bool is_directory = (target & 0x80000000u) != 0;
        // The first two levels must lead to another directory (high bit set) and the third to a
        // data entry. Any other shape throws.
        if ((level < 2) != is_directory) malformed("resource tree of unexpected shape");
        // Targets are offsets from the start of the resource section, not RVAs, with the directory
        // flag masked off.
        dir = root + (target & 0x7fffffffu);
    }
    // The data entry holds the data's RVA and then its size. The RVA is mapped to a file offset;
    // the size is returned as stored.
    return {img.offset_of(img.bytes.u32(dir)), img.bytes.u32(dir + 4)};
}

}  // namespace

std::vector<std::string> imported_dlls(const std::string& image) {
    const Image img(image);
    std::vector<std::string> out;
    // An image with no import directory gives an empty list, not an error.
    const auto [rva, size] = img.directory(1);
    if (rva == 0 || size == 0) return out;
    // Import descriptors are 20 bytes each, with the RVA of the DLL name at +12. The list ends at
    // a descriptor whose name and the fields at +0 and +16 are all zero.
    for (size_t d = img.offset_of(rva);; d += 20) {
        const uint32_t name = img.bytes.u32(d + 12);
        if (name == 0 && img.bytes.u32(d) == 0 && img.bytes.u32(d + 16) == 0) break;
        out.push_back(img.c_string(img.offset_of(name)));
    }
    return out;
}

std::string manifest(const std::string& image) {
    const Image img(image);
    const auto [at, size] = find_resource(img, 24);
    img.bytes.need(at, size);
    return image.substr(at, size);
}

size_t resource_count(const std::string& image, uint32_t type) {
    const Image img(image);
    const auto [rva, size] = img.directory(2);
    if (rva == 0 || size == 0) return 0;
    const size_t root = img.offset_of(rva);
    const auto entries = [&](size_t dir) {
        return size_t{img.bytes.u16(dir + 12)} + img.bytes.u16(dir + 14);
    };
    size_t count = 0;
    // Unlike find_resource, this counts every name and every language under the type. An image
    // with no resources gives 0 instead of an error.
    for (size_t i = 0; i < entries(root); ++i) {
        const size_t entry = root + 16 + 8 * i;
        if (img.bytes.u32(entry) != type) continue;
        const size_t names = root + (img.bytes.u32(entry + 4) & 0x7fffffffu);
        for (size_t n = 0; n < entries(names); ++n) {
            // The second u32 of each name entry, masked, points to its language directory. Each
            // entry there counts as one resource.
            const size_t langs = root + (img.bytes.u32(names + 16 + 8 * n + 4) & 0x7fffffffu);
            count += entries(langs);
        }
    }
    return count;
}

VersionResource version_resource(const std::string& image) {
    const Image img(image);
    const auto [at, size] = find_resource(img, 16);
    img.bytes.need(at, size);
    const Bytes& b = img.bytes;
    // The resource's own start serves both as the first node and as the base for all four-byte
    // alignment below.
    const Node root = read_node(b, at, at);
    if (root.key != "VS_VERSION_INFO") malformed("version resource key '" + root.key + "'");
    // The fixed part must be exactly 52 bytes and begin with the expected signature word before
    // its fields are read at fixed offsets from value_at.
    if (root.value_length != 52 || b.u32(root.value_at) != 0xfeef04bdu)
        malformed("no fixed version part");
    VersionResource v;
    const size_t f = root.value_at;
    v.file_version_ms = b.u32(f + 8);
    v.file_version_ls = b.u32(f + 12);
    v.product_version_ms = b.u32(f + 16);
    v.product_version_ls = b.u32(f + 20);
    v.flags_mask = b.u32(f + 24);
    v.flags = b.u32(f + 28);
    v.os = b.u32(f + 32);
    v.file_type = b.u32(f + 36);
    v.file_subtype = b.u32(f + 40);
    v.file_date_ms = b.u32(f + 44);
    v.file_date_ls = b.u32(f + 48);
    // Only the StringFileInfo and VarFileInfo blocks are read; children with other keys are passed
    // over.
    for (const Node& block : children_of(b, at, root)) {
        if (block.key == "StringFileInfo") {
            for (const Node& table : children_of(b, at, block)) {
                // Each string table overwrites this name. With several tables, the last one's name
                // is kept while the strings of all of them are appended.
                v.string_table = table.key;
                for (const Node& s : children_of(b, at, table)) {
                    size_t end;
                    // Resource compilers disagree on whether wValueLength counts units or bytes;
                    // the text ends at its zero either way.
                    const size_t units = (s.end - s.value_at) / 2;
                    // A zero value length gives an empty string without reading. Otherwise the
                    // text runs to its zero or to the node's end, whichever comes first.
                    v.strings.emplace_back(s.key, s.value_length == 0
                                                      ? std::string()
                                                      : utf16_text(b, s.value_at, units, end));
                }
            }
        } else if (block.key == "VarFileInfo") {
            for (const Node& var : children_of(b, at, block)) {
                if (var.key != "Translation") continue;
                // The Translation value is binary and its length counts bytes, so each four-byte
                // step gives one language and code-page pair. A trailing partial pair is dropped.
                for (size_t i = 0; i + 4 <= var.value_length; i += 4)
                    v.translations.emplace_back(b.u16(var.value_at + i),
                                                b.u16(var.value_at + i + 2));
            }
        }
    }
    return v;
}

}  // namespace testsupport::pe
