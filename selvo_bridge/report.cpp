// selvo_bridge/report.cpp
//
// Our own writer of the batch report: the dispatch system expects this one layout to the
// character, which no packaged XML writer produces.
#include "selvo_bridge/report.hpp"

#include "kyrlib/errors.hpp"

namespace selvo_bridge {

namespace {
// XML 1.0 carries tab, line feed and carriage return but no other control character.
void check_xml_chars(std::string_view name, const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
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
            default:
                out += c;
        }
    }
}

void write_element(std::string& out, const ReportElement& e, int depth) {
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (!e.children.empty()) {
        out += indent + "<" + e.name + ">\n";
        for (const auto& c : e.children) write_element(out, c, depth + 1);
        out += indent + "</" + e.name + ">\n";
    } else if (e.text.empty()) {
        out += indent + "<" + e.name + "/>\n";
    } else {
        out += indent + "<" + e.name + ">";
        escape_into(out, e.text);
        out += "</" + e.name + ">\n";
    }
}
}  // namespace

ReportElement& set_it(ReportElement& parent, std::string_view name, const kyrlib::Value& text) {
    std::string t = kyrlib::to_text(text);
    check_xml_chars(name, t);
    parent.children.push_back(ReportElement{std::string(name), std::move(t), {}});
    return parent.children.back();
}

std::string report_text(const ReportElement& root) {
    std::string out = "<?xml version=\"1.0\" ?>\n";
    write_element(out, root, 0);
    return out;
}

}  // namespace selvo_bridge
