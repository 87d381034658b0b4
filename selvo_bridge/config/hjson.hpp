// selvo_bridge/config/hjson.hpp
//
// The reader of the service's configuration file: Hjson, the forgiving JSON that operators edit
// by hand on the plant computer (comments, quoteless keys and strings, optional commas).
#pragma once

#include <filesystem>
#include <string_view>

#include "kyrlib/core/value.hpp"

namespace selvo_bridge {

// Parses an Hjson document into a kyrlib::Value: objects as kyrlib::Record in document order
// (a repeated key keeps its first place and takes the later value), arrays as kyrlib::List,
// integers as int64, reals as double, strings as text, true/false as booleans, null as absent.
// The root object's braces are optional; a document with nothing but blanks and comments is an
// empty object. A root that is not an object is returned as it is (the caller decides).
// Throws kyrlib::ParseError "{source}:{line}:{column}: {what}" for a document that is not valid
// Hjson; lines and columns count from 1, columns in characters.
kyrlib::Value parse_hjson(std::string_view text, std::string_view source = "<string>");

// Reads the file (bytes as they are; the system's default code page here is UTF-8) and parses
// it, naming the file in parse errors. kyrlib::FileError naming the file when it cannot be
// opened or read.
kyrlib::Value read_hjson_file(const std::filesystem::path& fn);

}  // namespace selvo_bridge
