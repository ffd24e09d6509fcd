#include "platform/message_dialog.hpp"

#include <gtk/gtk.h>

namespace tallymere::platform {
namespace {

// The application's one top-level window, if it is shown.
GtkWindow* application_window() {
  // The list is ours, its windows are not.
  g_autoptr(GList) all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        !GTK_IS_DIALOG(w))
      found = w;
  }
  return found;
}

}  // namespace

void show_warning_dialog(const std::string& title, const std::string& primary, const std::string& secondary) {
  GtkWindow* parent = application_window();
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The toplevel is owned by GTK until it is destroyed on the answer.
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
  gtk_widget_show(dialog);
}

}  // namespace tallymere::platform
