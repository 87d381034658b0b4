// selvo_bridge/road/outbound.hpp
//
// The outbound pass: every batch evidence file (.be2) the order manager leaves becomes an XML
// batch report for the dispatch system; the .be2 file is archived only once its report is
// written, and is tried again every cycle until then.
#pragma once

#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "selvo_bridge/road/calibration.hpp"
#include "selvo_bridge/road/held_inputs.hpp"
#include "selvo_bridge/road/journal.hpp"

namespace selvo_bridge {

// Returns true when the report of at least one batch evidence file failed in this pass.
// `graviton_scales` is the configured scale list, label to signal name; null means no scales,
// and any shape other than an object fails every report (the other files are still archived).
// The reports of a group of batch evidence files are handed over together, through the journal
// `journal` names, exactly once. A batch evidence file its writer still holds open waits, noted
// in `held` (its waiting is logged anew every pass without one).
bool check_manager_dir(const std::string& from_manager_dir, const std::string& to_selvo_dir,
                       const std::string& material_ini_fn, const std::string& plant_prefix,
                       const kyrlib::Value& graviton_scales, kyrlib::ItemReader& mem,
                       const Coeffs& coeffs, const Offsets& offs, const JournalSetup& journal,
                       HeldInputs* held = nullptr);

// Writes the batch report of one batch evidence file and puts it in place; throws when it
// cannot be made.
void process_be2(const std::string& fn, const std::string& to_selvo_dir,
                 const std::string& material_ini_fn, const std::string& plant_prefix,
                 const kyrlib::Value& graviton_scales, kyrlib::ItemReader& mem,
                 const Coeffs& coeffs, const Offsets& offs);

// The same, but the report is only written under its temporary name and returned open and not
// yet synced, for the caller to sync and put in place. The file is read as an input from a folder
// others write to (see read_claimed_input); the second form takes its bytes as the pass read
// them.
kyrlib::files::StagedFile stage_be2_report(const std::string& fn, const std::string& to_selvo_dir,
                                           const std::string& material_ini_fn,
                                           const std::string& plant_prefix,
                                           const kyrlib::Value& graviton_scales,
                                           kyrlib::ItemReader& mem, const Coeffs& coeffs,
                                           const Offsets& offs);
kyrlib::files::StagedFile stage_be2_report(const std::string& fn, std::string_view bytes,
                                           const std::string& to_selvo_dir,
                                           const std::string& material_ini_fn,
                                           const std::string& plant_prefix,
                                           const kyrlib::Value& graviton_scales,
                                           kyrlib::ItemReader& mem, const Coeffs& coeffs,
                                           const Offsets& offs);

}  // namespace selvo_bridge
