#pragma once

namespace kestrova {

// The single-instance lock's file in the data folder, and the text a start
// ends with while another instance holds it.
inline constexpr const char* kInstanceLockFile = "assistant.lock";
inline constexpr const char* kAlreadyRunning = "Kestrova Assistant sudah berjalan. Buka jendela yang sudah ada.";

}  // namespace kestrova
