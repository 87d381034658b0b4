// tests/support/refused_calls.hpp
//
// One fault of the platform layer's file seam for the library's own tests, which do without the
// plant fixture: the calls of one kind on files of one name are refused, the first `times` of
// them, with the fault taken as the system's own answer, as a viewer holding a file or a share
// that is gone for a while refuses them. Set while the object lives; safe from several threads.
#pragma once

#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "kyrlib/platform/os.hpp"

namespace testsupport {

class RefusedCalls final : public kyrlib::os::FaultInjector {
public:
    static constexpr int kAlways = std::numeric_limits<int>::max();

    RefusedCalls(kyrlib::os::FileCall call, std::string file_name, kyrlib::os::FileFault fault,
                 int times = kAlways)
        : call_(call), file_name_(std::move(file_name)), fault_(fault), times_(times) {
        previous_ = kyrlib::os::set_fault_injector(this);
    }
    ~RefusedCalls() override { kyrlib::os::set_fault_injector(previous_); }
    RefusedCalls(const RefusedCalls&) = delete;
    RefusedCalls& operator=(const RefusedCalls&) = delete;

    kyrlib::os::FileFault fault(kyrlib::os::FileCall call, const std::filesystem::path* p,
                                int) override {
        if (call != call_ || !p || p->filename() != file_name_) return kyrlib::os::FileFault::none;
        std::lock_guard lock(mutex_);
        ++seen_;
        return seen_ <= times_ ? fault_ : kyrlib::os::FileFault::none;
    }
    // The fault is gone: every later call runs.
    void mend() {
        std::lock_guard lock(mutex_);
        times_ = 0;
    }
    // The calls of that kind on that file so far, refused or not.
    int seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    kyrlib::os::FileCall call_;
    std::string file_name_;
    kyrlib::os::FileFault fault_;
    mutable std::mutex mutex_;
    int times_;
    int seen_ = 0;
    kyrlib::os::FaultInjector* previous_ = nullptr;
};

}  // namespace testsupport
