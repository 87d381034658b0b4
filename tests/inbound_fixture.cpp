// The inbound tests' shared fixture: one process log for the whole executable, captured in a
// temporary file so that tests can check the messages the passes write.
#include "inbound_fixture.hpp"

#include <memory>

#include "kyrlib/logging.hpp"

namespace inbound_test {

namespace {

// Set up once for the whole test executable, so every test's LogCapture reads the same log file;
// the directory is static so that log_file can be called without an instance.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testsupport::TempDir>();
        kyrlib::logging_setup("DEBUG", log_file(), false);
    }
    static fs::path log_file() { return dir_->path() / "log.txt"; }

private:
    static inline std::unique_ptr<testsupport::TempDir> dir_;
};

// Registering at static initialisation is what makes SetUp run before any test; Google Test takes
// ownership of the environment, and the pointer is kept only for this side effect.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::uintmax_t log_size() {
    // Flushing first makes the size count every entry written so far, not just what reached the
    // disk.
    kyrlib::log::flush();
    std::error_code ec;
    auto n = fs::file_size(LogEnvironment::log_file(), ec);
    // A log file that cannot be measured counts as empty, so a capture then starts at offset 0.
    return ec ? 0 : n;
}

}  // namespace

// The mark is the log's byte size now; text() returns everything past it.
LogCapture::LogCapture() : start_(log_size()) {}

std::string LogCapture::text() const {
    // Called only for its flush, so that entries written after the mark are in the file before it
    // is read.
    log_size();
    return testsupport::read_file(LogEnvironment::log_file()).substr(start_);
}

bool LogCapture::has(std::string_view level, std::string_view msg) const {
    // The trailing newline means msg must end its line: has("ERROR", "selvo order exception")
    // matches ": ERROR: selvo order exception\n" but not a line where more text follows the
    // message.
    const std::string needle = ": " + std::string(level) + ": " + std::string(msg) + "\n";
    return text().find(needle) != std::string::npos;
}

fs::path data_dir() {
    return fs::path(KYR_TEST_DATA_DIR) / "inbound";
}

std::string data_file(const std::string& name) {
    return testsupport::read_file(data_dir() / name);
}

std::string material_list_text(const std::string& extra) {
    return data_file("material_list.ini") + extra;
}

kyrlib::Value example_material_order() {
    return kyrlib::List{"1003", "1004", kyrlib::Value(), "1001"};
}

kyrlib::Value example_material_delays() {
    return kyrlib::Record{{"Aggregate", 0}, {"Cement", 2}, {"Water", 5}};
}

kyrlib::Value example_recipe_defaults() {
    return kyrlib::Record{{"Variant", 1}, {"Mixing_Duration", 30}};
}

std::string order_xml(const std::string& header, const std::string& items,
                      const std::string& cas_exportu) {
    // header, items and cas_exportu are pasted in unescaped, so callers can pass raw XML
    // fragments.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export><cas_exportu>" + cas_exportu +
           "</cas_exportu><prikaz><header>" + header + "</header><items>" + items +
           "</items></prikaz></export>\n";
}

std::string order_item(const std::string& id, const std::string& amount, const std::string& unit,
                       const std::string& name) {
    return "<item><id>" + id + "</id><nazov>" + name + "</nazov><norm_mnozstvo>" + amount +
           "</norm_mnozstvo><mj>" + unit + "</mj></item>";
}

std::string recipe_export_xml(const std::vector<std::string>& recepturas,
                              const std::string& cas_exportu) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export><cas_exportu>" +
                      cas_exportu + "</cas_exportu><receptury>";
    // The recipes appear in the export in the order given.
    for (const auto& r : recepturas) out += r;
    return out + "</receptury></export>\n";
}

std::string receptura(const std::string& header, const std::string& items) {
    return "<receptura><header>" + header + "</header><items>" + items + "</items></receptura>";
}

std::string recipe_item(const std::string& id, const std::string& amount, const std::string& name) {
    return "<item><id>" + id + "</id><nazov>" + name + "</nazov><mnozstvo>" + amount +
           "</mnozstvo></item>";
}

}  // namespace inbound_test
