// selvo_bridge/road/report.hpp
//
// The batch report document and its text. The dispatch system reads one fixed layout
// (declaration without encoding, two-blank indentation, self-closing empty elements), so the
// writer is our own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace selvo_bridge {

struct ReportElement {
    std::string name;
    std::string text;
    std::vector<ReportElement> children;
};

// Adds a child element holding the value's text ("None" for absent, number text for numbers)
// and returns it. Throws ValueError for a character that XML 1.0 cannot carry (a control
// character other than tab, line feed and carriage return, U+FFFE, U+FFFF).
ReportElement& set_it(ReportElement& parent, std::string_view name, const kyrlib::Value& text);

// The document as UTF-8 text, every line (and every line break inside a value) ended by the
// platform's line end.
std::string report_text(const ReportElement& root);

// The encoding in which reports are written: the system's default code page for text files
// ("utf-8" on Linux, the ANSI code page on Windows).
std::string report_encoding();

}  // namespace selvo_bridge
