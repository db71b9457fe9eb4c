/*
 * Runs the GTK print dialog on the main thread so the operator can choose a printer and paper,
 * then turns the confirmed choice into PrintSettings. run reads the console language on the
 * calling thread and hands run_dialog to the shell's main thread. It returns whatever run_dialog
 * left in its result. The dialog is registered as open for the page while it runs, so a stop or
 * the page's end answers it as cancelled. default_printer asks CUPS for the default destination.
 */
#include "gtk_print_panel.h"

#include <cups/cups.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include "open_dialogs.h"

namespace kestrova::gtk {

namespace {

class GtkPrintPanel final : public PrintPanel {
public:
    GtkPrintPanel(Shell& shell, std::function<std::string()> console_language, std::string page)
        : shell_(shell), console_language_(std::move(console_language)), page_(std::move(page)) {}

    std::optional<std::string> default_printer() override {
        // With no name given, CUPS answers its default destination; the name is copied out before
        // the destination is freed.
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
        if (!dest) return std::nullopt;
        std::string name = dest->name;
        cupsFreeDests(1, dest);
        return name;
    }

    std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>& current,
                                                               const std::optional<std::string>& printer_name) override {
        // Starts as "no choice", the cancel answer, which stays if the main thread never runs the
        // work.
        std::expected<std::optional<PanelChoice>, std::string> result = std::optional<PanelChoice>();
        // An empty language function yields an empty string, which picks the Indonesian words.
        const PrintDialogWords words = print_dialog_words(console_language_ ? console_language_() : std::string());
        shell_.run_on_main([&] { result = run_dialog(current, printer_name, words, page_); });
        return result;
    }

private:
    static std::expected<std::optional<PanelChoice>, std::string> run_dialog(
        const std::optional<PrintSettings>& current, const std::optional<std::string>& printer_name,
        const PrintDialogWords& words, const std::string& page) {
        // While the program is stopping, no dialog is shown and the answer is the same as a
        // cancel.
        if (dialogs_refused()) return std::optional<PanelChoice>();  // the program is stopping
        GtkWindow* parent = nullptr;
        GList* tops = gtk_window_list_toplevels();
        // The parent is the last active toplevel in the list; with none active, the dialog has no
        // parent.
        for (GList* l = tops; l; l = l->next)
            if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
        g_list_free(tops);

        GtkWidget* dialog = gtk_print_unix_dialog_new(words.title, parent);
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
        gtk_print_unix_dialog_set_manual_capabilities(
            unix_dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_SCALE));
        // The dialog only chooses the role's printer and paper; nothing is
        // printed when it closes, so its confirming button says it saves.
        if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))
            gtk_button_set_label(GTK_BUTTON(ok), words.confirm);

        GtkPrintSettings* settings = gtk_print_settings_new();
        // The printer is set from printer_name first, and current's queue below replaces it when
        // settings exist.
        if (printer_name) gtk_print_settings_set_printer(settings, printer_name->c_str());
        if (current) {
            gtk_print_settings_set_printer(settings, current->queue.c_str());
            gtk_print_settings_set_scale(settings, current->scale_percent);
            gtk_print_settings_set_n_copies(settings, current->copies);
            GtkPageSetup* setup = gtk_page_setup_new();
            // Stored sizes are the sheet as it lies, so landscape swaps them back: a landscape A4
            // stored as 842×595 becomes paper of 595×842, and the landscape orientation turns it
            // again.
            double w = current->landscape ? current->paper_h_pt : current->paper_w_pt;
            double h = current->landscape ? current->paper_w_pt : current->paper_h_pt;
            GtkPaperSize* paper = gtk_paper_size_new_custom(
                current->paper_name.empty() ? "custom" : current->paper_name.c_str(),
                current->paper_label.empty() ? current->paper_name.c_str() : current->paper_label.c_str(), w, h,
                GTK_UNIT_POINTS);
            gtk_page_setup_set_paper_size(setup, paper);
            gtk_page_setup_set_orientation(setup, current->landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                                     : GTK_PAGE_ORIENTATION_PORTRAIT);
            gtk_print_unix_dialog_set_page_setup(unix_dialog, setup);
            gtk_paper_size_free(paper);
            g_object_unref(setup);
        }
        gtk_print_unix_dialog_set_settings(unix_dialog, settings);
        g_object_unref(settings);

        gint response;
        {
            // The guard's cancel sends CANCEL, which makes gtk_dialog_run return; its scope ends
            // before the dialog is destroyed.
            OpenDialog open([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); }, page);
            response = gtk_dialog_run(GTK_DIALOG(dialog));
        }
        // Any response other than OK (Cancel, closing the window, a stop) gives no choice.
        if (response != GTK_RESPONSE_OK) {
            gtk_widget_destroy(dialog);
            return std::optional<PanelChoice>();
        }

        PanelChoice choice;
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
        if (!printer) {
            gtk_widget_destroy(dialog);
            return std::unexpected(std::string("Tidak ada printer yang dipilih"));
        }
        PrintSettings& out = choice.settings;
        // The name the operator knows the printer by: its description when it has one.
        const char* description = gtk_printer_get_description(printer);
        // An empty description counts as none, so the printer's name is used instead.
        out.printer_name = description && *description ? description : gtk_printer_get_name(printer);
        // Printers of the CUPS backend are named after their queue; others
        // (such as printing to a file) have no queue behind them.
        if (!gtk_printer_is_virtual(printer)) {
            out.queue = gtk_printer_get_name(printer);
            choice.printer_id = out.queue;
        }
        GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(unix_dialog);
        GtkPaperSize* paper = gtk_page_setup_get_paper_size(setup);
        const char* ppd = gtk_paper_size_get_ppd_name(paper);
        // The PPD paper name is preferred when the paper has one; otherwise GTK's own paper name
        // is used.
        out.paper_name = ppd ? ppd : gtk_paper_size_get_name(paper);
        out.paper_label = gtk_paper_size_get_display_name(paper);
        // Reverse landscape also counts as landscape.
        out.landscape = gtk_page_setup_get_orientation(setup) == GTK_PAGE_ORIENTATION_LANDSCAPE ||
                        gtk_page_setup_get_orientation(setup) == GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
        // The sheet as it lies for printing, margins from its top-left corner.
        out.paper_w_pt = gtk_page_setup_get_paper_width(setup, GTK_UNIT_POINTS);
        out.paper_h_pt = gtk_page_setup_get_paper_height(setup, GTK_UNIT_POINTS);
        out.imageable_x_pt = gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS);
        out.imageable_y_pt = gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS);
        // The imageable width is the paper width minus both side margins: for 595 pt paper with 18
        // pt margins, x is 18 and w is 559.
        out.imageable_w_pt = out.paper_w_pt - out.imageable_x_pt - gtk_page_setup_get_right_margin(setup, GTK_UNIT_POINTS);
        out.imageable_h_pt = out.paper_h_pt - out.imageable_y_pt - gtk_page_setup_get_bottom_margin(setup, GTK_UNIT_POINTS);
        GtkPrintSettings* chosen = gtk_print_unix_dialog_get_settings(unix_dialog);
        // Adding 0.5 before truncating rounds to the nearest percent: a scale of 99.6 becomes 100.
        out.scale_percent = static_cast<std::int32_t>(gtk_print_settings_get_scale(chosen) + 0.5);
        out.copies = gtk_print_settings_get_n_copies(chosen);
        // The settings object returned by the dialog is released here once its values have been
        // read.
        g_object_unref(chosen);
        gtk_widget_destroy(dialog);
        return std::optional<PanelChoice>(std::move(choice));
    }

    Shell& shell_;
    std::function<std::string()> console_language_;
    std::string page_;
};

}  // namespace

PrintDialogWords print_dialog_words(std::string_view console_language) {
    // Only the exact text "en" selects English; "id", an empty string or any other value gives
    // Indonesian.
    return console_language == "en" ? kPrintDialogEnglish : kPrintDialogIndonesian;
}

std::shared_ptr<PrintPanel> make_gtk_print_panel(Shell& shell, std::function<std::string()> console_language,
                                                 std::string page) {
    return std::make_shared<GtkPrintPanel>(shell, std::move(console_language), std::move(page));
}

}  // namespace kestrova::gtk
