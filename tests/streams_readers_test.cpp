// Readers of the recorder's streams: JSON lines with stray characters, MessagePack cut off or
// corrupt, the xz forms made by the xz tool, and the release of files by abandoned streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/streams/streams.hpp"
#include "test_support.hpp"
#include "xz_maker.hpp"

namespace {

using kyrlib::Value;
namespace ks = kyrlib::streams;
namespace fs = std::filesystem;
using testsupport::TempDir;

// The stream as texts, "~" for a garbage marker, plus the error that ended it (if any) as
// "kind: message".
struct Drained {
    std::vector<std::string> items;
    std::string error;
};

// "kind: message" of the innermost error.
std::string innermost(std::exception_ptr p) {
    for (;;) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            auto* n = dynamic_cast<const std::nested_exception*>(&e);
            if (n && n->nested_ptr()) {
                p = n->nested_ptr();
                continue;
            }
            return kyrlib::exception_kind(e) + ": " + e.what();
        }
    }
}

Drained drain(ks::Stream s) {
    Drained d;
    try {
        for (Value& v : s) d.items.push_back(v.is_absent() ? "~" : ks::json_text(v));
    } catch (...) {
        d.error = innermost(std::current_exception());
    }
    return d;
}

std::vector<std::string> lines_of(ks::Lines lines) {
    std::vector<std::string> out;
    for (std::string_view l : lines) out.emplace_back(l);
    return out;
}

// A byte source that hands the text over in pieces of `size` bytes.
ks::Chunks pieces(std::string text, size_t size) {
    for (size_t i = 0; i < text.size(); i += size) co_yield std::string_view(text).substr(i, size);
}
// The same over bytes that outlive the sequence.
ks::Chunks view_pieces(std::string_view bytes, size_t size) {
    for (size_t i = 0; i < bytes.size(); i += size) co_yield bytes.substr(i, size);
}

// Whether this process holds `fn` open.
bool is_open(const fs::path& fn) {
    return testsupport::holds_open(fn);
}

// ---- JSON lines ---------------------------------------------------------------------------------

struct JsonCase {
    const char* name;
    std::string text;
    std::vector<std::string> items;
};

TEST(ReadJsonsRaw, StrayCharactersBlanksAndDecoding) {
    const JsonCase cases[] = {
        {"byte order mark",
         "\xEF\xBB\xBF{\"t\": 1}\n{\"t\": 2}",
         {"~", "{\"t\": 1}", "{\"t\": 2}"}},
        {"blank lines", "\n   \n\t\r\n{\"t\": 1}\n\n", {"{\"t\": 1}"}},
        {"both sides", "xx{\"t\": 1}yy", {"~", "{\"t\": 1}", "~"}},
        {"after only", "{\"t\": 1}  ;", {"{\"t\": 1}", "~"}},
        {"unicode blanks are trimmed, not stray", "\xC2\xA0{\"t\": 1}\xE3\x80\x80", {"{\"t\": 1}"}},
        {"line ends",
         "{\"t\": 1}\r\n{\"t\": 2}\r{\"t\": 3}\n{\"t\": 4}",
         {"{\"t\": 1}", "{\"t\": 2}", "{\"t\": 3}", "{\"t\": 4}"}},
        {"repeated key keeps its place, last value",
         "{\"a\": 1, \"b\": 2, \"a\": 3}",
         {"{\"a\": 3, \"b\": 2}"}},
        {"integers and reals",
         "{\"i\": 1, \"z\": -0, \"r\": 1.0, \"e\": 1e2, \"neg\": -7, \"big\": 9223372036854775807}",
         {"{\"i\": 1, \"z\": 0, \"r\": 1.0, \"e\": 100.0, \"neg\": -7, \"big\": "
          "9223372036854775807}"}},
        {"beyond 64 bits a real",
         "{\"u\": 18446744073709551616}",
         {"{\"u\": 1.8446744073709552e+19}"}},
        {"non-finite words",
         "{\"a\": NaN, \"b\": Infinity, \"c\": -Infinity}",
         {"{\"a\": NaN, \"b\": Infinity, \"c\": -Infinity}"}},
        {"nesting",
         "{\"l\": [1, [true, false, null], {\"x\": \"y\"}], \"o\": {}}",
         {"{\"l\": [1, [true, false, null], {\"x\": \"y\"}], \"o\": {}}"}},
    };
    for (const auto& c : cases) {
        Drained d = drain(ks::read_jsons_raw(ks::split_lines(c.text)));
        EXPECT_EQ(d.error, "") << c.name;
        EXPECT_EQ(d.items, c.items) << c.name;
    }
}

TEST(ReadJsonsRaw, EscapesDecodeToUtf8Text) {
    auto s = ks::read_jsons_raw(
        ks::split_lines(std::string(R"({"s": "\u00e9\ud83d\ude00\n\"", "raw": "é"})")));
    auto it = s.begin();
    ASSERT_NE(it, s.end());
    EXPECT_EQ(it->as_record().at("s").as_text(), "\xC3\xA9\xF0\x9F\x98\x80\n\"");
    EXPECT_EQ(it->as_record().at("raw").as_text(), "\xC3\xA9");
}

// A recorder's plain lines are read by a quicker path than lines with escapes or nesting; both
// must read a line alike. An escaped first letter of the first name sends the same line down the
// general path.
TEST(ReadJsonsRaw, PlainLinesReadAsTheGeneralReaderReadsThem) {
    const std::string lines[] = {
        R"({"t": 1700000000.2, "a": -0, "b": 0, "c": 123456789012345678, "d": -12345678901234567})",
        R"({"t": 9223372036854775807, "u": -9223372036854775808, "v": 9223372036854775808})",
        R"({"t": 99999999999999999999, "u": -1234567890123456789, "v": 1234567890123456789})",
        R"({"t": 1e5, "x": 1E-5, "y": -2.5e+99, "z": 999e308, "w": -1e-400, "r": 0.1, "q": 0e0})",
        R"({"t":1,"s":"text with spaces","b":true,"f":false,"n":null})",
        "{ \"t\" :\t2 ,  \"s\" : \"\xC5\xBE\x7F\" , \"e\":\"\"}",
        R"({"t": 1, "t": 2, "a": 3})",
        R"({"t": 1.0, "t2": 2.50, "t3": 1.5e-05, "t4": 123456.789e3})",
    };
    for (const std::string& line : lines) {
        std::string general = line;
        size_t q = general.find('"');
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(general[q + 1]));
        general.replace(q + 1, 1, hex);
        Drained plain = drain(ks::read_jsons_raw(ks::split_lines(line)));
        Drained escaped = drain(ks::read_jsons_raw(ks::split_lines(general)));
        EXPECT_EQ(plain.error, "") << line;
        ASSERT_EQ(plain.items.size(), 1u) << line;
        EXPECT_EQ(plain.items, escaped.items) << line << "\n" << general;
    }
    // And what they make of the numbers.
    Drained d = drain(ks::read_jsons_raw(ks::split_lines(lines[1] + "\n" + lines[2])));
    EXPECT_EQ(d.items,
              (std::vector<std::string>{
                  "{\"t\": 9223372036854775807, \"u\": -9223372036854775808, \"v\": "
                  "9.223372036854776e+18}",
                  "{\"t\": 1e+20, \"u\": -1234567890123456789, \"v\": 1234567890123456789}"}));
}

struct FailCase {
    const char* name;
    std::string text;
    std::vector<std::string> before;  // what is produced before the failure
    std::string error;                // the start of "kind: message"
};

TEST(ReadJsonsRaw, BadLinesEndTheStreamAfterWhatCameBefore) {
    const FailCase cases[] = {
        {"cut off in the middle",
         "{\"t\": 1}\n{\"t\": 2, \"a\"",
         {"{\"t\": 1}"},
         "kyrlib::ParseError: src: line 2:"},
        {"no brace at all",
         "{\"t\": 1}\nhello",
         {"{\"t\": 1}", "~"},
         "kyrlib::ParseError: src: line 2: no JSON object"},
        {"not JSON inside braces", "\n{t: 1}", {}, "kyrlib::ParseError: src: line 2: invalid JSON"},
        {"two objects on a line",
         "{\"t\": 1} {\"t\": 2}",
         {},
         "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"words JSON does not know", "{\"t\": Inf}", {}, "kyrlib::ParseError: src: line 1:"},
        {"numbers JSON does not know",
         "{\"t\": 1}\n{\"a\": 01}\n",
         {"{\"t\": 1}"},
         "kyrlib::ParseError: src: line 2: invalid JSON"},
        {"a number beyond the reals",
         "{\"a\": 1e400}",
         {},
         "kyrlib::ParseError: src: line 1: invalid JSON: Number too big"},
        {"a fraction without digits",
         "{\"a\": 1.}",
         {},
         "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"a bare minus", "{\"a\": -}", {}, "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"a comma before the brace",
         "{\"a\": 1,}",
         {},
         "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"a word cut short", "{\"a\": tru}", {}, "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"a control character in a name",
         "{\"a\tb\": 1}",
         {},
         "kyrlib::ParseError: src: line 1: invalid JSON"},
        {"invalid UTF-8",
         "{\"t\": 1}\n{\"t\": 2}\n{\"s\": \"\xC3\x28\"}",
         {"{\"t\": 1}", "{\"t\": 2}"},
         "kyrlib::EncodingError: src: line 3: invalid UTF-8"},
        {"UTF-8 surrogate", "{\"s\": \"\xED\xA0\x80\"}", {}, "kyrlib::EncodingError: src: line 1"},
        // The reader would stop at the NUL and report the first object alone.
        {"NUL after an object",
         std::string("{\"t\": 1}\n{\"t\": 2}\0{\"t\": 3}\n{\"t\": 4}", 35),
         {"{\"t\": 1}"},
         "kyrlib::ParseError: src: line 2: invalid JSON: a NUL character at column 9"},
        // Deep enough to overflow the stack of a recursive reader without a bound.
        {"nesting beyond the bound",
         "{\"t\": 1}\n{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         {"{\"t\": 1}"},
         "kyrlib::ParseError: src: line 2: invalid JSON: nested deeper than 1000 levels"},
        {"nesting at the bound is read",
         "{\"a\": " + std::string(999, '[') + std::string(999, ']') + "}\n{",
         {"{\"a\": " + std::string(999, '[') + std::string(999, ']') + "}"},
         "kyrlib::ParseError: src: line 2:"},
    };
    for (const auto& c : cases) {
        Drained d = drain(ks::read_jsons_raw(ks::split_lines(c.text), "src"));
        EXPECT_EQ(d.items, c.before) << c.name;
        EXPECT_EQ(d.error.substr(0, std::string(c.error).size()), c.error)
            << c.name << ": " << d.error;
    }
}

TEST(SplitLines, LineEndsSplitAcrossChunksAtEveryPosition) {
    const std::string text = "a\r\nbb\rc\n\n\r\rd\r";
    const std::vector<std::string> want{"a", "bb", "c", "", "", "", "d"};
    for (size_t size = 1; size <= text.size(); ++size)
        EXPECT_EQ(lines_of(ks::split_lines(pieces(text, size))), want) << "pieces of " << size;
    EXPECT_EQ(lines_of(ks::split_lines(std::string("x\ny"))), (std::vector<std::string>{"x", "y"}));
}

// A file larger than one read, with lines of every kind, read plain and in three compressed forms.
class JsonsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string text = "\xEF\xBB\xBF";
        for (int i = 0; i < 20000; ++i) {
            text += "{\"t\": " + std::to_string(i) + ", \"v\": " + std::to_string(i * 0.25) +
                    ", \"s\": \"\xC5\xBE\xC3\xA1\"}";
            text += (i % 3 == 0) ? "\r\n" : "\n";
            if (i % 1000 == 0) text += "  \n";
            if (i % 4999 == 0) text += "junk{\"t\": " + std::to_string(i) + "}\n";
        }
        plain = dir / "signals.jsons";
        testsupport::write_file(plain, text);
        // Two halves compressed on their own and joined: two xz streams in one file.
        testsupport::write_file(dir / "a.jsons", text.substr(0, text.size() / 2));
        testsupport::write_file(dir / "b.jsons", text.substr(text.size() / 2));
    }
    TempDir dir;
    fs::path plain;
};

TEST_F(JsonsFiles, CompressedFormsReadAsThePlainFile) {
    Drained want = drain(ks::read_jsons(plain));
    ASSERT_EQ(want.error, "");
    ASSERT_EQ(want.items.size(), 1u + 20000u + 5u * 2u);
    EXPECT_EQ(want.items[0], "~");
    EXPECT_EQ(want.items[1], "{\"t\": 0, \"v\": 0.0, \"s\": \"\\u017e\\u00e1\"}");

    testsupport::compress_file(plain);
    fs::path lzma = dir / "signals.lzma.jsons";
    fs::copy_file(plain, lzma);
    testsupport::compress_file(lzma, testsupport::XzFormat::lzma);
    testsupport::compress_file(dir / "a.jsons");
    testsupport::compress_file(dir / "b.jsons");
    testsupport::write_file(dir / "two.jsons.xz", testsupport::read_file(dir / "a.jsons.xz") +
                                                      testsupport::read_file(dir / "b.jsons.xz"));

    for (const char* name : {"signals.jsons.xz", "signals.lzma.jsons.lzma", "two.jsons.xz"}) {
        Drained got = drain(ks::read_jsons_xz(dir / name));
        EXPECT_EQ(got.error, "") << name;
        EXPECT_TRUE(got.items == want.items) << name;
    }
    // The reader chosen by the file's ending.
    EXPECT_TRUE(drain(ks::read_stream(dir / "signals.jsons.xz")).items == want.items);
    EXPECT_THROW(ks::read_stream(dir / "signals.lzma.jsons.lzma"), kyrlib::ValueError);
}

TEST_F(JsonsFiles, CorruptOrCutOffXzFailsNamingTheFile) {
    testsupport::compress_file(plain);
    std::string xz = testsupport::read_file(dir / "signals.jsons.xz");
    std::string corrupt = xz;
    corrupt[corrupt.size() / 2] ^= 0x55;
    testsupport::write_file(dir / "corrupt.jsons.xz", corrupt);
    testsupport::write_file(dir / "cut.jsons.xz", xz.substr(0, xz.size() - 40));
    testsupport::write_file(dir / "notxz.jsons.xz", "{\"t\": 1}\n");
    for (const char* name : {"corrupt.jsons.xz", "cut.jsons.xz", "notxz.jsons.xz"}) {
        Drained got = drain(ks::read_jsons_xz(dir / name));
        std::string prefix = "kyrlib::ParseError: " + (dir / name).string() + ": ";
        EXPECT_EQ(got.error.substr(0, prefix.size()), prefix) << got.error;
        EXPECT_NE(got.error.find("compressed byte offset"), std::string::npos) << got.error;
    }
}

// The decoder sets aside the dictionary a stream names before it decodes a byte: a stream that
// names more than the decoder may take is refused, whatever little data it holds.
TEST(XzMemoryLimit, StreamNamingALargeDictionaryIsRefused) {
    constexpr uint32_t MiB = 1u << 20;
    struct Case {
        testsupport::XzFormat format;
        uint32_t dictionary;
        bool refused;
    };
    const Case cases[] = {
        {testsupport::XzFormat::xz, 64 * MiB, false},
        {testsupport::XzFormat::xz, 256 * MiB, true},  // the dictionary and the decoder's state
        {testsupport::XzFormat::xz, 512 * MiB, true},
        {testsupport::XzFormat::lzma, 64 * MiB, false},
        {testsupport::XzFormat::lzma, 256 * MiB, true},
        {testsupport::XzFormat::lzma, 1536 * MiB, true},
    };
    TempDir dir;
    const fs::path plain = dir.path() / "small.jsons";
    testsupport::write_file(plain, "{\"t\": 1}\n{\"t\": 2, \"v\": \"x\"}\n");
    const Drained want = drain(ks::read_jsons(plain));
    ASSERT_EQ(want.items.size(), 2u);
    for (const Case& c : cases) {
        const bool xz = c.format == testsupport::XzFormat::xz;
        const fs::path packed = plain.string() + (xz ? ".xz" : ".lzma");
        testsupport::compress_file(plain, c.format);
        testsupport::set_dictionary_size(packed, c.format, c.dictionary);
        const std::string what =
            packed.filename().string() + " naming " + std::to_string(c.dictionary / MiB) + " MiB";
        Drained got = drain(ks::read_jsons_xz(packed));
        if (!c.refused) {
            EXPECT_EQ(got.error, "") << what;
            EXPECT_TRUE(got.items == want.items) << what;
            continue;
        }
        EXPECT_TRUE(got.items.empty()) << what;
        const std::string prefix = "kyrlib::ParseError: " + packed.string() + ": ";
        EXPECT_EQ(got.error.substr(0, prefix.size()), prefix) << what << ": " << got.error;
        EXPECT_TRUE(
            got.error.ends_with("the stream needs more than 256 MiB of memory to decompress"))
            << what << ": " << got.error;
    }
}

// A recording cut off in mid-write: every record decoded before the cut comes out before the
// error, also those of the last, unfinished block of decompressed data.
TEST_F(JsonsFiles, CutOffXzGivesEveryRecordBeforeTheCut) {
    Drained want = drain(ks::read_jsons(plain));
    testsupport::compress_file(plain);
    std::string xz = testsupport::read_file(dir / "signals.jsons.xz");
    // Without its 12-byte stream footer the file still holds all the data.
    testsupport::write_file(dir / "nofooter.jsons.xz", xz.substr(0, xz.size() - 12));
    Drained whole = drain(ks::read_jsons_xz(dir / "nofooter.jsons.xz"));
    EXPECT_NE(whole.error, "");
    EXPECT_TRUE(whole.items == want.items) << whole.items.size() << " of " << want.items.size();

    testsupport::write_file(dir / "cut.jsons.xz", xz.substr(0, xz.size() - 60));
    Drained cut = drain(ks::read_jsons_xz(dir / "cut.jsons.xz"));
    EXPECT_NE(cut.error, "");
    ASSERT_LE(cut.items.size(), want.items.size());
    EXPECT_GE(cut.items.size() + 100, want.items.size()) << "records lost before the cut";
    EXPECT_TRUE(std::equal(cut.items.begin(), cut.items.end(), want.items.begin()));
}

TEST_F(JsonsFiles, FileIsOpenedAtFirstPullAndReleasedWhenAbandoned) {
    // Longer than the decompressing worker reads ahead of its consumer (a few blocks of 256 KiB):
    // otherwise it may have read the whole file and closed it by the time it is looked at.
    const std::string text = testsupport::read_file(plain);
    testsupport::write_file(plain, text + text + text + text);
    testsupport::compress_file(plain);
    for (fs::path fn : {plain, fs::path(plain.string() + ".xz")}) {
        ks::Stream s = fn.extension() == ".xz" ? ks::read_jsons_xz(fn) : ks::read_jsons(fn);
        EXPECT_FALSE(is_open(fn)) << fn;
        auto it = s.begin();
        ++it;
        ASSERT_NE(it, s.end());
        EXPECT_TRUE(is_open(fn)) << fn;
        s.reset();
        EXPECT_FALSE(is_open(fn)) << fn;
    }
    // A stream read to its end closes its file too.
    ks::Stream s = ks::read_jsons(plain);
    for (Value& v : s) (void)v;
    EXPECT_FALSE(is_open(plain));
}

TEST(ReadJsons, MissingFileAndBadLineNameTheFile) {
    TempDir dir;
    Drained missing = drain(ks::read_jsons(dir / "none.jsons"));
    EXPECT_NE(missing.error.find("kyrlib::FileError"), std::string::npos) << missing.error;
    EXPECT_NE(missing.error.find("none.jsons"), std::string::npos) << missing.error;

    testsupport::write_file(dir / "bad.jsons", "{\"t\": 1}\n{\"t\": 2}\n{\"t\": 3");
    Drained bad = drain(ks::read_jsons(dir / "bad.jsons"));
    EXPECT_EQ(bad.items.size(), 2u);
    EXPECT_NE(bad.error.find((dir / "bad.jsons").string() + ": line 3"), std::string::npos)
        << bad.error;
}

// ---- MessagePack --------------------------------------------------------------------------------

// A small MessagePack encoder, written from the format's definition, for the fixtures.
struct Mp {
    std::string b;
    void be(uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    Mp& map(uint32_t n) {
        if (n < 16) {
            b += static_cast<char>(0x80 | n);
        } else {
            b += '\xDE';
            be(n, 2);
        }
        return *this;
    }
    Mp& arr(uint32_t n) {
        b += static_cast<char>(0x90 | n);
        return *this;
    }
    Mp& str(std::string_view s) {
        if (s.size() < 32) {
            b += static_cast<char>(0xA0 | s.size());
        } else {
            b += '\xD9';
            be(s.size(), 1);
        }
        b += s;
        return *this;
    }
    Mp& bin(std::string_view s) {
        b += '\xC4';
        be(s.size(), 1);
        b += s;
        return *this;
    }
    Mp& raw(uint8_t tag, uint64_t v, int bytes) {
        b += static_cast<char>(tag);
        be(v, bytes);
        return *this;
    }
    Mp& f64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return raw(0xCB, u, 8);
    }
    Mp& f32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return raw(0xCA, u, 4);
    }
    Mp& byte(uint8_t c) {
        b += static_cast<char>(c);
        return *this;
    }
};

ks::Chunks whole(std::string bytes) {
    co_yield std::string_view(bytes);
}

// Three records as the recorder writes them; the offsets where each ends.
std::string three_records(std::vector<size_t>* ends = nullptr) {
    Mp m;
    for (int i = 1; i <= 3; ++i) {
        m.map(3)
            .str("t")
            .byte(static_cast<uint8_t>(i))
            .str("AI_01")
            .f64(i + 0.5)
            .str("name")
            .str(
                "m\xC3\xAD"
                "cha\xC4\x8D" +
                std::to_string(i));
        if (ends) ends->push_back(m.b.size());
    }
    return m.b;
}

TEST(ReadMsgpacks, EveryKindDecodes) {
    Mp m;
    m.map(15)
        .str("pos")
        .byte(0x7F)
        .str("u8")
        .raw(0xCC, 200, 1)
        .str("u16")
        .raw(0xCD, 60000, 2)
        .str("u32")
        .raw(0xCE, 4000000000u, 4)
        .str("u64")
        .raw(0xCF, 18446744073709551615ull, 8)
        .str("neg")
        .byte(0xE0)
        .str("i8")
        .raw(0xD0, 0x80, 1)
        .str("i64")
        .raw(0xD3, 0x8000000000000000ull, 8)
        .str("f32")
        .f32(0.5f)
        .str("f64")
        .f64(-2.25)
        .str("nil")
        .byte(0xC0)
        .str("bools")
        .arr(2)
        .byte(0xC3)
        .byte(0xC2)
        .str("bin")
        .bin(std::string("\x00\xFF", 2))
        .str("nested")
        .map(1)
        .bin("rawkey")
        .str(std::string(40, 'x'))
        .str("pos")
        .byte(0x01);  // repeated key: last value, first place
    ks::Stream s = ks::read_msgpacks_raw(whole(m.b));
    auto it = s.begin();
    ASSERT_NE(it, s.end());
    const kyrlib::Record& r = it->as_record();
    EXPECT_EQ(r.keys(),
              (std::vector<std::string>{"pos", "u8", "u16", "u32", "u64", "neg", "i8", "i64", "f32",
                                        "f64", "nil", "bools", "bin", "nested"}));
    EXPECT_EQ(r.at("pos").as_int(), 1);
    EXPECT_EQ(r.at("u8").as_int(), 200);
    EXPECT_EQ(r.at("u16").as_int(), 60000);
    EXPECT_EQ(r.at("u32").as_int(), 4000000000);
    EXPECT_EQ(r.at("u64").as_real(), 18446744073709551615.0);
    EXPECT_EQ(r.at("neg").as_int(), -32);
    EXPECT_EQ(r.at("i8").as_int(), -128);
    EXPECT_EQ(r.at("i64").as_int(), INT64_MIN);
    EXPECT_EQ(r.at("f32").as_real(), 0.5);
    EXPECT_EQ(r.at("f64").as_real(), -2.25);
    EXPECT_TRUE(r.at("nil").is_absent());
    EXPECT_EQ(r.at("bools"), Value(kyrlib::List{Value(true), Value(false)}));
    EXPECT_EQ(r.at("bin").as_bytes().data, std::string("\x00\xFF", 2));
    EXPECT_EQ(r.at("nested").as_record().at("rawkey").as_text(), std::string(40, 'x'));
    ++it;
    EXPECT_EQ(it, s.end());
}

// Records of one layout follow each other in a recording, but layouts change and interleave; a
// record whose keys differ from the last one's in any place, or repeat, is read as itself.
TEST(ReadMsgpacks, LayoutsChangeFromRecordToRecord) {
    Mp m;
    m.map(2).str("t").byte(1).str("a").byte(1);
    m.map(2).str("t").byte(2).str("a").byte(2);
    m.map(2).str("t").byte(3).str("b").byte(3);
    m.map(2).str("t").byte(4).str("a").byte(4);
    m.map(2).str("a").byte(5).str("t").byte(5);
    m.map(2).str("t").byte(6).str("t").byte(7);
    m.map(3).str("t").byte(8).str("a").byte(8).str("b").byte(8);
    m.map(2).str("t").byte(9).bin("a").byte(9);
    // The keys follow the layout of the record before for a while, then part from it.
    m.map(3).str("t").byte(10).str("a").byte(10).str("b").byte(10);
    m.map(3).str("t").byte(11).str("a").arr(1).byte(11).str("a").byte(12);
    m.map(3).str("t").byte(13).str("a").map(1).str("n").byte(13).str("c").byte(13);
    Drained d = drain(ks::read_msgpacks_raw(whole(m.b)));
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.items, (std::vector<std::string>{
                           R"({"t": 1, "a": 1})", R"({"t": 2, "a": 2})", R"({"t": 3, "b": 3})",
                           R"({"t": 4, "a": 4})", R"({"a": 5, "t": 5})", R"({"t": 7})",
                           R"({"t": 8, "a": 8, "b": 8})", R"({"t": 9, "a": 9})",
                           R"({"t": 10, "a": 10, "b": 10})", R"({"t": 11, "a": 12})",
                           R"({"t": 13, "a": {"n": 13}, "c": 13})"}));
}

// Each record is decoded into what the consumer left of the one before. Whatever a consumer does
// with the record it is handed (keeps it, moves it or part of it away, changes its keys or values,
// puts something else in its place), the next records read as themselves, and what it took away
// stays as it was.
TEST(ReadMsgpacks, ConsumersMayChangeOrTakeTheRecordsTheyAreHanded) {
    Mp m;
    m.map(3).str("t").byte(1).str("a").byte(1).str("b").arr(1).byte(1);
    m.map(3).str("t").byte(2).str("a").f64(2.5).str("b").str("x");
    m.map(3).str("t").byte(3).str("a").map(1).str("n").byte(3).str("b").byte(0xC0);
    m.map(3).str("t").byte(4).str("b").byte(4).str("a").byte(4);
    m.map(3).str("t").byte(5).str("a").byte(5).str("b").byte(5);
    m.map(2).str("t").byte(6).str("a").byte(6);
    m.map(3).str("t").byte(7).str("a").byte(7).str("b").byte(7);
    const std::vector<std::string> records = {R"({"t": 1, "a": 1, "b": [1]})",
                                              R"({"t": 2, "a": 2.5, "b": "x"})",
                                              R"({"t": 3, "a": {"n": 3}, "b": null})",
                                              R"({"t": 4, "b": 4, "a": 4})",
                                              R"({"t": 5, "a": 5, "b": 5})",
                                              R"({"t": 6, "a": 6})",
                                              R"({"t": 7, "a": 7, "b": 7})"};
    const std::vector<std::string> values_of_a = {"1", "2.5", R"({"n": 3})", "4", "5", "6", "7"};

    using Kept = std::vector<Value>;
    struct Consumer {
        const char* does;
        void (*act)(Value& d, Kept& kept);
        const std::vector<std::string>* kept;  // what it took away, as JSON
    };
    const std::vector<std::string> nothing;
    const Consumer consumers[] = {
        {"reads only", [](Value&, Kept&) {}, &nothing},
        {"moves the record away", [](Value& d, Kept& k) { k.push_back(std::move(d)); }, &records},
        {"moves a value away",
         [](Value& d, Kept& k) { k.push_back(std::move(d.as_record().at("a"))); }, &values_of_a},
        {"copies the record", [](Value& d, Kept& k) { k.push_back(d); }, &records},
        {"changes a value", [](Value& d, Kept&) { d.as_record().at("t") = Value("changed"); },
         &nothing},
        {"adds a key", [](Value& d, Kept&) { d.as_record().set("z", Value(0)); }, &nothing},
        {"swaps a key for another",
         [](Value& d, Kept&) {
             d.as_record().erase("a");
             d.as_record().set("a2", Value(0));
         },
         &nothing},
        {"clears the record", [](Value& d, Kept&) { d.as_record() = kyrlib::Record(); }, &nothing},
        {"puts a list in its place", [](Value& d, Kept&) { d = Value(kyrlib::List{Value(1)}); },
         &nothing},
        {"puts a record of other keys in its place",
         [](Value& d, Kept&) {
             d = Value(kyrlib::Record{{"x", Value(1)}, {"y", Value(2)}, {"z", Value(3)}});
         },
         &nothing},
    };
    for (const Consumer& c : consumers) {
        for (size_t piece : {size_t{1}, size_t{7}, m.b.size()}) {
            Kept kept;
            std::vector<std::string> seen;
            for (Value& d : ks::read_msgpacks_raw(pieces(m.b, piece))) {
                seen.push_back(ks::json_text(d));
                c.act(d, kept);
            }
            EXPECT_EQ(seen, records) << c.does << ", pieces of " << piece;
            std::vector<std::string> kept_texts;
            for (const Value& v : kept) kept_texts.push_back(ks::json_text(v));
            EXPECT_EQ(kept_texts, *c.kept) << c.does << ", pieces of " << piece;
        }
    }
}

TEST(ReadMsgpacks, CutOffAtAnyByteEndsQuietlyAfterTheWholeObjects) {
    std::vector<size_t> ends;
    std::string all = three_records(&ends);
    for (size_t len = 0; len <= all.size(); ++len) {
        size_t whole_objects = 0;
        while (whole_objects < ends.size() && ends[whole_objects] <= len) ++whole_objects;
        for (size_t piece : {size_t{1}, size_t{7}, all.size()}) {
            Drained d = drain(ks::read_msgpacks_raw(pieces(all.substr(0, len), piece)));
            EXPECT_EQ(d.error, "") << len;
            ASSERT_EQ(d.items.size(), whole_objects) << "cut at " << len << ", pieces " << piece;
        }
    }
    Drained d = drain(ks::read_msgpacks_raw(whole(all)));
    EXPECT_EQ(d.items[2], "{\"t\": 3, \"AI_01\": 3.5, \"name\": \"m\\u00edcha\\u010d3\"}");
}

TEST(ReadMsgpacks, CorruptDataFailsWithTheObjectsOffset) {
    std::vector<size_t> ends;
    std::string good = three_records(&ends);
    std::string one = good.substr(0, ends[0]);
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"never-used byte", one + "\xC1",
         "kyrlib::ParseError: f.msgpack: corrupt MessagePack data"},
        {"integer map key", one + Mp().map(1).byte(0x01).byte(0x02).b,
         "kyrlib::ParseError: f.msgpack: a map key that is neither text nor bytes"},
        {"extension type", one + Mp().raw(0xD4, 0x0100, 2).b,
         "kyrlib::ParseError: f.msgpack: an extension type (1)"},
        {"bad UTF-8 text", one + Mp().map(1).str("t").str("\xFF").b,
         "kyrlib::EncodingError: f.msgpack: invalid UTF-8"},
        {"absurd length", one + Mp().raw(0xDD, 0xFFFFFFFFu, 4).b,
         "kyrlib::ParseError: f.msgpack: corrupt MessagePack data"},
    };
    for (const auto& c : cases) {
        Drained d = drain(ks::read_msgpacks_raw(whole(c.bytes), "f.msgpack"));
        EXPECT_EQ(d.items.size(), 1u) << c.name;
        EXPECT_EQ(d.error.substr(0, c.error.size()), c.error) << c.name << ": " << d.error;
        std::string at = "byte offset " + std::to_string(ends[0]);
        EXPECT_NE(d.error.find(at), std::string::npos) << c.name << ": " << d.error;
    }
}

// An error of the content (a key that is not text, an extension, text that is not UTF-8) counts
// only once its object is whole: data cut off after it ends the stream quietly, and an error of
// the form further on in the object is the one reported. Read whole and in pieces alike.
TEST(ReadMsgpacks, ContentErrorsCountInWholeObjectsOnly) {
    std::vector<size_t> ends;
    std::string one = three_records(&ends);
    one.resize(ends[0]);
    const std::string bad_text = Mp().map(2).str("t").str("\xFF").str("a").b;
    const std::string ext = Mp().arr(2).raw(0xD4, 0x0100, 2).b;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the start of the message after "kind: f: "; empty for none
    } cases[] = {
        {"bad UTF-8, then cut off", one + bad_text, ""},
        {"bad UTF-8, then whole", one + bad_text + "\x01",
         "kyrlib::EncodingError: f: invalid UTF-8 in a string of the object"},
        {"extension, then cut off", one + ext, ""},
        {"extension, then a never-used byte", one + ext + "\xC1",
         "kyrlib::ParseError: f: corrupt MessagePack data (parse error)"},
        {"extension, then an array beyond 4M", one + ext + Mp().raw(0xDD, (1u << 22) + 1, 4).b,
         "kyrlib::ParseError: f: corrupt MessagePack data (array size overflow)"},
        {"integer key, then cut off", one + Mp().map(2).byte(0x01).byte(0x02).str("a").b, ""},
        {"list as a map key", one + Mp().map(1).arr(0).byte(0x01).b,
         "kyrlib::ParseError: f: a map key that is neither text nor bytes"},
        {"integer key in a nested map", one + Mp().map(1).str("n").map(1).byte(0x01).byte(0x02).b,
         "kyrlib::ParseError: f: a map key that is neither text nor bytes"},
        {"bad UTF-8 in a key", one + Mp().map(1).str("\xC3").byte(0x01).b,
         "kyrlib::EncodingError: f: invalid UTF-8 in a string of the object"},
        {"extension inside a list", one + Mp().arr(1).arr(1).raw(0xD5, 0xFE0000, 3).b,
         "kyrlib::ParseError: f: an extension type (-2)"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, c.bytes.size()}) {
            Drained d = drain(ks::read_msgpacks_raw(pieces(c.bytes, piece), "f"));
            EXPECT_EQ(d.items.size(), 1u) << c.name << ", pieces " << piece;
            if (c.error.empty()) {
                EXPECT_EQ(d.error, "") << c.name << ", pieces " << piece;
                continue;
            }
            EXPECT_EQ(d.error.substr(0, c.error.size()), c.error)
                << c.name << ", pieces " << piece << ": " << d.error;
            const std::string at = "byte offset " + std::to_string(ends[0]);
            EXPECT_NE(d.error.find(at), std::string::npos) << c.name << ": " << d.error;
        }
    }
}

// The decoder's bounds lie far beyond any record, so that a corrupt header is reported as corrupt
// data. Counts and depth are checked at the header; the length of text, bytes or an extension once
// its bytes are there, so that a recording cut off inside a long one still ends quietly.
TEST(ReadMsgpacks, BoundsOfCountsLengthsAndDepth) {
    const uint32_t k4M = 1u << 22;
    const uint32_t k64MiB = 1u << 26;
    auto nested = [](size_t depth) { return std::string(depth, '\x91') + '\x01'; };
    auto head = [](uint8_t tag, uint32_t n) { return Mp().raw(tag, n, 4).b; };
    struct Case {
        const char* name;
        std::string head;
        size_t payload;  // bytes that follow the head
        size_t items;
        std::string error;  // the start of the message after "m: "; empty for none
    } cases[] = {
        {"1000 containers deep", nested(1000), 0, 1, ""},
        {"1001 containers deep", nested(1001), 0, 0,
         "corrupt MessagePack data (depth size overflow) in the object at byte offset 0"},
        {"4M elements, cut off", head(0xDD, k4M), 0, 0, ""},
        {"an element beyond 4M", head(0xDD, k4M + 1), 0, 0,
         "corrupt MessagePack data (array size overflow)"},
        {"a pair beyond 4M", head(0xDF, k4M + 1), 0, 0,
         "corrupt MessagePack data (map size overflow)"},
        {"64 MiB of text", head(0xDB, k64MiB), k64MiB, 1, ""},
        {"text beyond 64 MiB, cut off", head(0xDB, k64MiB + 1), 100, 0, ""},
        {"text beyond 64 MiB", head(0xDB, k64MiB + 1), k64MiB + 1, 0,
         "corrupt MessagePack data (str size overflow)"},
        {"bytes beyond 64 MiB", head(0xC6, k64MiB + 1), k64MiB + 1, 0,
         "corrupt MessagePack data (bin size overflow)"},
        // An extension's length counts its type byte too.
        {"extension of 64 MiB", head(0xC9, k64MiB), k64MiB + 1, 0,
         "corrupt MessagePack data (ext size overflow)"},
    };
    // One buffer serves every case: its head goes just before the payload bytes.
    const size_t room = 1010;
    std::string buffer(room + k64MiB + 1, 'a');
    for (const auto& c : cases) {
        ASSERT_LE(c.head.size(), room);
        std::copy(c.head.begin(), c.head.end(), buffer.begin() + (room - c.head.size()));
        std::string_view bytes(buffer.data() + (room - c.head.size()), c.head.size() + c.payload);
        Drained d = drain(ks::read_msgpacks_raw(view_pieces(bytes, 256 * 1024), "m"));
        EXPECT_EQ(d.items.size(), c.items) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(d.error, "") << c.name;
        } else {
            const std::string want = "kyrlib::ParseError: m: " + c.error;
            EXPECT_EQ(d.error.substr(0, want.size()), want) << c.name << ": " << d.error;
        }
    }
}

TEST(ReadMsgpacks, FilesPlainAndCompressed) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += three_records();  // more than one read
    fs::path fn = dir / "signals.msgpack";
    testsupport::write_file(fn, bytes);
    testsupport::compress_file(fn);
    Drained plain = drain(ks::read_msgpacks(fn));
    Drained packed = drain(ks::read_stream(dir / "signals.msgpack.xz"));
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(packed.error, "");
    EXPECT_EQ(plain.items.size(), 9000u);
    EXPECT_TRUE(plain.items == packed.items);
}

}  // namespace
