// Benchmarks of the INI dialect and the exchange record readers: a generated exchange file of
// about 1 MB (hundreds of sections with material keys) parsed, written and read into records,
// and one typical .be2 file read with read_complete_ini as the outbound pass does.
#include <benchmark/benchmark.h>

#include <string>

#include "kyrlib/records/comm.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "kyrlib/text/encoding.hpp"
#include "test_support.hpp"

using namespace kyrlib;

namespace {

const char* const kKinds[] = {"Aggregate", "Cement", "Water", "Admixture"};

// One batch request section with `materials` materials of nine fields each.
std::string batch_request_section(const std::string& name, int id, int materials) {
    std::string s = "[" + name + "]\n";
    s += "ID=" + std::to_string(id) + "\nDate=05.06.2024\nTime=7:05:30\nBatch_Moisture=2,5\n";
    s += "ContinuousMode=0\nBatch_Volume_Limit=3.0\nSequence=1\nTotal=4\nVolume=8.0\n";
    s += "Water_Corection=1,5\nWater_Temperature=18.5\nNote=Žilina, čerpadlo ťažké\n";
    for (int m = 0; m < materials; ++m) {
        std::string slot = std::string(kKinds[m % 4]) + std::to_string(m / 4);
        s += slot + "_ID=" + std::to_string(100 + m) + "\n";
        s += slot + "_Bin=" + std::to_string(m + 1) + "\n";
        s += slot + "_Silo_Major=" + std::to_string(m % 3) + "\n";
        s += slot + "_Silo_Minor=0\n";
        s += slot + "_Weight=512,4\n";
        s += slot + "_Delay=2\n";
        s += slot + "_Humidity=4.5\n";
        s += slot + "_Temperature=12\n";
        s += slot + "_Density=2650\n";
    }
    return s + "\n";
}

const std::string& exchange_text() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 1'000'000; ++i)
            t += batch_request_section("Batch_Request" + std::to_string(i), i, 12);
        return t;
    }();
    return text;
}

// A long-running service parses into a heap that stays mapped: the previous parser is kept
// until the next one is built, so the allocator does not hand the pages back to the system
// between iterations.
void BM_Parse(benchmark::State& state) {
    const std::string& text = exchange_text();
    KyrConfigParser previous;
    for (auto _ : state) {
        KyrConfigParser ini;
        ini.read_string(text);
        benchmark::DoNotOptimize(ini);
        previous = std::move(ini);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The same with the parser freed every time: glibc returns the top of the heap to the system and
// the next parse faults the pages in again, which on a virtual machine costs more than parsing.
void BM_ParseColdHeap(benchmark::State& state) {
    const std::string& text = exchange_text();
    for (auto _ : state) {
        KyrConfigParser ini;
        ini.read_string(text);
        benchmark::DoNotOptimize(ini);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseColdHeap)->Unit(benchmark::kMillisecond);

// As a file is read: Windows-1250 bytes decoded, then parsed (steady heap as above).
void BM_DecodeAndParseCp1250(benchmark::State& state) {
    const std::string bytes = encode_text(exchange_text(), "cp1250", "bench");
    KyrConfigParser previous;
    for (auto _ : state) {
        KyrConfigParser ini;
        ini.read_string(decode_text(bytes, "cp1250", "bench"));
        benchmark::DoNotOptimize(ini);
        previous = std::move(ini);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAndParseCp1250)->Unit(benchmark::kMillisecond);

void BM_WriteCp1250(benchmark::State& state) {
    KyrConfigParser ini;
    ini.read_string(exchange_text());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = ini.to_bytes("cp1250");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCp1250)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
    KyrConfigParser ini;
    ini.read_string(exchange_text());
    const auto sections = ini.sections();
    for (auto _ : state) {
        for (const auto& s : sections)
            benchmark::DoNotOptimize(comm::batch_request_from_ini(ini, s));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * exchange_text().size()));
    state.counters["sections"] = static_cast<double>(sections.size());
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// A typical .be2 file: order, recipe, batch request and both batch evidences, a dozen
// materials, in Windows-1250 with CR LF line ends.
void BM_ReadCompleteIni(benchmark::State& state) {
    testsupport::TempDir dir;
    auto fn = dir / "P1ZAKB000123.be2";
    std::string text =
        "[Order]\nID=123\nDate=05.06.2024\nTime=6:40\nPrice=0\nNumber=Z-2024-123\nVolume=8\n"
        "User=dispecer\nComment=\nSurname=Novák\nWaterCorrection_Mode=auto\n"
        "VehicleIdentificationNumber=ZA-123AB\nConstructionSite=Žilina, čerpadlo ťažké\n"
        "State=1\nPrint=1\nCancel=0\nPlace=1\n\n"
        "[Recipe]\nID=45\nNumber=R45\nName=C25/30 XC2\nClass=C25/30\nConsistency_Class=S3\n"
        "Batch_Moisture=2.5\nBatch_Volume_Limit=2.0\nMixing_Duration=45\n";
    for (int m = 0; m < 12; ++m) {
        std::string slot = std::string(kKinds[m % 4]) + std::to_string(m / 4);
        text += slot + "_ID=" + std::to_string(m) + "\n" + slot + "_Bin=" + std::to_string(m) +
                "\n" + slot + "_Name=Materiál " + std::to_string(m) + "\n" + slot +
                "_Weight=512,4\n" + slot + "_Delay=2\n";
    }
    text += '\n';
    text += batch_request_section("Batch_Request", 123, 12);
    text += "[Batch_Evidence1]\nID=123\nDate=05.06.2024\nTime=7:05:30\nWater_Correction=1,5\n";
    for (int m = 0; m < 12; ++m) {
        std::string slot = std::string(kKinds[m % 4]) + std::to_string(m / 4);
        text += slot + "_ID=" + std::to_string(m) + "\n" + slot + "_Weight=511,9\n" + slot +
                "_Humidity=4.2\n";
    }
    text +=
        "\n[Batch_Evidence2]\nID=123\nDate=05.06.2024\nTime=7:06:10\nTotal=4\nVolume=2.0\n"
        "Water_Correction=0\nMixing_Duration=45\nConsistency=3\nProductionMode=auto\n\n"
        "[selvo_bridge]\n0=Aggregate0\n1=Cement0\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    testsupport::write_file(fn, encode_text(crlf, "cp1250", "bench"));
    for (auto _ : state) benchmark::DoNotOptimize(comm::read_complete_ini(fn));
    state.counters["file_bytes"] = static_cast<double>(crlf.size());
}
BENCHMARK(BM_ReadCompleteIni)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
