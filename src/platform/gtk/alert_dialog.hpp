#pragma once
// The program's own alert box for the page's alert(): titled "Corvane", one "확인" button, in
// place of WebKit's, which is titled after the page's address and speaks English.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace platform::gtk {

// A modal dialog over `parent` with `message`; the caller shows it and destroys it.
GtkWidget* newAlertDialog(GtkWindow* parent, const std::string& message);

// Handler for the web view's "script-dialog" signal (user data: the parent GtkWindow). Alerts
// show in newAlertDialog without blocking the GTK loop; the page's alert() returns when the
// dialog is answered or closed. Other dialogs keep WebKit's own.
gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer parentWindow);

}  // namespace platform::gtk
