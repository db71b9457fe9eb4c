// Kestrova Assistant: the desktop program. No configuration file and no
// options but --help; everything else comes from the environment.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/run.h"
#include "guardian.h"
#include "gtk_shell.h"
#include "shell/page_files.h"
#include "single_instance.h"
#include "state/instance_lock.h"

namespace {

constexpr const char* kUsage = R"(Pemakaian: kestrova-assistant [--help]

Kestrova Assistant menerima foto dari tablet booth, mencetaknya lewat CUPS,
dan menampilkan konsol operator di satu jendela. Tidak ada opsi lain dan tidak
ada berkas konfigurasi: pengaturan tersimpan di basis data folder data.

Lingkungan yang dibaca:
  DISPLAY, WAYLAND_DISPLAY  tampilan grafis untuk jendela (wajib ada salah satu)
  XDG_DATA_HOME             folder data: $XDG_DATA_HOME/app.kestrova.assistant,
                            bila kosong ~/.local/share/app.kestrova.assistant
  HOME                      folder foto: $HOME/Kestrova
  LANG, LC_ALL              bahasa awal konsol: Inggris untuk locale Inggris
                            (en_US.UTF-8, ...) dan C/POSIX, selain itu
                            Indonesia (juga C.UTF-8); locale yang tidak
                            terpasang menjadi C; pilihan di konsol tersimpan
                            dan menang
  CUPS_SERVER               penjadwal cetak (CUPS) yang dipakai: host:port atau
                            soket; tanpa itu, client.conf CUPS atau penjadwal
                            mesin ini
  KESTROVA_WEB_CONSOLE      bila diisi, pesan konsol halaman ke keluaran standar

Jaringan: TCP dan UDP 47115 untuk tablet, UDP 5353 untuk mDNS (Avahi).
Hanya satu yang berjalan per pengguna: start kedua membawa jendela yang sudah
ada ke depan dan berakhir dengan status 1. Bila yang sudah ada sedang
berhenti (jendelanya sudah tertutup), start kedua mengatakannya, menunggu
sampai ia selesai, lalu membuka jendelanya sendiri.
Bila Kestrova Assistant berakhir oleh sinyal tanpa diminta berhenti (misalnya
proses halaman konsol mati saat dimulai), ia dimulai lagi saat itu juga dan
mengatakannya di keluaran galat. Setelah lebih dari tiga kali dalam satu menit
bersama konsolnya, ia dimulai lagi tanpa konsol: jendelanya hanya mengatakan
bahwa konsol tidak dapat ditampilkan, pencetakan dan tablet tetap berjalan.
Bila yang tanpa konsol pun terus berakhir, yang keenam dalam satu menit
mengakhiri program dengan status 128 + nomor sinyal.
Berhenti: tutup jendela, Ctrl-C, SIGTERM atau SIGHUP (status 0). Dialog yang
terbuka ditutup sebagai batal. Bila penghentian masih menunggu CUPS atau
foto yang sedang dipindahkan, Ctrl-C berikutnya mengatakan apa yang ditunggu,
dan yang sesudahnya berhenti tanpa menunggu (cetakan yang sedang diserahkan
diperiksa di CUPS saat Kestrova Assistant dimulai lagi).
)";

}  // namespace

int main(int argc, char** argv) {
    // A stop before the assistant runs ends the start, in whichever thread
    // takes it (WebKit's library has started one of its own already).
    kestrova::gtk::take_stop_signals();
    if (argc > 1) {
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "kestrova-assistant: opsi tidak dikenal: %s\nPemakaian: kestrova-assistant [--help]\n",
                     argv[1]);
        return 2;
    }
    // A second start ends here, before any window, display connection or web
    // process exists, once the running instance has brought its window to
    // the front. An instance that is stopping has no window left to show
    // (nor one whose loop has ended and that no longer takes the request):
    // the start waits for it to end and then opens its own. (Two starts at
    // the same moment both pass; the lock still refuses the later one at its
    // setup.)
    const auto data_dir = kestrova::gtk::user_data_dir(kestrova::AppContext{}.identifier);
    if (data_dir && kestrova::running_instance_took_the_start(
                        *data_dir,
                        [] {
                            std::fprintf(stderr, "%s\n", kestrova::kWaitingForStop);
                            std::fflush(stderr);
                        },
                        [&] { return kestrova::gtk::ask_running_instance_to_show(*data_dir); })) {
        std::fprintf(stderr, "%s\n", kestrova::kAlreadyRunning);
        return 1;
    }
    // The assistant runs in a child of this process, which starts it again
    // when WebKit's fatal error (or any crash) ends it: see guardian.h.
    return kestrova::gtk::run_guarded(data_dir ? *data_dir : std::filesystem::path(),
                                      [](const kestrova::gtk::AssistantStart& start) {
                                          kestrova::gtk::ShellOptions options;
                                          options.single_instance = true;
                                          options.remember_language = true;
                                          options.console_ends = start.console_ends;
                                          options.console_given_up = start.console_given_up;
                                          options.on_console_given_up = [&start] { start.say_console_given_up(); };
                                          return kestrova::run(
                                              [&options](const kestrova::AppContext& ctx) {
                                                  return kestrova::gtk::make_gtk_shell(ctx, options);
                                              },
                                              kestrova::embedded_page_files(), start.lock_fd);
                                      });
}
