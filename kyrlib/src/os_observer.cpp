// kyrlib/src/os_observer.cpp
//
// The observer of the file operations and the injector of their faults, shared by every
// platform source of the layer.
#include <atomic>

#include "kyrlib/os.hpp"

namespace kyrlib::os {

namespace {
// Null means no observer is installed; it is swapped whole by exchange and read with an acquire
// load, so one may be set while other threads are working.
std::atomic<FileObserver*> g_observer{nullptr};
std::atomic<FaultInjector*> g_injector{nullptr};
}  // namespace

const char* kind_name(FileEvent::Kind kind) noexcept {
    using K = FileEvent::Kind;
    switch (kind) {
        case K::create:
            return "create";
        case K::append:
            return "append";
        case K::write:
            return "write";
        case K::sync:
            return "sync";
        case K::close:
            return "close";
        case K::rename:
            return "rename";
        case K::sync_directory:
            return "sync_directory";
        case K::remove:
            return "remove";
        case K::mkdir:
            return "mkdir";
    }
    // Reached only for a value outside the listed kinds, such as one cast from an unlisted
    // integer.
    return "?";
}

// Returns the observer it replaced, so a caller can put it back afterwards.
FileObserver* set_file_observer(FileObserver* observer) noexcept {
    return g_observer.exchange(observer);
}

FileObserver* file_observer() noexcept {
    return g_observer.load(std::memory_order_acquire);
}

FaultInjector* set_fault_injector(FaultInjector* injector) noexcept {
    return g_injector.exchange(injector);
}

// Without an injector this is an empty error_code, which callers take as "go on".
std::error_code injected_fault(FileEvent::Kind kind, const path& p) {
    FaultInjector* i = g_injector.load(std::memory_order_acquire);
    return i ? i->fault(kind, p) : std::error_code();
}

}  // namespace kyrlib::os
