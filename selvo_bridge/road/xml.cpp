// selvo_bridge/road/xml.cpp
#include "selvo_bridge/road/xml.hpp"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "kyrlib/text/encoding.hpp"

namespace selvo_bridge {

namespace {

// What went wrong while the current document was parsed; libxml2 reports through callbacks.
struct ParseState {
    bool external_requested = false;
    std::string first_error;
};
thread_local ParseState* g_state = nullptr;

// Dispatch documents are self-contained: an external entity or DTD is never fetched, so a
// document cannot make the service read local files or reach the network.
xmlParserInputPtr refuse_external(const char* url, const char* id, xmlParserCtxtPtr) {
    if (g_state) {
        g_state->external_requested = true;
        if (g_state->first_error.empty())
            g_state->first_error =
                std::string("external resource refused: ") + (url ? url : (id ? id : "(unnamed)"));
    }
    return nullptr;
}

void on_structured_error(void*, xmlErrorPtr err) {
    if (!g_state || !err || err->level < XML_ERR_ERROR || !g_state->first_error.empty()) return;
    std::string msg = err->message ? err->message : "unknown error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    g_state->first_error = "line " + std::to_string(err->line) + ": " + msg;
}

// Orders from the dispatch system come in Windows-1250 more often than not. libxml2 knows that
// code page only through iconv, which the Windows build does not have, so the parser is given
// the library's own table on every platform: the same letters everywhere, and the same refusal of
// the five bytes the code page leaves undefined. Both functions follow libxml2's converter
// contract: convert what fits, report what was used and written, -2 at a byte or character the
// other side lacks (libxml2 names it in its message), -1 for missing buffers.
int cp1250_to_utf8(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
    if (!out || !outlen || !in || !inlen) return -1;
    const int in_size = *inlen;
    const int out_size = *outlen;
    int i = 0;
    int o = 0;
    int result = 0;
    for (; i < in_size; ++i) {
        const int32_t cp = kyrlib::cp1250_code_point(in[i]);
        if (cp < 0) {
            result = -2;
            break;
        }
        char bytes[4];
        const int need = static_cast<int>(kyrlib::utf8::encode(static_cast<char32_t>(cp), bytes));
        if (o + need > out_size) break;
        std::memcpy(out + o, bytes, static_cast<size_t>(need));
        o += need;
    }
    *inlen = i;
    *outlen = o;
    return result < 0 ? result : o;
}

int utf8_to_cp1250(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
    if (!out || !outlen || !inlen) return -1;
    if (!in) {  // libxml2 asks for a start sequence; the code page has none
        *outlen = 0;
        *inlen = 0;
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(in), static_cast<size_t>(*inlen));
    const size_t out_size = static_cast<size_t>(*outlen);
    size_t i = 0;
    size_t o = 0;
    int result = 0;
    while (i < text.size() && o < out_size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t want = kyrlib::utf8::sequence_length(lead);
        if (want > 1 && i + want > text.size())
            break;  // cut off by the end of this chunk: the rest comes with the next
        char32_t cp = 0;
        const size_t len = kyrlib::utf8::sequence(text, i, &cp);
        const int byte = len == 0 ? -1 : kyrlib::cp1250_byte(cp);
        if (byte < 0) {
            result = -2;
            break;
        }
        out[o++] = static_cast<unsigned char>(byte);
        i += len;
    }
    *inlen = static_cast<int>(i);
    *outlen = static_cast<int>(o);
    return result < 0 ? result : static_cast<int>(o);
}

void register_cp1250() {
    // Registered under its own name as it is made; names are compared without case, and
    // "cp1250" is the other name dispatch documents use for it.
    if (!xmlNewCharEncodingHandler("windows-1250", cp1250_to_utf8, utf8_to_cp1250))
        throw kyrlib::Error("cannot register the windows-1250 decoder with libxml2");
    xmlAddEncodingAlias("windows-1250", "cp1250");
}

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external);
        register_cp1250();
    });
}

// NOENT expands internal entities (within libxml2's amplification limits, since HUGE is not
// set); NONET forbids the network even if a loader were to ask for it; no DTDLOAD.
// COMPACT keeps short texts inside their nodes, which saves an allocation for most elements of
// an order; the tree is only ever read.
constexpr int kParseOptions =
    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

bool plain_element(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && n->ns == nullptr &&
           name == reinterpret_cast<const char*>(n->name);
}

// Walks the steps of `path` from `start` on (npos: every step taken) depth first, in child
// order, so matches come in document order. The steps are cut from the path as the walk reaches
// them: a lookup allocates nothing.
template <class Emit>
bool walk(const xmlNode* from, std::string_view path, size_t start, Emit& emit) {
    constexpr auto npos = std::string_view::npos;
    if (start == npos) return emit(from);
    const size_t slash = path.find('/', start);
    const std::string_view step = path.substr(start, slash == npos ? npos : slash - start);
    const size_t next = slash == npos ? npos : slash + 1;
    for (const xmlNode* c = from->children; c; c = c->next) {
        if (!plain_element(c, step)) continue;
        if (!walk(c, path, next, emit)) return false;
    }
    return true;
}

}  // namespace

XmlDocument XmlDocument::parse_bytes(std::string_view bytes, std::string_view source) {
    init_libxml();
    if (bytes.size() > static_cast<size_t>(INT_MAX))
        throw kyrlib::ParseError(std::string(source) + ": document too large");
    ParseState state;
    g_state = &state;
    xmlSetStructuredErrorFunc(nullptr, on_structured_error);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        g_state = nullptr;
        throw kyrlib::Error("cannot create an XML parser");
    }
    std::string url(source);
    xmlDoc* doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), url.c_str(),
                                    nullptr, kParseOptions);
    bool well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    g_state = nullptr;

    if (!doc || !well_formed || state.external_requested || !state.first_error.empty()) {
        if (doc) xmlFreeDoc(doc);
        std::string why =
            state.first_error.empty() ? "not a well-formed XML document" : state.first_error;
        throw kyrlib::ParseError(std::string(source) + ": " + why);
    }
    XmlDocument d(doc);
    if (!d.root()) throw kyrlib::ParseError(std::string(source) + ": document has no root element");
    return d;
}

XmlDocument XmlDocument::parse_file(const std::filesystem::path& fn) {
    return parse_bytes(kyrlib::files::read_file(fn), fn.string());
}

const xmlNode* XmlDocument::root() const {
    return xmlDocGetRootElement(doc_.get());
}

const xmlNode* xml_find(const xmlNode* from, std::string_view path) {
    const xmlNode* found = nullptr;
    auto first = [&](const xmlNode* n) {
        found = n;
        return false;
    };
    walk(from, path, 0, first);
    return found;
}

std::vector<const xmlNode*> xml_find_all(const xmlNode* from, std::string_view path) {
    std::vector<const xmlNode*> out;
    auto every = [&](const xmlNode* n) {
        out.push_back(n);
        return true;
    };
    walk(from, path, 0, every);
    return out;
}

std::string xml_text(const xmlNode* element) {
    std::string out;
    for (const xmlNode* c = element->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) break;
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    }
    return out;
}

std::optional<std::string> xml_find_text(const xmlNode* from, std::string_view path) {
    const xmlNode* n = xml_find(from, path);
    if (!n) return std::nullopt;
    return xml_text(n);
}

}  // namespace selvo_bridge
