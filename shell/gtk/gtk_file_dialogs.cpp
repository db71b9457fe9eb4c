/*
 * Shows GTK native save and open choosers for the core. Each request runs as a lambda through
 * shell_.run_on_main, which builds the chooser with its filters and passes it to run_chooser. The
 * result is written into a variable the lambda captures by reference. run_chooser registers an
 * OpenDialog for the page so the dialog can be hidden from outside. When dialogs_refused() holds,
 * it skips running and answers as cancelled. It also destroys each chooser.
 */
#include "gtk_file_dialogs.h"

#include <gtk/gtk.h>

#include "open_dialogs.h"

namespace kestrova::gtk {

namespace {

// The window the dialog belongs to: the active one, else any of ours.
GtkWindow* dialog_parent() {
    GtkWindow* parent = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        // The active window wins wherever it is in the list; otherwise the first visible one is
        // kept; with none, the chooser gets a null parent.
        if (gtk_window_is_active(w) || (!parent && gtk_widget_get_visible(GTK_WIDGET(w)))) parent = w;
    }
    g_list_free(tops);
    return parent;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // Patterns are matched case by case; let "CSV" through as well as "csv".
            std::string pattern = "*.";
            for (char c : ext) {
                if (g_ascii_isalpha(c)) {
                    // Each letter becomes a two-case class, so "csv" gives "*.[cC][sS][vV]";
                    // digits and other characters are copied as they are.
                    pattern += '[';
                    pattern += g_ascii_tolower(c);
                    pattern += g_ascii_toupper(c);
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Runs the chooser and answers its one chosen local path; a stop, or the end
// of the page it was asked for, closes it as cancelled (hidden, its run
// answers no choice).
DialogChoice run_chooser(GtkFileChooserNative* chooser, const std::string& page) {
    gint response = GTK_RESPONSE_CANCEL;
    if (!dialogs_refused()) {
        // open lives only for the duration of the run; its callback hides the chooser, which ends
        // gtk_native_dialog_run without an accept, so the answer is no choice.
        OpenDialog open([chooser] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser)); }, page);
        response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    }
    // An empty optional means no choice and stays the answer for any response other than accept.
    DialogChoice answer = std::optional<std::filesystem::path>();
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // The filename is null when the chosen location has no local path; that becomes an error
        // carrying the URI, or an empty text when the URI is null too.
        if (name) {
            answer = std::optional<std::filesystem::path>(std::filesystem::path(name));
            g_free(name);
        } else {
            gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
            answer = std::unexpected("Lokasi yang dipilih bukan file lokal: " + std::string(uri ? uri : ""));
            g_free(uri);
        }
    }
    // Destroy and unref run for every outcome, refused runs included, so each chooser made by the
    // callers is released here.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
    return answer;
}

class GtkFileDialogs final : public FileDialogs {
public:
    GtkFileDialogs(Shell& shell, std::string page) : shell_(shell), page_(std::move(page)) {}

    DialogChoice save(const SaveDialogRequest& request) override {
        DialogChoice answer = std::optional<std::filesystem::path>();
        // All GTK calls happen inside this lambda; request and answer are captured by reference,
        // so they must outlive its run.
        shell_.run_on_main([&] {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                request.title.c_str(), dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
            // GTK asks before overwriting, so an accepted path may name a file that already
            // exists.
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
            if (!request.proposed_name.empty())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.proposed_name.c_str());
            answer = run_chooser(chooser, page_);
        });
        return answer;
    }

    DialogChoice open(const OpenDialogRequest& request) override {
        DialogChoice answer = std::optional<std::filesystem::path>();
        shell_.run_on_main([&] {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                request.title.c_str(), dialog_parent(),
                request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
            if (!request.folder) add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
            answer = run_chooser(chooser, page_);
        });
        return answer;
    }

private:
    Shell& shell_;
    std::string page_;
};

}  // namespace

// Each call makes a new instance bound to one page; shell is held by reference and must outlive
// it.
std::shared_ptr<FileDialogs> make_gtk_file_dialogs(Shell& shell, std::string page) {
    return std::make_shared<GtkFileDialogs>(shell, std::move(page));
}

}  // namespace kestrova::gtk
