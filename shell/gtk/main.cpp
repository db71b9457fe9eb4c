// Kestrova Assistant: the desktop program. No options, no configuration file.
#include "app/run.h"
#include "gtk_shell.h"
#include "shell/page_files.h"

int main() { return kestrova::run(kestrova::gtk::make_gtk_shell, kestrova::embedded_page_files()); }
