// selvo_bridge/journal.cpp
#include "selvo_bridge/journal.hpp"

namespace selvo_bridge {

bool is_output_fault(std::exception_ptr e) {
    while (e) {
        try {
            std::rethrow_exception(e);
        } catch (const OutputError&) {
            return true;
        } catch (const std::nested_exception& n) {
            e = n.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace selvo_bridge
