// selvo_bridge/report.hpp
//
// The batch report document and its text. The dispatch system reads one fixed layout
// (declaration without encoding, two-blank indentation, self-closing empty elements), so the
// writer is our own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/value.hpp"

namespace selvo_bridge {

struct ReportElement {
    std::string name;
    std::string text;
    std::vector<ReportElement> children;
};

// Adds a child element holding the value's text ("None" for absent, number text for numbers)
// and returns it. Throws ValueError for a character that XML 1.0 cannot carry.
ReportElement& set_it(ReportElement& parent, std::string_view name, const kyrlib::Value& text);

// The document as text, every line ended by "\n".
std::string report_text(const ReportElement& root);

}  // namespace selvo_bridge
