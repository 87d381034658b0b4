// Uses each library of the Windows dependency cache once, the way the project uses it, and
// prints one line per library; scripts/windows-deps.sh compares the lines with expected.txt.
// Anything that goes wrong ends the program with a message on standard error and status 1.
#include <date/date.h>
#include <date/tz.h>
#include <docopt/docopt.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <lzma.h>
#include <rapidjson/document.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Dispatch files name their code page; without iconv, libxml2 must still know ISO-8859-2.
std::string check_libxml2() {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>\n"
        "<order id=\"7\"><item>\xa9trk</item></order>";
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> tree(
        xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "order.xml", nullptr,
                      XML_PARSE_NONET),
        &xmlFreeDoc);
    if (!tree) throw std::runtime_error("libxml2 did not parse the order");
    xmlNode* root = xmlDocGetRootElement(tree.get());
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> id(xmlGetProp(root, BAD_CAST "id"),
                                                    [](xmlChar* p) { xmlFree(p); });
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> item(xmlNodeGetContent(root->children),
                                                      [](xmlChar* p) { xmlFree(p); });
    return fmt::format("libxml2: {} id={} item={}", reinterpret_cast<const char*>(root->name),
                       reinterpret_cast<const char*>(id.get()),
                       hex(reinterpret_cast<const char*>(item.get())));
}

// 50 times "IORSH_AI_03;", compressed by xz -9 (a real LZMA2 chunk, CRC64 check).
constexpr unsigned char kXz[] = {
    0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46, 0x02, 0x00, 0x21,
    0x01, 0x1c, 0x00, 0x00, 0x00, 0x10, 0xcf, 0x58, 0xcc, 0xe0, 0x02, 0x57, 0x00, 0x17, 0x5d,
    0x00, 0x24, 0x93, 0xc6, 0x8a, 0xd3, 0x05, 0x74, 0x58, 0xf7, 0x8a, 0x30, 0x6d, 0x8d, 0xc7,
    0x86, 0xc8, 0xe7, 0x79, 0x20, 0x3d, 0x9c, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xb4, 0x30, 0x91,
    0x3b, 0x80, 0x75, 0x4a, 0x00, 0x01, 0x33, 0xd8, 0x04, 0x00, 0x00, 0x00, 0x11, 0x02, 0x5c,
    0x77, 0xb1, 0xc4, 0x67, 0xfb, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5a};

std::string check_liblzma() {
    std::string out(1024, '\0');
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const lzma_ret ret =
        lzma_stream_buffer_decode(&memlimit, 0, nullptr, kXz, &in_pos, sizeof kXz,
                                  reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
    if (ret != LZMA_OK) throw std::runtime_error(fmt::format("lzma error {}", int(ret)));
    out.resize(out_pos);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "IORSH_AI_03;";
    return fmt::format("liblzma: {} bytes, {} ({})", out.size(),
                       out == expected ? "as compressed" : "DIFFERENT", lzma_version_string());
}

std::string check_docopt() {
    static const char kUsage[] =
        R"(Usage: win_smoke [-c <fn>] [--plant-prefix <prefix>] <file>...

Options:
  -c <fn>                    Path to config file.
  --plant-prefix <prefix>    Prefix for file communication.
)";
    const auto args = docopt::docopt(kUsage, {"--plant-prefix", "P1", "a.xml", "b.xml"}, false);
    const auto& files = args.at("<file>").asStringList();
    return fmt::format("docopt: prefix={} files={} config={}", args.at("--plant-prefix").asString(),
                       fmt::join(files, ","),
                       static_cast<bool>(args.at("-c")) ? "given" : "absent");
}

std::string check_fmt() {
    return fmt::format("fmt: {:.3f}|{:>6}|{:#x}", 3.14159, "ab", 255);
}

// Writes through the console sink; spdlog writes with WriteFile on Windows, so stdio's own
// buffer is flushed first to keep the lines in order.
void check_spdlog() {
    std::fflush(stdout);
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    spdlog::logger logger("smoke", sink);
    logger.set_pattern("spdlog: %l: %v");
    logger.info("{} scales, {:.1f} kg", 3, 1204.5);
    logger.flush();
}

// The plant's recorder writes local times as text; the tz part has no database here (the
// project carries its own zone rules), so a zone look-up must fail instead of downloading.
std::string check_date() {
    std::istringstream in("2024-03-31 01:59:58.5");
    date::sys_time<std::chrono::milliseconds> tp;
    in >> date::parse("%F %T", tp);
    if (in.fail()) throw std::runtime_error("date::parse failed");
    date::set_install("tzdata-not-installed");
    std::string zone = "none";
    try {
        zone = date::locate_zone("Europe/Prague")->name();
    } catch (const std::exception&) {
        zone = "no database";
    }
    return fmt::format("date: {} ms since 1970, {}, zone look-up: {}",
                       tp.time_since_epoch().count(), date::format("%A %F %T", tp), zone);
}

std::string check_rapidjson() {
    rapidjson::Document d;
    d.Parse(R"({"t": 1717563900, "v": {"IORSH_AI_03": 1204.5, "Start": true}})");
    if (d.HasParseError()) throw std::runtime_error("rapidjson parse error");
    return fmt::format("rapidjson: t={} IORSH_AI_03={} Start={}", d["t"].GetInt64(),
                       d["v"]["IORSH_AI_03"].GetDouble(), d["v"]["Start"].GetBool());
}

std::string check_msgpack() {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, std::map<std::string, double>{{"t", 1717563900.0}, {"W1", -0.25}});
    msgpack::pack(buffer, std::make_tuple(7, std::string("Cement1"), true));
    std::size_t offset = 0;
    const auto first = msgpack::unpack(buffer.data(), buffer.size(), offset);
    const auto second = msgpack::unpack(buffer.data(), buffer.size(), offset);
    const auto map = first.get().as<std::map<std::string, double>>();
    const auto tuple = second.get().as<std::tuple<int, std::string, bool>>();
    return fmt::format("msgpack: W1={} t={} then {} {} {}, {} bytes", map.at("W1"), map.at("t"),
                       std::get<0>(tuple), std::get<1>(tuple), std::get<2>(tuple), buffer.size());
}

// The quit-file watcher is a std::thread: winpthread must be linked in, not loaded.
std::string check_thread() {
    int seen = 0;
    std::thread worker([&seen] { seen = 42; });
    worker.join();
    return fmt::format("thread: worker saw {}", seen);
}

}  // namespace

int main() {
    try {
        LIBXML_TEST_VERSION
        std::cout << check_libxml2() << '\n'
                  << check_liblzma() << '\n'
                  << check_docopt() << '\n'
                  << check_fmt() << std::endl;
        check_spdlog();
        std::cout << check_date() << '\n'
                  << check_rapidjson() << '\n'
                  << check_msgpack() << '\n'
                  << check_thread() << std::endl;
        xmlCleanupParser();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "win_smoke: " << e.what() << '\n';
        return 1;
    }
}
