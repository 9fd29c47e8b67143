#pragma once
// The page is the program's interface, not a document to browse: no Back, Reload or Inspect.
// Text fields keep copy and paste.
#include <webkit2/webkit2.h>

namespace platform::gtk {

// Leaves only the copy and paste entries, and those only when the menu is for an editable field.
// True when nothing is left, so no menu is shown.
bool trimContextMenu(WebKitContextMenu* menu, bool editable);

// Handler for the web view's "context-menu" signal.
gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                       gpointer);

}  // namespace platform::gtk
