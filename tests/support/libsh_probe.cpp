// tests/support/libsh_probe.cpp
//
// A plant tool in miniature, which a test copies into a folder of its choice and runs there:
//
//   libsh_probe NAME [--search-as-is]
//
// Reads the item NAME through the per-name accessor, which loads libsh.dll as every program does,
// and prints its value. With --search-as-is it leaves the loader's search as the process began
// with it, as a program would that forgot to narrow it. Ends with 0; with 1 and the error when the
// item cannot be read; with 2 on a wrong command line.
#include <exception>
#include <iostream>
#include <string_view>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/platform/os.hpp"

int main(int argc, char** argv) {
    const bool as_is = argc == 3 && std::string_view(argv[2]) == "--search-as-is";
    if (!as_is) kyrlib::os::harden_library_search();
    if (argc != 2 && !as_is) {
        std::cerr << "usage: libsh_probe NAME [--search-as-is]\n";
        return 2;
    }
    try {
        kyrlib::KyrLibSh_old table;
        std::cout << kyrlib::repr(table.read(argv[1])) << std::endl;
        return 0;
    } catch (...) {
        std::cerr << "libsh_probe: " << kyrlib::exception_description(std::current_exception())
                  << std::endl;
        return 1;
    }
}
