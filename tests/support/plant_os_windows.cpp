// tests/support/plant_os_windows.cpp
//
// The plant fixture's part that needs the operating system on Windows. A file system of a test's
// own cannot be mounted there, so the tests that need one skip.
#include <stdexcept>

#include "plant_fixture.hpp"

namespace testsupport {

bool TmpfsMount::available() {
    return false;
}

TmpfsMount::TmpfsMount(const fs::path& at, const std::string& size) : at_(at), size_(size) {
    throw std::runtime_error("Windows mounts no file system of a test's own at " + at.string());
}

TmpfsMount::~TmpfsMount() = default;

void TmpfsMount::read_only(bool) {}
void TmpfsMount::fill() {}
void TmpfsMount::free_space() {}

}  // namespace testsupport
