#pragma once
#include "shell/app_context.h"

namespace kestrova {

// The console page built into this program (defined by the generated page table).
PageFiles embedded_page_files();

}  // namespace kestrova
