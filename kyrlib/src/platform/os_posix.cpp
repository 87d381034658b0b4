// kyrlib/src/platform/os_posix.cpp
//
// The platform layer on Linux (and other POSIX systems): what the system is, its words for an
// error, and its code pages. Files, processes and the console have sources of their own.
#include <iconv.h>

#include <cerrno>
#include <string>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

namespace {
std::error_code last_error() {
    return {errno, std::system_category()};
}
}  // namespace

const char* platform_name() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#elif defined(__OpenBSD__)
    return "openbsd";
#elif defined(__NetBSD__)
    return "netbsd";
#else
    return "unknown";
#endif
}

bool is_windows() {
    return false;
}

bool is_linux() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

const std::string_view line_end = "\n";

std::string default_text_encoding() {
    return "utf-8";
}

std::string error_message(const std::error_code& ec) {
    return ec.message();
}

// ---- Code pages -------------------------------------------------------------------------------

namespace {
std::string iconv_convert(std::string_view in, const char* to, const char* from,
                          std::error_code& ec, size_t& error_offset) {
    ec.clear();
    error_offset = 0;
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    while (il > 0) {
        if (::iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            size_t used = static_cast<size_t>(op - out.data());
            out.resize(out.size() * 2);
            op = out.data() + used;
            ol = out.size() - used;
            continue;
        }
        // EILSEQ: a byte or character the other side lacks; EINVAL: input cut off inside one.
        ec = errno == EILSEQ || errno == EINVAL
                 ? std::make_error_code(std::errc::illegal_byte_sequence)
                 : last_error();
        error_offset = static_cast<size_t>(ip - in.data());
        ::iconv_close(cd);
        return {};
    }
    ::iconv_close(cd);
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
}
}  // namespace

std::string code_page_to_utf8(std::string_view bytes, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset) {
    return iconv_convert(bytes, "UTF-8", code_page.c_str(), ec, error_offset);
}

std::string utf8_to_code_page(std::string_view utf8, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset) {
    return iconv_convert(utf8, code_page.c_str(), "UTF-8", ec, error_offset);
}

}  // namespace kyrlib::os
