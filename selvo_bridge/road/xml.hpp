// selvo_bridge/road/xml.hpp
//
// Reading the dispatch system's XML documents with libxml2. A document is read in the encoding
// its declaration names, and nothing outside it is ever loaded: no network, no external DTD,
// no external entity. Elements are found by plain name (an element in a namespace never
// matches), step by step from a starting element.
#pragma once

#include <libxml/tree.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo_bridge {

class XmlDocument {
public:
    // Parses the file; kyrlib::FileError when it cannot be read, kyrlib::ParseError naming the
    // file, line and libxml2's message when it is not a well-formed, self-contained document.
    static XmlDocument parse_file(const std::filesystem::path& fn);
    // The same over bytes held in memory; `source` names them in errors.
    static XmlDocument parse_bytes(std::string_view bytes, std::string_view source);

    const xmlNode* root() const;

private:
    struct Free {
        void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
    };
    explicit XmlDocument(xmlDoc* d) : doc_(d) {}
    std::unique_ptr<xmlDoc, Free> doc_;
};

// The first element reached by the path ("prikaz/header/rid") from `from`, in document order;
// nullptr when there is none.
const xmlNode* xml_find(const xmlNode* from, std::string_view path);
// Every element reached by the path, in document order.
std::vector<const xmlNode*> xml_find_all(const xmlNode* from, std::string_view path);
// The character data directly inside the element, before its first child element, exactly as
// written (entities and character references resolved); an empty element gives "".
std::string xml_text(const xmlNode* element);
// The text of the element at `path`, or absent when the element is missing.
std::optional<std::string> xml_find_text(const xmlNode* from, std::string_view path);

}  // namespace selvo_bridge
