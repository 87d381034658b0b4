// selvo_bridge/road/held_inputs.cpp
#include "selvo_bridge/road/held_inputs.hpp"

#include "kyrlib/files/logging.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;

bool HeldInputs::claim(const std::string& path, Clock::time_point now, kyrlib::files::Fd& fd) {
    try {
        fd = kyrlib::files::open_input(path);
        held_.erase(path);
        return true;
    } catch (const kyrlib::files::InputHeld&) {
        // try_emplace keeps the existing entry, so `since` stays the time the path was first found
        // held; seen marks it as still held for end_pass.
        auto [it, first] = held_.try_emplace(path, Held{now});
        Held& h = it->second;
        h.seen = true;
        if (first) {
            log::info("waiting for " + path + " to be complete");
        } else if (!h.warned && now - h.since >= HELD_PATIENCE) {
            h.warned = true;
            log::warning(
                path + " is still held open by the program writing it, for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::minutes>(now - h.since).count()) +
                " minutes now");
        }
        return false;
    } catch (const std::exception&) {
        // The conversion reads it again and reports the reason as the file's failure.
        fd = kyrlib::files::Fd();
        // Dropping the entry means a later hold starts a new wait, with its own message.
        held_.erase(path);
        return true;
    }
}

void HeldInputs::end_pass() {
    // Paths not found held since the last call are dropped; the rest are reset, so the next pass
    // must find them held again to keep them.
    std::erase_if(held_, [](const auto& entry) { return !entry.second.seen; });
    for (auto& [path, h] : held_) h.seen = false;
}

}  // namespace selvo_bridge
