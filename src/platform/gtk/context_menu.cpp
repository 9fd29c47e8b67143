/*
 * Strips a web view's context menu down to copy and paste in editable fields. onContextMenu passes
 * the hit test's editability to trimContextMenu and cancels the menu when nothing is left.
 */
#include "platform/gtk/context_menu.hpp"

#include <vector>

namespace platform::gtk {

bool trimContextMenu(WebKitContextMenu* menu, bool editable) {
  std::vector<WebKitContextMenuItem*> unwanted;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    // Where the spot is not editable, every item is removed, so no menu appears.
    bool kept = editable && (action == WEBKIT_CONTEXT_MENU_ACTION_COPY || action == WEBKIT_CONTEXT_MENU_ACTION_PASTE);
    if (!kept) unwanted.push_back(item);
  }
  // Removing drops the menu's reference, so the list is not walked while it changes.
  for (auto* item : unwanted) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  return trimContextMenu(menu, webkit_hit_test_result_context_is_editable(hit)) ? TRUE : FALSE;
}

}  // namespace platform::gtk
