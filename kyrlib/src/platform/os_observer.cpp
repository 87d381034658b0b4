// kyrlib/src/platform/os_observer.cpp
//
// The observer of the file operations and the injector of their faults, shared by every
// platform source of the layer.
#include <atomic>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

namespace {
// Process-wide slots where nullptr means none is installed. Each store is an exchange and each
// read an acquire load, so a thread that reads the pointer also sees the object as it was set up
// before it was installed. Nothing here deletes either object, so it must outlive its
// installation.
std::atomic<FileObserver*> g_observer{nullptr};
std::atomic<FaultInjector*> g_injector{nullptr};
}  // namespace

// The switch covers every enumerator and has no default; "?" is returned only for a value outside
// the enumeration, such as an integer cast into it.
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
    return "?";
}

// Returns the observer it replaces, so a caller can put it back when done, and nullptr turns
// observation off.
FileObserver* set_file_observer(FileObserver* observer) noexcept {
    return g_observer.exchange(observer);
}

FileObserver* file_observer() noexcept {
    return g_observer.load(std::memory_order_acquire);
}

// Like set_file_observer: the previous injector is returned, and nullptr stops fault injection.
FaultInjector* set_fault_injector(FaultInjector* injector) noexcept {
    return g_injector.exchange(injector);
}

FaultInjector* fault_injector() noexcept {
    return g_injector.load(std::memory_order_acquire);
}

// The same pattern as kind_name, giving each file call its enumerator's name.
const char* call_name(FileCall call) noexcept {
    using C = FileCall;
    switch (call) {
        case C::open_for_reading:
            return "open_for_reading";
        case C::open_input:
            return "open_input";
        case C::create_for_writing:
            return "create_for_writing";
        case C::open_for_appending:
            return "open_for_appending";
        case C::read:
            return "read";
        case C::write:
            return "write";
        case C::sync:
            return "sync";
        case C::close:
            return "close";
        case C::rename:
            return "rename";
        case C::rename_no_replace:
            return "rename_no_replace";
        case C::replace_read_file:
            return "replace_read_file";
        case C::sync_directory:
            return "sync_directory";
        case C::remove:
            return "remove";
        case C::list_directory:
            return "list_directory";
        case C::create_directory:
            return "create_directory";
        case C::status:
            return "status";
        case C::lock_directory:
            return "lock_directory";
    }
    return "?";
}

// The same pattern as kind_name; none has a name of its own so that every value can be printed.
const char* fault_name(FileFault fault) noexcept {
    using F = FileFault;
    switch (fault) {
        case F::none:
            return "none";
        case F::no_space:
            return "no_space";
        case F::io_error:
            return "io_error";
        case F::access_denied:
            return "access_denied";
        case F::sharing_violation:
            return "sharing_violation";
        case F::cross_device:
            return "cross_device";
        case F::missing_directory:
            return "missing_directory";
        case F::network_error:
            return "network_error";
    }
    return "?";
}

}  // namespace kyrlib::os
