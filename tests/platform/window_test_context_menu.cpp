// The web view's context menu: nothing on the page, copy and paste in text fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/gtk/context_menu.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"
#include "x11_window.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Reads every item's stock action in menu order, so any item that trimming leaves, separators
// included, shows up in the result.
std::vector<WebKitContextMenuAction> actionsOf(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
    actions.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(entry->data)));
  }
  return actions;
}

}  // namespace

TEST(ContextMenu, OnlyCopyAndPasteAndOnlyInTextFields) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Each action is appended with a separator after it, so the menu stands for a full one; only
  // copy and paste may survive, with no separator left.
  const WebKitContextMenuAction offered[] = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,         WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,          WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,             WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,           WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
  };
  struct Case {
    bool editable;
    std::vector<WebKitContextMenuAction> kept;
    // Whether trimContextMenu should report the menu as empty; its return value is compared with
    // this.
    bool nothingLeft;
  };
  const Case cases[] = {
      {true, {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}, false},
      {false, {}, true},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : offered) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    }
    // In the editable case copy and paste keep their order and every other action and all
    // separators go; otherwise everything goes.
    EXPECT_EQ(platform::gtk::trimContextMenu(menu, c.editable), c.nothingLeft) << c.editable;
    EXPECT_EQ(actionsOf(menu), c.kept) << c.editable;
    g_object_unref(menu);
  }
}

// In the real window: a right click on the page's text opens nothing, one in a text field opens
// a menu.
TEST(ContextMenu, RightClickOpensAMenuOnlyInATextField) {
  TempDir dir;
  platform::WindowOptions options;
  options.title = "menu test";
  // A fixed size keeps the paragraph and the field inside the window, where the clicks land.
  options.width = 400;
  options.height = 300;
  // With no margin and a 100-pixel paragraph, the text and the field sit at separate, known
  // places.
  options.page = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body style=\"margin:0\">"
                 "<p id=\"t\" style=\"height:100px\">Some text</p><input id=\"f\" style=\"width:300px\"></body></html>";
  options.dataDir = dir.path();
  size_t popupsBefore = 0, popupsOnText = 0;
  bool menuInField = false, menuClosed = false;
  auto ran = runDriven(std::move(options), [&](PageDriver& page) {
    auto window = findWindowOf(getpid(), 10s);
    ASSERT_TRUE(window.has_value());
    // Centre of the element in page coordinates, rounded; the 0,0 fallback keeps get<int> from
    // throwing when eval fails.
    auto centre = [&](const std::string& id) {
      auto box = page.eval("const b = document.getElementById('" + id +
                           "').getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];")
                     .value_or(nlohmann::json::array({0, 0}));
      return std::pair{box[0].get<int>(), box[1].get<int>()};
    };
    // Popups already open are counted first, so the later counts are compared with them.
    popupsBefore = countPopups();
    auto [tx, ty] = centre("t");
    // Button 3 is the right mouse button.
    clickAt(*window, tx, ty, 3);
    // Nothing to wait for: give a menu that should not come the time it would take.
    std::this_thread::sleep_for(1500ms);
    popupsOnText = countPopups();
    auto [fx, fy] = centre("f");
    clickAt(*window, fx, fy, 3);
    // The menu counts as opened once a popup beyond the earlier count appears; Escape must then
    // bring the count back down.
    menuInField = waitUntil([&] { return countPopups() > popupsBefore; }, 10s);
    pressKey("Escape");
    menuClosed = waitUntil([&] { return countPopups() == popupsBefore; }, 10s);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(popupsOnText, popupsBefore);
  EXPECT_TRUE(menuInField);
  EXPECT_TRUE(menuClosed);
}
