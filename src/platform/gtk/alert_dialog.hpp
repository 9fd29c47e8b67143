#pragma once
// The program's own boxes for the page's alert() and confirm(): titled "Corvane", with Korean
// buttons, in place of WebKit's, which are titled after the page's address and speak English.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace platform::gtk {

// A modal dialog over `parent` with `message`; the caller shows it and destroys it.
GtkWidget* newAlertDialog(GtkWindow* parent, const std::string& message);

// A modal question over `parent` with `message`, buttons "취소" and "확인" (GTK_RESPONSE_CANCEL and
// GTK_RESPONSE_OK); Enter answers "취소", since the page asks before something risky. The caller
// shows it and destroys it.
GtkWidget* newConfirmDialog(GtkWindow* parent, const std::string& message);

// Handler for the web view's "script-dialog" signal (user data: the parent GtkWindow). Alerts and
// questions show in newAlertDialog and newConfirmDialog without blocking the GTK loop; the page's
// alert() returns when the dialog is answered or closed, its confirm() true only for "확인".
// Other dialogs keep WebKit's own.
gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer parentWindow);

}  // namespace platform::gtk
