#pragma once
// The parts of the command table, one a screen of the page; command_table()
// puts them together. Each body decodes its arguments, calls the one
// function of the module that does the work and writes the answer.
#include <vector>

#include "commands/dispatcher.h"

namespace kestrova {

// The queue, the printer switches and the tablets.
void add_queue_commands(std::vector<CommandSpec>& table);
// The operating system's own pages.
void add_system_commands(std::vector<CommandSpec>& table);
// The checks, the calibration sheet and the driver setup of the printers.
void add_printer_commands(std::vector<CommandSpec>& table);
// The event photos: previews, files, folders and the gallery lists.
void add_gallery_commands(std::vector<CommandSpec>& table);
// The print reports: one page of a view, the export and the import.
void add_report_commands(std::vector<CommandSpec>& table);
// The live screen: its look per event, the background picture, the window and the displays.
void add_live_commands(std::vector<CommandSpec>& table);
// The Drive folder, share links and QR images.
void add_sharing_commands(std::vector<CommandSpec>& table);

}  // namespace kestrova
