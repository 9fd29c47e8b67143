#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>

#include "app/bridge.hpp"
#include "fake_server.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"

using namespace testing_support;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Matches the six ids the page passes to Together in one Promise.all; both the barrier and the
// thread-count check depend on this number.
constexpr int kOverlapping = 6;

// Read by the test thread and written from the threads that run page calls, hence the atomic
// counter and the mutex around the thread set.
struct TestMethods {
  std::atomic<int> echoCalls{0};
  std::barrier<> together{kOverlapping};
  std::mutex mu;
  std::set<std::thread::id> threads;

  MethodTable table() {
    MethodTable t;
    t["Echo"] = bindMethod([this](const std::string& text, bool flag) {
      ++echoCalls;
      return ojson{{"text", text}, {"flag", flag}};
    });
    // The error text holds Hangul and quotes, so the page must get it back unchanged after
    // escaping.
    t["Fail"] = bindMethod([]() -> Result<std::string> { return fail(CommonErrc::outsideFailure, "업데이트 실패 이유: \"quoted\""); });
    // Returns only when kOverlapping calls are inside at once: calls that ran one after another
    // would never get here.
    t["Together"] = bindMethod([this](const std::string& id) {
      {
        // Several Together calls run at once, so the set is only touched under the lock.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Each caller waits here until all six have arrived; calls run one after another would block
      // forever on the first.
      together.arrive_and_wait();
      return id;
    });
    return t;
  }
};

// A minimal page titled "t" by default; the storage test passes its own page.
platform::WindowOptions testWindow(MethodTable methods, const std::filesystem::path& dataDir,
                                   std::string page = "<!DOCTYPE html><html><head><title>t</title></head><body>t</body></html>") {
  platform::WindowOptions o;
  o.title = "bridge test";
  o.page = std::move(page);
  o.methods = pageMethods(std::move(methods));
  o.dataDir = dataDir;
  return o;
}

}  // namespace

TEST(WindowBridge, CallsCrossAsJsonRejectWithTextAndOverlap) {
  TempDir dir;
  TestMethods m;
  json echo, failed, badArgs, overlapping, unknown;
  auto ran = runDriven(testWindow(m.table(), dir.path()), [&](PageDriver& page) {
    // The text mixes Hangul, quotes, a newline and markup, so a matching echo shows that arguments
    // and answer cross as JSON rather than being pasted into script text.
    echo = page.eval("return await window.corvane.App.Echo('한글 \"q\"\\n<b>', true);").value_or(nullptr);
    failed = page.eval(R"(try { await window.corvane.App.Fail(); return 'resolved'; }
                          catch (e) { return [typeof e, e]; })")
                 .value_or(nullptr);
    // A number where Echo takes a string rejects with the argument error text.
    badArgs = page.eval(R"(try { await window.corvane.App.Echo(1, true); return 'resolved'; }
                           catch (e) { return e; })")
                  .value_or(nullptr);
    overlapping = page.eval(R"(const ids = ['a', 'b', 'c', 'd', 'e', 'f'];
                               return await Promise.all(ids.map((id) => window.corvane.App.Together(id)));)")
                      .value_or(nullptr);
    // Only names in the table appear on the object, so startup and Nope are both undefined, and
    // the object is frozen so that page scripts cannot add or replace methods.
    unknown = page.eval("return [typeof window.corvane.App.startup, typeof window.corvane.App.Nope,"
                        " Object.isFrozen(window.corvane.App)];")
                  .value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(echo, json::parse(R"({"text":"한글 \"q\"\n<b>","flag":true})"));
  EXPECT_EQ(failed, json::parse(R"(["string","업데이트 실패 이유: \"quoted\""])"));
  EXPECT_EQ(badArgs, "argument 1 must be a string");
  EXPECT_EQ(overlapping, json::parse(R"(["a","b","c","d","e","f"])"));
  EXPECT_EQ(m.threads.size(), static_cast<size_t>(kOverlapping));
  // Together with the count of six, this shows each overlapping call ran on a thread of its own.
  EXPECT_FALSE(m.threads.count(std::this_thread::get_id()));  // never on the window's thread
  EXPECT_EQ(unknown, json::parse(R"(["undefined","undefined",true])"));
}

// Documents of another origin never get to call: the sandboxed frame has an opaque origin and
// no token, a script in the page that lacks the token (or posts a token of the wrong type, or no
// object at all) is refused the same way, and navigation to
// another origin (main frame or frame) is refused before any request leaves.
TEST(WindowBridge, OtherOriginsAreRefused) {
  TempDir dir;
  TestMethods m;
  // Counts its connections, so a count of zero shows that no navigation or frame ever reached it.
  FakeHttpServer other([](const FakeRequest&) { return FakeResponse{200, {}, "<title>other</title>"}; });
  json frame, tokenless, afterNavigation;
  auto ran = runDriven(testWindow(m.table(), dir.path()), [&](PageDriver& page) {
    // The sandboxed frame posts straight to the message handler without the page's token and
    // reports the outcome to the parent through postMessage.
    frame = page.eval(R"(return await new Promise((resolve) => {
        window.addEventListener('message', (e) => resolve(e.data), { once: true });
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.srcdoc = `<script>
          const report = (v) => parent.postMessage(v, '*');
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
          if (typeof window.corvane !== 'undefined') report('bridge injected');
          else if (!h) report('no handler');
          else h.postMessage(JSON.stringify({ token: '', method: 'Echo', args: ['x', true] }))
                .then((r) => report('answered ' + r), (e) => report('refused: ' + e.message));
        <\/script>`;
        document.body.appendChild(f);
      });)")
                .value_or(nullptr);
    // A wrong string token, a number, an object, a null token, an array and a bare number; each
    // must be refused with the same text.
    tokenless = page.eval(R"(const call = { method: 'Echo', args: ['x', true] };
      const messages = [{ ...call, token: 'guess' }, { ...call, token: 1 }, { ...call, token: {} },
                        { ...call, token: null }, ['x'], 7];
      const answers = [];
      for (const m of messages) {
        try {
          answers.push('answered ' + await window.webkit.messageHandlers.corvane.postMessage(JSON.stringify(m)));
        } catch (e) { answers.push('refused: ' + e.message); }
      }
      return answers;)")
                    .value_or(nullptr);
    std::string url = other.url() + "/";
    // The frame and the later main-frame navigation both aim at the other server; setTimeout lets
    // eval return before the page would leave.
    page.eval("const f = document.createElement('iframe'); f.src = '" + url + "'; document.body.appendChild(f);"
              "setTimeout(() => { location.href = '" + url + "'; }, 0); return true;");
    // A fixed wait gives either navigation time to happen if it were allowed.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    afterNavigation = page.eval("return [location.href, typeof window.corvane];").value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(frame, "refused: call refused");
  EXPECT_EQ(tokenless, json(std::vector<std::string>(6, "refused: call refused")));
  // No refused message reached Echo.
  EXPECT_EQ(m.echoCalls.load(), 0);
  EXPECT_EQ(afterNavigation, json::parse(R"(["corvane://app/","object"])"));
  EXPECT_EQ(other.connectionsAccepted(), 0u);
}

TEST(WindowBridge, PageServedAtRootAndLocalStoragePersists) {
  TempDir dir;
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>stored</title></head><body></body></html>";
  json first, second;
  // With no methods, only the page's serving and its storage are under test.
  auto ran = runDriven(testWindow({}, dir.path(), page), [&](PageDriver& p) {
    // Loading the relative 'index.html' in a frame shows the same page is also served at that
    // path, with the same title as the root.
    first = p.eval(R"(localStorage.setItem('url_history', JSON.stringify(['https://192.0.2.1/x']));
        const f = document.createElement('iframe');
        f.src = 'index.html';
        const t = await new Promise((resolve) => { f.onload = () => resolve(f.contentDocument.title); document.body.appendChild(f); });
        return [location.href, document.title, t];)")
                .value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  // A second window on the same data folder reads what the first one stored.
  ran = runDriven(testWindow({}, dir.path(), page), [&](PageDriver& p) {
    second = p.eval("return localStorage.getItem('url_history');").value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(first, json::parse(R"(["corvane://app/","stored","stored"])"));
  EXPECT_EQ(second, R"(["https://192.0.2.1/x"])");
}
