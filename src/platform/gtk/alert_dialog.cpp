/*
 * Builds the GTK boxes that stand in for a page's alert() and confirm(), and wires a web view's
 * script dialog to them. onScriptDialog picks the box by type, ties a reference to the script
 * dialog to the box's "response" signal and presents it without waiting. onDialogAnswered later
 * records the answer, closes the script dialog and destroys the box, which frees that reference.
 */
#include "platform/gtk/alert_dialog.hpp"

#include <memory>

#include "platform/gtk/glib_handles.hpp"

namespace platform::gtk {

GtkWidget* newAlertDialog(GtkWindow* parent, const std::string& message) {
  // With GTK_BUTTONS_NONE, the buttons added below are the only ones; the message goes through
  // "%s", so a percent sign in it is shown as text rather than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "확인", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

GtkWidget* newConfirmDialog(GtkWindow* parent, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "취소", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "확인", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return dialog;
}

namespace {

using ScriptDialogRef = std::unique_ptr<WebKitScriptDialog, ReleaseWith<webkit_script_dialog_unref>>;

// The ScriptDialogRef is owned by the connection and only borrowed here. Any response but
// GTK_RESPONSE_OK, closing the box included, leaves confirm() false.
void onDialogAnswered(GtkDialog* dialog, gint response, gpointer data) {
  WebKitScriptDialog* scriptDialog = static_cast<ScriptDialogRef*>(data)->get();
  if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(scriptDialog, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(scriptDialog);
  // Destroying comes last, since it frees the ScriptDialogRef that scriptDialog was taken from.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* scriptDialog, gpointer parentWindow) {
  auto type = webkit_script_dialog_get_dialog_type(scriptDialog);
  // FALSE leaves prompts and other dialog types to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(scriptDialog);
  GtkWidget* dialog = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? newConfirmDialog(GTK_WINDOW(parentWindow), message)
                                                           : newAlertDialog(GTK_WINDOW(parentWindow), message);
  // The script dialog stays open, and the page's script waits, until the answer closes it.
  connectOwned(dialog, "response", G_CALLBACK(onDialogAnswered),
               std::make_unique<ScriptDialogRef>(webkit_script_dialog_ref(scriptDialog)));
  gtk_window_present(GTK_WINDOW(dialog));
  // TRUE tells WebKit the dialog is handled here.
  return TRUE;
}

}  // namespace platform::gtk
