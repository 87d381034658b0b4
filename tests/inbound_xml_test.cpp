// Reading dispatch documents: declared encodings, look-ups by plain name, text exactly as
// written, and documents that would need anything from outside themselves.
#include <gtest/gtest.h>

#include "kyrlib/encoding.hpp"
#include "kyrlib/errors.hpp"
#include "selvo_bridge/xml.hpp"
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
