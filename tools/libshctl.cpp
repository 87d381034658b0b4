// tools/libshctl.cpp
//
// Control tool of our shared-memory table: builds it from a text file, lists it, reads and stores
// single items by the table's own conversion rules, and removes it. The table is the object named
// by LIBSH_SHM (default "/libsh").
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/cli/cli.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/platform/os.hpp"
#include "libsh.h"

namespace {

static_assert(sizeof(libsh_item) == sizeof(kyrlib::LibShItem));
static_assert(offsetof(libsh_item, data) == offsetof(kyrlib::LibShItem, data));

constexpr const char* kUsage =
    "usage:\n"
    "  libshctl create FILE     make (or replace) the table from FILE\n"
    "  libshctl list            print NAME TYPE VALUE for every item, in table order\n"
    "  libshctl get NAME        print the value of one item\n"
    "  libshctl set NAME VALUE  store a value into one item\n"
    "  libshctl remove          remove the table\n"
    "FILE holds one item a line, NAME TYPE [VALUE], TYPE one of B O H M W L D $; blank lines\n"
    "and lines starting with # are skipped; a $ value is the rest of the line.\n"
    "The table is the shared-memory object named by LIBSH_SHM (default /libsh).\n";

// The grammar of the help above, which the command line is parsed against. Words after the
// sub-command are taken as they stand, so that a value may begin with '-'.
constexpr const char* kGrammar = R"(Usage:
  libshctl create FILE
  libshctl list
  libshctl get NAME
  libshctl set NAME VALUE
  libshctl remove
  libshctl (-h | --help)
)";

constexpr std::string_view kTypes = "BOHMWLD$";

// A failure the tool reports as it stands, without the error's kind.
struct Failure {
    std::string message;
};

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// The table's value for an item of that type from the text of a command line or a file.
kyrlib::Value value_from_text(char type, std::string_view text) {
    if (type == '$') return kyrlib::Value(kyrlib::Bytes{std::string(text)});
    if (auto i = kyrlib::parse_int(text)) return kyrlib::Value(*i);
    if (type == 'D') {
        if (auto r = kyrlib::parse_real(text)) return kyrlib::Value(*r);
        throw Failure{"not a number: " + kyrlib::repr(kyrlib::Value(text))};
    }
    throw Failure{"not an integer: " + kyrlib::repr(kyrlib::Value(text))};
}

std::string value_text(const kyrlib::Value& v) {
    if (v.is_bytes()) return v.as_bytes().data;
    if (v.is_int()) return kyrlib::number_text(v.as_int());
    return kyrlib::number_text(v.as_real());
}

long value_width(char type) {
    switch (type) {
        case 'M':
        case 'W':
            return 2;
        case 'L':
            return static_cast<long>(sizeof(long));
        case 'D':
            return 8;
        case '$':
            return LIBSH_DATA_SIZE;
        default:
            return 1;
    }
}

// One line of the table file; Failure with the reason when it is malformed.
libsh_item parse_line(std::string_view line) {
    size_t p = 0;
    auto skip_space = [&] {
        while (p < line.size() && is_space(line[p])) ++p;
    };
    auto token = [&] {
        skip_space();
        size_t start = p;
        while (p < line.size() && !is_space(line[p])) ++p;
        return line.substr(start, p - start);
    };
    std::string_view name = token();
    std::string_view type = token();
    if (type.empty()) throw Failure{"expected NAME TYPE [VALUE]"};
    if (type.size() != 1 || kTypes.find(type[0]) == std::string_view::npos)
        throw Failure{"unknown type " + std::string(type) + " (one of B O H M W L D $)"};
    if (name.size() > LIBSH_NAME_SIZE)
        throw Failure{"name longer than " + std::to_string(LIBSH_NAME_SIZE) + " bytes"};
    if (name.find('\0') != std::string_view::npos) throw Failure{"NUL byte in the name"};
    if (!kyrlib::utf8::is_valid(name)) throw Failure{"name is not valid UTF-8"};

    char t = type[0];
    skip_space();
    std::string_view value_src;
    if (t == '$') {
        value_src = line.substr(p);
    } else {
        value_src = token();
        skip_space();
        if (p < line.size())
            throw Failure{"unexpected text after the value: " + std::string(line.substr(p))};
    }

    libsh_item rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.name, name.data(), name.size());
    rec.type = t;
    rec.length = value_width(t);
    if (!value_src.empty() || t == '$') {
        kyrlib::detail::ItemView view{t, rec.data};
        view.set(name, value_from_text(t, value_src));
    }
    return rec;
}

int create(const std::string& fn) {
    const std::string text = kyrlib::files::read_file(fn);

    // The whole file is checked before the table is touched, so a bad file leaves the old one.
    std::vector<libsh_item> items;
    size_t line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = kyrlib::trim(line);
        if (t.empty() || t.front() == '#') continue;
        try {
            items.push_back(parse_line(line));
        } catch (const Failure& f) {
            throw Failure{fn + ":" + std::to_string(line_no) + ": " + f.message};
        } catch (const kyrlib::Error& e) {
            throw Failure{fn + ":" + std::to_string(line_no) + ": " + e.what()};
        }
    }
    if (LibShCreateTable(items.data(), static_cast<long>(items.size())) != 0)
        throw Failure{std::string("cannot create the table ") + LibShObjectName() + ": " +
                      std::strerror(errno)};
    return 0;
}

// Keeps the library's mapping open while the tool works, and tells a missing table (read as
// empty) from an object that is not a table. The check runs before the table is built.
class Mapping {
public:
    Mapping() {
        if (LibShOpen() != 0) {
            LibShClose();
            throw Failure{std::string("the shared-memory object ") + LibShObjectName() +
                          " is not a table"};
        }
    }
    ~Mapping() { LibShClose(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
};

class OpenTable {
public:
    kyrlib::KyrLibSh& table() { return table_; }

private:
    Mapping mapping_;  // declared first: constructed before, destroyed after the table
    kyrlib::KyrLibSh table_;
};

void require_item(kyrlib::KyrLibSh& t, const std::string& name) {
    if (!t.contains(name)) throw Failure{"no item " + name + " in the table " + LibShObjectName()};
}

int run(kyrlib::cli::Args& args) {
    if (args["create"].asBool()) return create(args["FILE"].asString());
    if (args["remove"].asBool()) {
        if (LibShRemoveTable() != 0)
            throw Failure{std::string("cannot remove the table ") + LibShObjectName() + ": " +
                          std::strerror(errno)};
        return 0;
    }
    if (args["list"].asBool()) {
        OpenTable open;
        kyrlib::KyrLibSh& t = open.table();
        for (const auto& [name, v] : t.items())
            std::cout << kyrlib::os::platform_lines(name + ' ' + t.type_of(name) + ' ' +
                                                    value_text(v) + '\n');
        return 0;
    }
    const std::string name = args["NAME"].asString();
    OpenTable open;
    kyrlib::KyrLibSh& t = open.table();
    require_item(t, name);
    if (args["get"].asBool()) {
        std::cout << kyrlib::os::platform_lines(value_text(t.read(name)) + '\n');
        return 0;
    }
    t.write(name, value_from_text(t.type_of(name), args["VALUE"].asString()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kyrlib::os::harden_library_search();
    const kyrlib::os::CommandLine cl(argc, argv);
    kyrlib::cli::Parsed parsed = kyrlib::cli::parse({.name = "libshctl",
                                                     .usage = kGrammar,
                                                     .help = kUsage,
                                                     .misuse_status = 2,
                                                     .options_first = true},
                                                    {cl.args().begin() + 1, cl.args().end()});
    if (parsed.answered) return *parsed.answered;
    try {
        int rc = run(parsed.args);
        std::cout.flush();
        return rc;
    } catch (const Failure& f) {
        std::cerr << kyrlib::os::platform_lines("libshctl: " + f.message + '\n');
    } catch (...) {
        std::cerr << kyrlib::os::platform_lines(
            "libshctl: " + kyrlib::exception_description(std::current_exception()) + '\n');
    }
    return 1;
}
