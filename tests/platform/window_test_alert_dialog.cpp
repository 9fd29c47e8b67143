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

// The dialogs are built without a parent and never shown, only inspected; gtk_init_check must
// succeed first, so the test fails instead of crashing where no display is available.
TEST(AlertDialog, TitledCorvaneWithKoreanButtonsAndTheMessageAsText) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The markup-like tags and the ampersand must come back byte for byte with use-markup off, so
  // they are shown as plain text.
  const std::string message = "업데이트 실패: <b>HTTP 404</b> & more";
  struct Case {
    const char* name;
    GtkWidget* dialog;
    std::vector<std::pair<std::string, int>> buttons;
    int onEnter;  // the default response
  } cases[] = {
      {"alert", platform::gtk::newAlertDialog(nullptr, message), {{"확인", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK},
      // A question before something risky: Enter says no.
      {"confirm", platform::gtk::newConfirmDialog(nullptr, message),
       {{"취소", GTK_RESPONSE_CANCEL}, {"확인", GTK_RESPONSE_OK}}, GTK_RESPONSE_CANCEL},
  };
  for (const auto& c : cases) {
    gchar* text = nullptr;
    // Starts TRUE, so the check fails unless g_object_get actually writes FALSE.
    gboolean markup = TRUE;
    g_object_get(c.dialog, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_EQ(std::string(text ? text : ""), message) << c.name;
    EXPECT_FALSE(markup) << c.name;
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(c.dialog)), "Corvane") << c.name;
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(c.dialog))) << c.name;
    // The action area is deprecated in GTK 3; the warning is silenced only around this one call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(c.dialog))));
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::vector<std::pair<std::string, int>> found;
    // Each button's label and response id are collected in the container's order, so both the
    // order and the mapping must match.
    for (GList* b = buttons; b; b = b->next) {
      found.emplace_back(gtk_button_get_label(GTK_BUTTON(b->data)),
                         gtk_dialog_get_response_for_widget(GTK_DIALOG(c.dialog), GTK_WIDGET(b->data)));
    }
    // Only the list is freed; the buttons belong to the dialog and go with gtk_widget_destroy
    // below.
    g_list_free(buttons);
    EXPECT_EQ(found, c.buttons) << c.name;
    // The button for the expected Enter response must be the dialog's default widget; for the
    // confirm dialog that is the cancel button.
    GtkWidget* byDefault = gtk_dialog_get_widget_for_response(GTK_DIALOG(c.dialog), c.onEnter);
    ASSERT_NE(byDefault, nullptr) << c.name;
    EXPECT_TRUE(gtk_widget_has_default(byDefault)) << c.name;
    gtk_widget_destroy(c.dialog);
  }
}

// In the real window: alert() opens a window titled "Corvane" beside the program's own, the
// page's script waits until it is answered with Enter, and the dialog is gone afterwards.
TEST(AlertDialog, ThePagesAlertWaitsForTheProgramsDialog) {
  TempDir dir;
  platform::WindowOptions options;
  options.title = "alert test";
  options.page = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>a</body></html>";
  options.dataDir = dir.path();
  // Titles of this process's windows, sorted so the comparison does not depend on the order they
  // are listed in.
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
    // Two windows mean the dialog has appeared beside the main one.
    waitUntil([&] { return titles().size() == 2; }, 30s);
    titlesDuring = titles();
    // The pause leaves the dialog time to come up before Return is sent.
    std::this_thread::sleep_for(300ms);
    // Wall-clock milliseconds, the same scale as the page's Date.now(), so the two times can be
    // compared.
    pressedAt = nowMs();
    pressKey("Return");
    page.waitFor("window.answeredAt");
    answeredAt = page.eval("return window.answeredAt;").value_or(nullptr);
    gone = waitUntil([&] { return titles().size() == 1; }, 10s);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(titlesDuring, (std::vector<std::string>{"Corvane", "alert test"}));
  ASSERT_TRUE(answeredAt.is_number());
  // The script writes answeredAt only after alert returns, so a time at or after the key press
  // shows that the script was held until the dialog was answered.
  EXPECT_GE(answeredAt.get<int64_t>(), pressedAt);
  EXPECT_TRUE(gone);
}

namespace {

// Answers the program's open question with "확인", on the GTK thread.
gboolean answerYes(gpointer) {
  // Only the list is freed at the end; it does not own the windows in it.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_DIALOG(w->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Corvane") == 0) {
      // Every toplevel dialog with the program's title gets the OK response; this runs from
      // g_idle_add, so GTK is touched on its own loop's thread and not on the driver's.
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    }
  }
  g_list_free(windows);
  // The idle callback runs once.
  return G_SOURCE_REMOVE;
}

}  // namespace

// confirm() asks in the program's own dialog and waits for it: Enter answers no, "확인" yes.
TEST(AlertDialog, ThePagesConfirmWaitsForTheProgramsQuestion) {
  TempDir dir;
  platform::WindowOptions options;
  options.title = "confirm test";
  options.page = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>a</body></html>";
  options.dataDir = dir.path();
  auto dialogOpen = [] {
    auto windows = windowsOf(getpid());
    return std::any_of(windows.begin(), windows.end(), [](const X11Window& w) { return w.title == "Corvane"; });
  };
  std::vector<nlohmann::json> answers;
  // Both start true and are ANDed over the two rounds, so one round that misses is enough to fail
  // the test.
  bool asked = true, closed = true;
  auto ran = runDriven(std::move(options), [&](PageDriver& page) {
    // The first round answers with Enter, which must give false because cancel is the default; the
    // second answers OK directly, which must give true.
    for (bool yes : {false, true}) {
      // The answer is reset before each question, so waitFor sees only this round's answer.
      page.eval("window.answer = undefined;"
                "setTimeout(() => { window.answer = confirm('그래도 사용할까요?'); }, 0); return true;",
                5s);
      asked = asked && waitUntil(dialogOpen, 30s);
      std::this_thread::sleep_for(300ms);
      if (yes) {
        g_idle_add(answerYes, nullptr);
      } else {
        pressKey("Return");
      }
      page.waitFor("window.answer !== undefined");
      answers.push_back(page.eval("return window.answer;").value_or(nullptr));
      // Waiting for the dialog to close keeps the next round from mistaking this dialog for its
      // own.
      closed = closed && waitUntil([&] { return !dialogOpen(); }, 10s);
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answers, (std::vector<nlohmann::json>{false, true}));
}
