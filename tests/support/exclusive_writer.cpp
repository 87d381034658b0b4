// tests/support/exclusive_writer.cpp
//
// An exporter that writes a file under its final name in two steps and shares nothing while it
// writes, run beside the installed service by the Wine test of the service:
//
//   exclusive_writer FILE SOURCE GO_FILE
//
// Writes the first half of SOURCE into FILE, holds it until GO_FILE exists (the test makes it
// once the service has seen the held file), writes the rest and lets go. Ends with 0 when all was
// written, 2 on a wrong command line, 1 on a failure or when GO_FILE did not come within two
// minutes.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
    kyrlib::os::harden_library_search();
    namespace fs = std::filesystem;
    if (argc != 4) {
        std::cerr << "usage: exclusive_writer FILE SOURCE GO_FILE\n";
        return 2;
    }
    try {
        const std::string text = testsupport::read_file(argv[2]);
        testsupport::ExclusiveWriter writer(argv[1]);
        writer.write(text.substr(0, text.size() / 2));
        std::cout << "holding " << argv[1] << std::endl;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(argv[3])) {
            if (std::chrono::steady_clock::now() > limit) {
                std::cerr << "exclusive_writer: " << argv[3] << " did not come\n";
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        writer.write(text.substr(text.size() / 2));
        writer.release();
        std::cout << "released " << argv[1] << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "exclusive_writer: " << e.what() << "\n";
        return 1;
    }
}
