// tools/manager_sim.cpp
//
// A stand-in for the plant's order manager, for the demo and the end-to-end tests. It answers
// every order file (.ord) in the to-manager directory with one batch evidence file (.be2) per
// batch in the from-manager directory, as the real peer does: each .be2 is written under its name
// followed by '_' and renamed when whole, and the order file is then moved into `taken/`.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kyrlib/cli/cli.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace fs = std::filesystem;
using kyrlib::KyrConfigParser;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

const char* const kUsage = R"(
order manager simulator.

Usage:
  manager_sim <to_manager_dir> <from_manager_dir> [--interval <s>] [--once] [--seed <n>]

Options:
  --interval <s>   Seconds between two scans [default: 1].
  --once           Answer what is there and stop.
  --seed <n>       Seed of the weight and humidity noise [default: 1].
)";

// Copies a section's own keys as they stand in the file.
void copy_section(const KyrConfigParser& from, KyrConfigParser& to, const std::string& name) {
    if (!from.has_section(name)) return;
    to.add_section(name);
    for (const auto& [k, v] : from.section(name).items()) to.set(name, k, Value(v));
}

std::pair<std::string, std::string> now_date_time() {
    std::time_t t = std::time(nullptr);
    const std::tm tm = kyrlib::os::local_time(t);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%d.%m.%Y", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    return {date, time};
}

// Rounds to one decimal place, e.g. 12.34 gives 123.4, then 123, then 12.3; when called as
// round1(x * 100) / 100 it keeps three decimals instead, so a batch of 1.23456 becomes 1.235.
double round1(double v) {
    return std::round(v * 10.0) / 10.0;
}

// Answers one order file; returns the number of batch evidence files written.
int answer_order(const fs::path& order_fn, const fs::path& out_dir, std::mt19937& rng) {
    // A missing Order or Recipe section throws KeyError, which main catches; the order file is
    // still moved into taken/ afterwards.
    KyrConfigParser ini{order_fn};
    auto order = kyrlib::comm::order_from_ini(ini);
    auto recipe = kyrlib::comm::recipe_from_ini(ini);
    if (!order || !recipe) throw kyrlib::KeyError("order file without Order or Recipe section");
    double volume = order->get("Volume", 0.0).as_number();
    // Without Batch_Volume_Limit in the recipe, batches are limited to 2.0.
    double limit = recipe->get("Batch_Volume_Limit", Value()).is_absent()
                       ? 2.0
                       : recipe->at("Batch_Volume_Limit").as_number();
    // A volume or limit of zero or below writes no file and reports 0 batches.
    if (volume <= 0 || limit <= 0) return 0;
    // The small epsilon stops an exact multiple from rounding up to an extra batch: volume 6 with
    // limit 2 gives 3 batches, while volume 5 with limit 2 gives ceil(2.5) = 3.
    int total = static_cast<int>(std::ceil(volume / limit - 1e-9));
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    std::uniform_real_distribution<double> humidity(2.5, 6.0);

    const std::string stem = order_fn.stem().string();
    double left = volume;
    // Each batch takes the full limit while enough volume is left, so the last batch carries the
    // remainder: 5 with limit 2 gives batches of 2, 2 and 1.
    for (int seq = 1; seq <= total; ++seq) {
        double batch = std::min(limit, left);
        left -= batch;
        // Date and time are taken once per batch, so every section of one .be2 carries the same
        // stamp.
        auto [date, time] = now_date_time();
        KyrConfigParser be2;
        copy_section(ini, be2, "Order");
        copy_section(ini, be2, "Recipe");
        be2.add_section("Batch_Request");
        be2.set("Batch_Request", "Date", Value(date));
        be2.set("Batch_Request", "Time", Value(time));
        be2.set("Batch_Request", "Sequence", Value(seq));
        be2.set("Batch_Request", "Total", Value(total));
        be2.set("Batch_Request", "Volume", Value(round1(batch * 100) / 100));

        be2.add_section("Batch_Evidence1");
        be2.set("Batch_Evidence1", "Date", Value(date));
        be2.set("Batch_Evidence1", "Time", Value(time));
        const Value materials = recipe->get("materials", Value(List{}));
        // Each material record names its slot in _k_orig, and that name becomes the prefix of its
        // keys; materials without a Weight are left out of the evidence.
        for (const Value& m : materials.as_list()) {
            const Record& e = m.as_record();
            const std::string slot = e.at("_k_orig").as_text();
            Value w = e.get("Weight");
            if (w.is_absent()) continue;
            // Recipe weights are per cubic metre; the batch doses its share, a little off.
            double dosed = round1(w.as_number() * batch * (1.0 + noise(rng)));
            // For example, a weight of 300 with a batch of 2 doses 600 plus or minus up to 1%, so
            // between 594.0 and 606.0.
            be2.set("Batch_Evidence1", slot + "_Weight", Value(dosed));
            // Only Aggregate materials get a humidity, drawn from 2.5 to 6.0 and kept to three
            // decimals. Every draw advances the one shared generator, so the same seed gives the
            // same values only when the same orders arrive in the same order.
            if (e.at("_type").as_text() == "Aggregate")
                be2.set("Batch_Evidence1", slot + "_Humidity",
                        Value(round1(humidity(rng) * 100) / 100));
        }
        be2.add_section("Batch_Evidence2");
        be2.set("Batch_Evidence2", "Date", Value(date));
        be2.set("Batch_Evidence2", "Time", Value(time));
        be2.set("Batch_Evidence2", "Total", Value(total));
        be2.set("Batch_Evidence2", "Volume", Value(round1(batch * 100) / 100));
        // A recipe without Mixing_Duration is reported with 30.0.
        be2.set("Batch_Evidence2", "Mixing_Duration", recipe->get("Mixing_Duration", Value(30.0)));
        be2.set("Batch_Evidence2", "Consistency", Value(3));
        be2.set("Batch_Evidence2", "Water_AdditionalKg", Value(0.0));
        copy_section(ini, be2, "selvo_bridge");

        char suffix[16];
        // The sequence is zero-padded to two digits, so the third batch of order A.ord is written
        // as A_03.be2.
        std::snprintf(suffix, sizeof suffix, "_%02d.be2", seq);
        // The file is encoded as cp1250.
        kyrlib::files::write_file_atomic(out_dir / (stem + suffix), be2.to_bytes("cp1250"));
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    kyrlib::os::harden_library_search();
    const kyrlib::os::CommandLine cl(argc, argv);
    kyrlib::cli::Parsed parsed = kyrlib::cli::parse({.name = "manager_sim",
                                                     .usage = kUsage,
                                                     .misuse = kyrlib::cli::Misuse::parser_message,
                                                     .misuse_status = -1},
                                                    {cl.args().begin() + 1, cl.args().end()});
    if (parsed.answered) return *parsed.answered;
    kyrlib::cli::Args& args = parsed.args;
    fs::path to_manager = args["<to_manager_dir>"].asString();
    fs::path from_manager = args["<from_manager_dir>"].asString();
    // Both values always exist because the usage text gives them defaults; the interval in seconds
    // becomes milliseconds for the wait below, e.g. 1.5 gives 1500.
    double interval = std::stod(args["--interval"].asString());
    bool once = args["--once"].asBool();
    std::mt19937 rng(static_cast<unsigned>(std::stoul(args["--seed"].asString())));
    // The console interrupt through the platform layer: a stand-in started in a process group
    // of its own (as the tests start it on Windows) begins with Ctrl+C ignored.
    kyrlib::os::install_interrupt_handler();
    kyrlib::os::interrupt_on_termination_request();

    std::error_code ec;
    // The taken/ directory must exist before any order is moved into it; if it cannot be created,
    // main ends with the error.
    kyrlib::files::create_directories(to_manager / "taken", ec);
    if (ec)
        kyrlib::throw_file_error("cannot create directory", (to_manager / "taken").string(), ec);
    while (!kyrlib::os::interrupt_requested()) {
        for (const std::string& name : kyrlib::files::list_dir(to_manager)) {
            // A .ddd file is not answered: it is reported with 0 batches and only moved.
            if (!(name.ends_with(".ord") || name.ends_with(".ddd"))) continue;
            fs::path fn = to_manager / name;
            try {
                int n = name.ends_with(".ord") ? answer_order(fn, from_manager, rng) : 0;
                std::cout << kyrlib::os::platform_lines("manager_sim: " + name + " -> " +
                                                        std::to_string(n) + " batch(es)\n")
                          << std::flush;
            } catch (const std::exception&) {
                std::cerr << kyrlib::os::platform_lines(
                                 "manager_sim: cannot answer " + name + ": " +
                                 kyrlib::exception_description(std::current_exception()) + "\n")
                          << std::flush;
            }
            // The file is moved whether it was answered or failed, so a bad order is not retried
            // on every scan.
            kyrlib::files::move_file(fn, to_manager / "taken" / name);
        }
        // With --once, one pass over the directory answers what is there and the program returns
        // 0.
        if (once) break;
        kyrlib::os::wait_for_interrupt(std::chrono::milliseconds(std::lround(interval * 1000)));
    }
    return 0;
}
