/*
 * Builds a native chooser from the request, runs it to its end and turns the response into an
 * optional path.
 */
#include "platform/save_dialog.hpp"

#include <gtk/gtk.h>

namespace tallymere::platform {

std::optional<std::filesystem::path> run_save_dialog(const SaveDialogRequest& request) {
  // The portal's dialog where the desktop has one, else GTK's own.
  g_autoptr(GtkFileChooserNative) dialog = gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                                                       GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!request.extensions.empty()) {
    // Sunk and owned here; the chooser takes its own reference.
    g_autoptr(GtkFileFilter) filter = GTK_FILE_FILTER(g_object_ref_sink(gtk_file_filter_new()));
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    // Each extension comes without its dot: "csv" becomes the pattern "*.csv".
    for (const std::string& ext : request.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // Set before the dialog runs, so the user is asked about replacing an existing file while still
  // able to pick another name.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

  std::optional<std::filesystem::path> chosen;
  // Any response other than accept, closing the dialog included, leaves `chosen` empty.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    g_autofree char* name = gtk_file_chooser_get_filename(chooser);
    // GTK gives null when the choice has no local path; the caller then sees the same empty result
    // as for a cancel.
    if (name) chosen = std::filesystem::path(name);
  }
  return chosen;
}

}  // namespace tallymere::platform
