// The page's alert() in the program's own dialog, not WebKit's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/gtk/alert_dialog.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"
#include "x11_window.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(AlertDialog, TitledCorvaneWithOneKoreanButtonAndTheMessageAsText) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string message = "업데이트 실패: <b>HTTP 404</b> & more";
  GtkWidget* dialog = platform::gtk::newAlertDialog(nullptr, message);
  gchar* text = nullptr;
  gboolean markup = TRUE;
  g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
  EXPECT_EQ(std::string(text ? text : ""), message);
  EXPECT_FALSE(markup);
  g_free(text);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Corvane");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_EQ(g_list_length(buttons), 1u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons->data)), "확인");
  EXPECT_EQ(gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), GTK_WIDGET(buttons->data)), GTK_RESPONSE_OK);
  g_list_free(buttons);
  gtk_widget_destroy(dialog);
}

// In the real window: alert() opens a window titled "Corvane" beside the program's own, the
// page's script waits until it is answered with Enter, and the dialog is gone afterwards.
TEST(AlertDialog, ThePagesAlertWaitsForTheProgramsDialog) {
  TempDir dir;
  platform::WindowOptions options;
  options.title = "alert test";
  options.page = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>a</body></html>";
  options.dataDir = dir.path();
  auto titles = [] {
    std::vector<std::string> found;
    for (const auto& w : windowsOf(getpid())) found.push_back(w.title);
    std::sort(found.begin(), found.end());
    return found;
  };
  auto nowMs = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  std::vector<std::string> titlesDuring;
  int64_t pressedAt = 0;
  nlohmann::json answeredAt;
  bool gone = false;
  auto ran = runDriven(std::move(options), [&](PageDriver& page) {
    // The script is started, not awaited: its answer may wait behind the alert.
    page.eval("setTimeout(() => { alert('업데이트 실패: 이유'); window.answeredAt = Date.now(); }, 0); return true;", 5s);
    waitUntil([&] { return titles().size() == 2; }, 30s);
    titlesDuring = titles();
    std::this_thread::sleep_for(300ms);
    pressedAt = nowMs();
    pressKey("Return");
    page.waitFor("window.answeredAt");
    answeredAt = page.eval("return window.answeredAt;").value_or(nullptr);
    gone = waitUntil([&] { return titles().size() == 1; }, 10s);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(titlesDuring, (std::vector<std::string>{"Corvane", "alert test"}));
  ASSERT_TRUE(answeredAt.is_number());
  EXPECT_GE(answeredAt.get<int64_t>(), pressedAt);
  EXPECT_TRUE(gone);
}
