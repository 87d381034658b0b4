// Reading dispatch documents: declared encodings, look-ups by plain name, text exactly as
// written, and documents that would need anything from outside themselves.
#include <gtest/gtest.h>
#include <libxml/encoding.h>

#include <cstdio>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/text/encoding.hpp"
#include "selvo_bridge/road/xml.hpp"
#include "test_support.hpp"

using namespace selvo_bridge;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::string utf16le_with_bom(const std::string& utf8) {
    return "\xFF\xFE" + kyrlib::encode_text(utf8, "UTF-16LE", "test");
}

std::optional<std::string> text_at(const std::string& xml, std::string_view path) {
    XmlDocument doc = XmlDocument::parse_bytes(xml, "test.xml");
    return xml_find_text(doc.root(), path);
}

}  // namespace

TEST(XmlDocument, ReadsEachDocumentInTheEncodingItsDeclarationNames) {
    // Letters that Windows-1250 and ISO-8859-2 both hold, at different byte values.
    const std::string name = "Stavby Žilina, a.s. Ťahanovce ĽľŠšČčŽžÝýáéíóúôäň";
    struct Case {
        const char* declared;
        std::string bytes;
    };
    const auto doc = [&](const char* enc) {
        return std::string("<?xml version=\"1.0\" encoding=\"") + enc + "\"?>\n<r><nazov>" + name +
               "</nazov></r>";
    };
    const Case cases[] = {
        {"windows-1250", kyrlib::encode_text(doc("windows-1250"), "cp1250", "t")},
        {"ISO-8859-2", kyrlib::encode_text(doc("ISO-8859-2"), "ISO-8859-2", "t")},
        {"UTF-16", utf16le_with_bom(doc("UTF-16"))},
        {"UTF-8", doc("UTF-8")},
        {"(none)", "<r><nazov>" + name + "</nazov></r>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_at(c.bytes, "nazov"), name) << c.declared;
    }
}

TEST(XmlDocument, FailsCleanlyOnAnUnknownOrWrongEncoding) {
    EXPECT_THROW(
        text_at("<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?><r><a>1</a></r>", "a"),
        kyrlib::ParseError);
    // Windows-1250 bytes in a document that declares nothing, so it is read as UTF-8.
    EXPECT_THROW(text_at(kyrlib::encode_text("<r><a>Žilina</a></r>", "cp1250", "t"), "a"),
                 kyrlib::ParseError);
}

// Windows-1250 is read through the library's own table on every platform, under each name a
// dispatch document may give it, and long documents are read whole: every character of the code
// page, in letters of one, two and three UTF-8 bytes, across the parser's chunks.
TEST(XmlDocument, Windows1250DocumentsAreReadThroughTheLibrarysTable) {
    std::string all;  // every character the code page holds above ASCII
    for (int b = 0x80; b < 0x100; ++b) {
        if (kyrlib::cp1250_code_point(static_cast<unsigned char>(b)) >= 0)
            all += kyrlib::decode_text(std::string(1, static_cast<char>(b)), "cp1250", "t");
    }
    // '&' and '<' are markup and stand as references; everything else as it is.
    const std::string order_name = "Betonáreň Šťastná Ľubovňa – Řídící „Žluťoučký kůň“ €";
    std::string long_text;
    while (long_text.size() < 200000) long_text += all + " " + order_name + " ";
    for (const char* declared :
         {"windows-1250", "WINDOWS-1250", "Windows-1250", "cp1250", "CP1250"}) {
        SCOPED_TRACE(declared);
        const std::string utf8 = std::string("<?xml version=\"1.0\" encoding=\"") + declared +
                                 "\"?>\n<r><nazov>" + order_name + "</nazov><all>" + all +
                                 "</all><long a=\"" + order_name + "\">" + long_text +
                                 "</long></r>";
        const std::string bytes = kyrlib::encode_text(utf8, "cp1250", "t");
        XmlDocument doc = XmlDocument::parse_bytes(bytes, "order.xml");
        EXPECT_EQ(xml_find_text(doc.root(), "nazov"), order_name);
        EXPECT_EQ(xml_find_text(doc.root(), "all"), all);
        EXPECT_EQ(xml_find_text(doc.root(), "long"), long_text);

        // The handler libxml2 uses is the table's, not the system converter's (which libxml2
        // runs without a conversion function of its own).
        xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(declared);
        ASSERT_NE(handler, nullptr);
        EXPECT_NE(handler->input, nullptr);
        EXPECT_NE(handler->output, nullptr);
        EXPECT_EQ(handler, xmlFindCharEncodingHandler("windows-1250"));
    }
    EXPECT_EQ(all.size(), 106u * 2 + 17u * 3) << "123 characters: 106 of two bytes, 17 of three";
}

// The way back, should a document ever be written in Windows-1250 through libxml2: the letters
// become the code page's bytes, and a character it lacks becomes a character reference.
TEST(XmlDocument, Windows1250IsWrittenThroughTheLibrarysTableToo) {
    const std::string name = "Šťastná Ľubovňa – „Žluťoučký“ € 日";
    XmlDocument doc = XmlDocument::parse_bytes("<r><nazov>" + name + "</nazov></r>", "t.xml");
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(const_cast<xmlDoc*>(doc.root()->doc), &mem, &size, "windows-1250");
    ASSERT_NE(mem, nullptr);
    const std::string bytes(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    const std::string letters =
        kyrlib::encode_text("Šťastná Ľubovňa – „Žluťoučký“ € ", "cp1250", "t");
    EXPECT_NE(bytes.find("<nazov>" + letters + "&#26085;</nazov>"), std::string::npos) << bytes;
    EXPECT_EQ(text_at(bytes, "nazov"), name);
}

// The five bytes that Windows-1250 leaves undefined make a document unreadable wherever they
// stand: right after the declaration, deep inside a long document, in an attribute.
TEST(XmlDocument, Windows1250DocumentsWithUndefinedBytesAreRefused) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n";
    const std::string filler(20000, 'x');
    for (const char* byte : {"\x81", "\x83", "\x88", "\x90", "\x98"}) {
        const std::string hex = [&] {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(*byte));
            return std::string(buf);
        }();
        const std::string docs[] = {
            head + "<r><a>" + byte + "</a></r>",
            head + "<r><b>" + filler + "</b><a>\x8A" + byte + "\x9E</a></r>",
            head + "<r><a k=\"" + byte + "\">1</a></r>",
        };
        for (const auto& doc : docs) {
            SCOPED_TRACE(hex + " at offset " + std::to_string(doc.find(byte)));
            try {
                text_at(doc, "a");
                ADD_FAILURE() << "accepted";
            } catch (const kyrlib::ParseError& e) {
                const std::string msg = e.what();
                EXPECT_NE(msg.find("test.xml: "), std::string::npos) << msg;
                EXPECT_NE(msg.find("input conversion failed due to input error, bytes " + hex),
                          std::string::npos)
                    << msg;
            }
        }
    }
}

TEST(XmlDocument, FindsElementsByPlainNameFromTheRootInDocumentOrder) {
    const std::string xml =
        "<root>"
        "<prikaz><header><other/></header></prikaz>"
        "<prikaz><header><rid>first</rid><rid>second</rid></header></prikaz>"
        "<prikaz><items><item><id>a</id></item><item><id>b</id></item></items>"
        "<items><item><id>c</id></item></items></prikaz>"
        "<x:prikaz xmlns:x=\"urn:x\"><x:header><x:rid>ns</x:rid></x:header></x:prikaz>"
        "<rid>not under header</rid>"
        "</root>";
    XmlDocument doc = XmlDocument::parse_bytes(xml, "t");
    EXPECT_EQ(xml_find_text(doc.root(), "prikaz/header/rid"), "first");
    std::vector<std::string> ids;
    for (const xmlNode* item : xml_find_all(doc.root(), "prikaz/items/item"))
        ids.push_back(*xml_find_text(item, "id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(xml_find_text(doc.root(), "header/rid"), std::nullopt) << "paths start at the root";
    EXPECT_EQ(xml_find_text(doc.root(), "prikaz/header/missing"), std::nullopt);

    // A default namespace puts every element in it: nothing matches by plain name.
    XmlDocument ns = XmlDocument::parse_bytes(
        "<export xmlns=\"urn:selvo\"><cas_exportu>1 2</cas_exportu></export>", "t");
    EXPECT_EQ(xml_find(ns.root(), "cas_exportu"), nullptr);
}

TEST(XmlDocument, TextIsTheCharacterDataAsWritten) {
    struct Case {
        const char* inner;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"<a>  12 </a>", "  12 "},
        {"<a></a>", ""},
        {"<a/>", ""},
        {"<a>\n\t</a>", "\n\t"},
        {"<a>x<b>child</b>tail</a>", "x"},
        {"<a><![CDATA[<raw> & ]]></a>", "<raw> & "},
        {"<a>A&amp;B &#381;&#x17E;</a>", "A&B Žž"},
        {"<a>one<!-- note -->two</a>", "onetwo"},
        {"<b>elsewhere</b>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_at(std::string("<r>") + c.inner + "</r>", "a"), c.text) << c.inner;
}

TEST(XmlDocument, InternalEntitiesAreExpanded) {
    const std::string xml =
        "<!DOCTYPE r [<!ENTITY co \"Site Works\">]><r><nazov>&co; Ltd</nazov></r>";
    EXPECT_EQ(text_at(xml, "nazov"), "Site Works Ltd");
}

TEST(XmlDocument, NothingOutsideTheDocumentIsEverLoaded) {
    TempDir tmp;
    const fs::path secret = tmp / "secret.txt";
    testsupport::write_file(secret, "TOP-SECRET");
    const fs::path dtd = tmp / "ext.dtd";
    testsupport::write_file(dtd, "<!ENTITY co \"TOP-SECRET\">");
    const std::string url = "file://" + secret.string();
    const std::string dtd_url = "file://" + dtd.string();

    const std::string laughs =
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "]><r><a>&g;</a></r>";
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<d>";
    for (int i = 0; i < 5000; ++i) deep += "</d>";

    struct Case {
        const char* what;
        std::string xml;
    };
    const Case cases[] = {
        {"external entity in content",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r><a>&x;</a></r>"},
        {"external entity through a relative name",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r><a>&x;</a></r>"},
        {"external parameter entity",
         "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dtd_url + "\"> %p;]><r><a>&co;</a></r>"},
        {"entity declared only in an external DTD",
         "<!DOCTYPE r SYSTEM \"" + dtd_url + "\"><r><a>&co;</a></r>"},
        {"entity over the network",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r><a>&x;</a></r>"},
        {"entity expansion beyond the limits", laughs},
        {"nesting beyond the depth limit", "<r>" + deep + "</r>"},
        {"malformed", "<r><a>1</a>"},
        {"no document at all", ""},
    };
    for (const auto& c : cases) {
        // Parsed as a file in the temporary directory, so relative names would resolve there.
        const fs::path fn = tmp / "doc.xml";
        testsupport::write_file(fn, c.xml);
        try {
            XmlDocument doc = XmlDocument::parse_file(fn);
            ADD_FAILURE() << c.what << " was accepted: a = "
                          << xml_find_text(doc.root(), "a").value_or("(missing)");
        } catch (const kyrlib::ParseError& e) {
            EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos) << c.what;
        }
    }
}

TEST(XmlDocument, AMissingFileIsAFileError) {
    TempDir tmp;
    EXPECT_THROW(XmlDocument::parse_file(tmp / "none.xml"), kyrlib::FileError);
}
