// kyrlib/src/os_observer.cpp
//
// The observer of the file operations, shared by every platform source of the layer.
#include <atomic>

#include "kyrlib/os.hpp"

namespace kyrlib::os {

namespace {
std::atomic<FileObserver*> g_observer{nullptr};
}  // namespace

FileObserver* set_file_observer(FileObserver* observer) noexcept {
    return g_observer.exchange(observer);
}

FileObserver* file_observer() noexcept {
    return g_observer.load(std::memory_order_acquire);
}

}  // namespace kyrlib::os
