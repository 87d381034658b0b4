// selvo_bridge/road/report.cpp
//
// Our own writer of the batch report: the dispatch system expects this one layout to the
// character, which no packaged XML writer produces.
#include "selvo_bridge/road/report.hpp"

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

namespace {

const std::string_view& kEol = kyrlib::os::line_end;

// XML 1.0 carries tab, line feed and carriage return but no other control character, and
// neither U+FFFE nor U+FFFF (EF BF BE / EF BF BF in UTF-8). A report holding one would be
// refused by the dispatch system as a whole, so the report fails here instead.
void check_xml_chars(std::string_view name, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        const bool nonchar = c == 0xEF && i + 2 < text.size() &&
                             static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                             (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE;
        if (control || nonchar)
            throw kyrlib::ValueError(
                "value of " + std::string(name) +
                " holds a character XML 1.0 cannot carry: " + kyrlib::repr(kyrlib::Value(text)));
    }
}

void escape_into(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\n':
                // A value's own line breaks become line ends of the file like any other.
                out += kEol;
                break;
            default:
                out += c;
        }
    }
}

void write_element(std::string& out, const ReportElement& e, size_t depth) {
    out.append(depth * 2, ' ');
    out += '<';
    out += e.name;
    if (!e.children.empty()) {
        out += '>';
        out += kEol;
        for (const auto& c : e.children) write_element(out, c, depth + 1);
        out.append(depth * 2, ' ');
        out += "</";
        out += e.name;
    } else if (e.text.empty()) {
        out += '/';
    } else {
        out += '>';
        escape_into(out, e.text);
        out += "</";
        out += e.name;
    }
    out += '>';
    out += kEol;
}

}  // namespace

ReportElement& set_it(ReportElement& parent, std::string_view name, const kyrlib::Value& text) {
    std::string t = kyrlib::to_text(text);
    check_xml_chars(name, t);
    parent.children.push_back(ReportElement{std::string(name), std::move(t), {}});
    return parent.children.back();
}

std::string report_text(const ReportElement& root) {
    std::string out;
    out.reserve(1024);
    out += "<?xml version=\"1.0\" ?>";
    out += kEol;
    write_element(out, root, 0);
    return out;
}

std::string report_encoding() {
    return kyrlib::os::default_text_encoding();
}

}  // namespace selvo_bridge
