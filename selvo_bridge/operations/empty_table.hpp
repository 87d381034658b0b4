// selvo_bridge/operations/empty_table.hpp
//
// A shared-memory table without a single item opens without an error, and every batch report
// read from it then fails for want of its scale readings. The service says so once, when it
// opens the table, and as a Windows service also why it may be so: a service runs in a session
// of its own and does not see a table that a program on the desktop made in the desktop's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kyrlib/plant/libsh.hpp"

namespace selvo_bridge {

// The warning for a table of `items` items, none when it has any; the session is named only when
// `windows_service`.
std::optional<std::string> empty_table_warning(size_t items, bool windows_service);

// Logs the warning for `table` at WARNING level, if there is one; `as_service` when the program
// runs under the service manager.
void warn_about_an_empty_table(const kyrlib::KyrLibSh& table, bool as_service);

}  // namespace selvo_bridge
