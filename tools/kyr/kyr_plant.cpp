// tools/kyr/kyr_plant.cpp
//
// The plant sub-commands of `kyr`: the signal maps and the silo-to-bin mapping of base.ini, the
// placement and parameters files as JSON, and any plant INI file in its canonical form.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kyr_commands.hpp"
#include "kyrlib/cli/cli.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/plant/parameters.hpp"
#include "kyrlib/plant/placements.hpp"
#include "kyrlib/plant/signals.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/streams/streams.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace {

using Args = kyrlib::cli::Args;

// The usage texts are parsed by kyrlib::cli::parse in run, so their Usage lines define the
// accepted arguments; renaming a pattern such as <base_ini> or FILE also changes the key the body
// must look up in args.
constexpr char kSignalsUsage[] = R"(Prints the signal maps of a base configuration as JSON.

Usage:
  kyr signals <base_ini>
  kyr signals (-h | --help)

The output is one object, {"base_to_ior": {...}, "ior_to_base": {...}}: signal names to
shared-memory item names and back, in the order of the file.

Options:
  -h --help   Show this help.
)";

constexpr char kSilosUsage[] = R"(Prints the silo-to-bin mapping of a base configuration as JSON.

Usage:
  kyr silos <base_ini>
  kyr silos (-h | --help)

The output is a list of {"kind": ..., "silo": ..., "bin": ...}, ordered by kind (alphabetically) and silo.

Options:
  -h --help   Show this help.
)";

// --base has no default here, so leaving it out reaches mapping_option as an empty value and no
// silo-to-bin mapping is passed on.
constexpr char kPlacementsUsage[] = R"(Prints the placement file as JSON.

Usage:
  kyr placements read FILE [--base=BASE_INI]
  kyr placements (-h | --help)

Without --base only the newer sections ({type}Silo{silo}) are read; with it, the legacy
sections ({type}_Bin{bin}_Silo{silo}) whose bin the base configuration confirms as well.

Options:
  --base=BASE_INI  The base configuration whose silo-to-bin mapping translates legacy sections.
  -h --help        Show this help.
)";

constexpr char kParametersUsage[] = R"(Prints the parameters file as JSON.

Usage:
  kyr parameters read FILE [--base=BASE_INI]
  kyr parameters (-h | --help)

Without --base every legacy silo section ({material}_Bin{bin}_Silo{silo}) is read; with it,
only those whose bin the base configuration confirms.

Options:
  --base=BASE_INI  The base configuration whose silo-to-bin mapping translates legacy sections.
  -h --help        Show this help.
)";

// The [default: cp1250] gives --encoding a value whenever it is left out, which is why
// kyr_ini_main reads it with asString without checking it first.
constexpr char kIniUsage[] =
    R"(Reads a plant INI file and writes it to standard output in canonical form.

Usage:
  kyr ini FILE [--encoding=ENC]
  kyr ini (-h | --help)

The output is in the file's own encoding, as the plant's tools would write the file back.

Options:
  --encoding=ENC  Encoding of the file [default: cp1250].
  -h --help       Show this help.
)";

// The library reads a missing plant file as an empty one; on the command line that is more
// likely a mistyped name, so it is reported.
void require_readable(const std::string& fn) {
    // The error code keeps a failed lookup of the path's kind from being the reported error; such
    // a path goes on to the open below.
    std::error_code ec;
    if (kyrlib::os::kind_of(fn, ec) == kyrlib::os::FileKind::directory)
        kyrlib::throw_file_error("cannot open", fn, EISDIR);
    // The result of the open is not kept; only whether opening succeeds matters here.
    kyrlib::files::open_for_reading(fn);
}

void write_stdout(const std::string& bytes) {
    // A short write and a failed flush both become a FileError, which run turns into one error
    // line on standard error and exit status 1.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
        throw kyrlib::FileError("cannot write to standard output");
}

void print_json(const kyrlib::Value& v) {
    // Each call writes one complete JSON document ended by the platform's line end, so the output
    // is one JSON line per command.
    write_stdout(kyrlib::streams::json_text(v).append(kyrlib::os::line_end));
}

// A given --base must name a readable file before its mapping is loaded, so a mistyped name fails
// instead of silently translating nothing.
std::optional<kyrlib::utils::SiloToBin> mapping_option(const docopt::value& base) {
    if (!base) return std::nullopt;
    require_readable(base.asString());
    return kyrlib::utils::load_silo_to_bin_mapping(base.asString());
}

int run(const char* name, const char* usage, int argc, char** argv,
        const std::function<void(Args&)>& body) {
    kyrlib::cli::Parsed parsed = kyrlib::cli::parse({.usage = usage}, {argv, argv + argc});
    // answered holds an exit status when the parser has already dealt with the command line
    // itself, as for -h; the body is then never run.
    if (parsed.answered) return *parsed.answered;
    Args& args = parsed.args;
    try {
        // Any std::exception from the body, file and value errors alike, ends in one "kyr NAME:
        // error: ..." line and status 1; anything already written to standard output stays there.
        body(args);
        return 0;
    } catch (const std::exception&) {
        kyrlib::os::write_lines(stderr,
                                "kyr " + std::string(name) + ": error: " +
                                    kyrlib::exception_description(std::current_exception()) + "\n");
        return 1;
    }
}

}  // namespace

int kyr_signals_main(int argc, char** argv) {
    return run("signals", kSignalsUsage, argc, argv, [](Args& args) {
        const std::string fn = args["<base_ini>"].asString();
        require_readable(fn);
        kyrlib::utils::SignalMaps maps = kyrlib::utils::build_signal_maps(fn);
        // The maps are moved into the record because they are not used afterwards.
        print_json(kyrlib::Record{{"base_to_ior", std::move(maps.base_to_ior)},
                                  {"ior_to_base", std::move(maps.ior_to_base)}});
    });
}

int kyr_silos_main(int argc, char** argv) {
    return run("silos", kSilosUsage, argc, argv, [](Args& args) {
        const std::string fn = args["<base_ini>"].asString();
        require_readable(fn);
        kyrlib::List out;
        // Each key is a (kind, silo) pair, and entries are written in the mapping's own iteration
        // order, which the usage text states as kind, then silo.
        for (const auto& [kind_silo, bin] : kyrlib::utils::load_silo_to_bin_mapping(fn))
            out.push_back(kyrlib::Record{
                {"kind", kind_silo.first}, {"silo", kind_silo.second}, {"bin", bin}});
        print_json(out);
    });
}

int kyr_placements_main(int argc, char** argv) {
    return run("placements", kPlacementsUsage, argc, argv, [](Args& args) {
        const std::string fn = args["FILE"].asString();
        require_readable(fn);
        // mapping_option runs while the arguments are evaluated, so an unreadable --base fails
        // after FILE is checked but before anything is printed.
        print_json(kyrlib::comm::placements_from_ini_f(fn, mapping_option(args["--base"])));
    });
}

int kyr_parameters_main(int argc, char** argv) {
    return run("parameters", kParametersUsage, argc, argv, [](Args& args) {
        const std::string fn = args["FILE"].asString();
        require_readable(fn);
        // As for placements, an unreadable --base fails before any output, after FILE has been
        // checked.
        print_json(kyrlib::comm::parameters_from_ini_f(fn, mapping_option(args["--base"])));
    });
}

int kyr_ini_main(int argc, char** argv) {
    return run("ini", kIniUsage, argc, argv, [](Args& args) {
        const std::string fn = args["FILE"].asString();
        const std::string encoding = args["--encoding"].asString();
        require_readable(fn);
        // The same encoding both reads the file and encodes the bytes written back, so the output
        // keeps the file's own encoding.
        write_stdout(kyrlib::KyrConfigParser(fn, encoding).to_bytes(encoding));
    });
}
