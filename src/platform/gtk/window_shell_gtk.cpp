// The window shell on GTK 3 and WebKitGTK 4.1.
//
// The page is served from the custom scheme origin kPageOrigin. A user script, injected at
// document start into the app's top frame only, defines window.corvane.App; its functions post
// {token, method, args} to a script message handler with reply. Each call runs on a thread of its
// own and its answer is handed back on the GTK thread. Navigation to anything but the app's origin
// is refused (frames that load nothing excepted), and a call is refused unless the view shows the
// app's origin and the message carries the run's token, which only the injected script knows: a
// sandboxed frame sees the message handler too, but not the token.
#include "platform/window_shell.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "common/report_escaped.hpp"
#include "platform/gtk/alert_dialog.hpp"
#include "platform/gtk/context_menu.hpp"
#include "platform/gtk/glib_handles.hpp"
#include "platform/paths.hpp"

namespace platform {
namespace {

using gtk::adopt;
using gtk::GObjectRef;
using gtk::retain;

constexpr const char* kScheme = "corvane";
constexpr const char* kHandler = "corvane";

bool isPageUri(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// Frames that load nothing: the page may create them; they inherit or lose its origin.
bool isInertUri(const char* uri) {
  return uri && (std::string_view(uri) == "about:blank" || std::string_view(uri) == "about:srcdoc");
}

std::string randomToken() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i) token += std::to_string(rd());
  return token;
}

struct ShellState {
  WindowOptions options;
  std::string token;
  gtk::GBytesPtr page;
  GtkWidget* window = nullptr;    // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  bool alive = true;        // GTK thread only
  bool loadedOnce = false;  // GTK thread only
};

// Runs `fn` on the GTK thread, unless the window has gone by then.
void post(std::shared_ptr<ShellState> state, std::move_only_function<void(ShellState&)> fn) {
  gtk::runOnMainLoop([state = std::move(state), fn = std::move(fn)]() mutable {
    if (state->alive) fn(*state);
  });
}

using EvaluateDone = std::function<void(Result<std::string>)>;

void onEvaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto done = gtk::takeBack<EvaluateDone>(data);
  GError* error = nullptr;
  auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
  gtk::GErrorPtr failure(error);
  if (!value) {
    (*done)(fail(CommonErrc::invalidAnswer, failure ? failure->message : "script failed"));
    return;
  }
  gtk::GCharPtr json(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
  (*done)(std::string(json ? json.get() : "null"));
}

class GtkWindowHandle final : public WindowHandle {
 public:
  explicit GtkWindowHandle(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

  void evaluate(std::string body, EvaluateDone done) override {
    post(state_, [body = std::move(body), done = std::move(done)](ShellState& s) mutable {
      auto owned = gtk::handOver(std::make_unique<EvaluateDone>(std::move(done)));
      webkit_web_view_call_async_javascript_function(s.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     onEvaluated, owned);
    });
  }

  void close() override {
    post(state_, [](ShellState& s) { gtk_window_close(GTK_WINDOW(s.window)); });
  }

 private:
  std::shared_ptr<ShellState> state_;
};

std::string bridgeScript(const ShellState& state) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : state.options.methods.names) names.push_back(name);
  return "(() => {\n"
         "  const token = " + nlohmann::json(state.token).dump() + ";\n"
         "  const names = " + names.dump() + ";\n"
         "  const handler = window.webkit.messageHandlers." + kHandler + ";\n"
         "  const call = (method, args) =>\n"
         "    handler.postMessage(JSON.stringify({ token, method, args })).then((reply) => {\n"
         "      const answer = JSON.parse(reply);\n"
         "      if ('error' in answer) throw answer.error;\n"
         "      return answer.value;\n"
         "    });\n"
         "  const App = {};\n"
         "  for (const name of names) App[name] = (...args) => call(name, args);\n"
         "  Object.defineProperty(window, 'corvane', { value: Object.freeze({ App: Object.freeze(App) }) });\n"
         "})();\n";
}

// The envelope the injected script unpacks: {"value": <result>} or {"error": <text>}.
std::string envelope(const Result<std::string>& answer) {
  if (answer) return "{\"value\":" + *answer + "}";
  return "{\"error\":" + nlohmann::json(answer.error().detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// A page call waiting for its answer. Made, answered and released on the GTK thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}

  void answer(const std::string& text) {
    auto value = adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  std::unique_ptr<WebKitScriptMessageReply, gtk::ReleaseWith<webkit_script_message_reply_unref>> reply_;
  GObjectRef<JSCContext> context_;
};

// Answers one page call on a thread of its own; the answer goes back on the GTK thread, and is
// dropped there once the window is gone.
void runCall(std::shared_ptr<ShellState> state, std::unique_ptr<PendingReply> pending, std::string method,
             std::string args) {
  runReportingEscapes("page call " + method, [&] {
    // A window without methods offers none to the page; only a forged message gets here.
    Result<std::string> result = fail(CommonErrc::invalidInput, "no methods");
    if (const auto& call = state->options.methods.call) result = call(method, args);
    std::string answer = envelope(result);
    gtk::runOnMainLoop([state, pending = std::move(pending), answer = std::move(answer)] {
      if (state->alive) pending->answer(answer);
    });
  });
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& state = *static_cast<std::shared_ptr<ShellState>*>(data);
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    gtk::GCharPtr text(jsc_value_to_string(value));
    message = nlohmann::json::parse(text.get(), nullptr, false);
  }
  // Posted text is untrusted: check every type before reading, since a throw here ends the process.
  auto field = [&](const char* key) -> const nlohmann::json& {
    static const nlohmann::json absent;
    auto it = message.find(key);
    return it == message.end() ? absent : *it;
  };
  bool allowed = isPageUri(webkit_web_view_get_uri(state->view)) && message.is_object() &&
                 field("token").is_string() && field("token").get_ref<const std::string&>() == state->token &&
                 field("method").is_string() && field("args").is_array();
  if (!allowed) {
    webkit_script_message_reply_return_error_message(reply, "call refused");
    return TRUE;
  }
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  auto method = message["method"].get<std::string>();
  auto args = message["args"].dump();
  // The thread takes `pending` only once it has started.
  auto call = std::make_shared<std::unique_ptr<PendingReply>>(std::move(pending));
  try {
    std::thread([state, call, method, args]() mutable { runCall(state, std::move(*call), method, args); }).detach();
  } catch (const std::system_error& e) {
    if (*call) (*call)->answer(envelope(fail(e.code(), std::string("cannot start the call: ") + e.what())));
  }
  return TRUE;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (!isPageUri(uri) || (path != "/" && path != "/index.html")) {
    gtk::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto stream = adopt(g_memory_input_stream_new_from_bytes(state->page.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(state->page.get())));
  webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (isPageUri(uri) || isInertUri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Other origins and new windows.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct LoadWatch {
  std::shared_ptr<ShellState> state;
  std::shared_ptr<GtkWindowHandle> handle;
};

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  if (event != WEBKIT_LOAD_FINISHED || watch->state->loadedOnce) return;
  watch->state->loadedOnce = true;
  if (watch->state->options.onPageLoaded) watch->state->options.onPageLoaded(watch->handle);
}

// The X server fills a newly mapped window with its background before GTK draws anything; without
// one of its own that first frame is black.
void onRealize(GtkWidget* window, gpointer data) {
  const auto* colour = static_cast<const GdkRGBA*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), colour);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<ShellState*>(data)->alive = false;
  gtk_main_quit();
}

GObjectRef<WebKitWebContext> makeContext(const std::filesystem::path& dataDir) {
  auto data = adopt(dataDir.empty()
                        ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-data-directory", (dataDir / "data").c_str(),
                                                          "base-cache-directory", (dataDir / "cache").c_str(), nullptr));
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // A secure context, like a page served over https.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                        kScheme);
  // One local document: no page or resource caches worth their memory.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

Result<void> runWindow(WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::make_error_code(std::errc::no_such_device), display && *display ? "cannot open display " + std::string(display)
                                                               : std::string("cannot open display: DISPLAY is not set"));
  }

  auto state = std::make_shared<ShellState>();
  state->options = std::move(options);
  state->token = randomToken();
  state->page.reset(g_bytes_new(state->options.page.data(), state->options.page.size()));
  auto handle = std::make_shared<GtkWindowHandle>(state);
  const WindowOptions& opts = state->options;

  // Local storage keeps the last scan, proxy passwords included.
  if (!opts.dataDir.empty()) {
    if (auto made = makePrivateDirectory(opts.dataDir); !made) {
      std::fprintf(stderr, "corvane: web storage may be readable by others: %s\n", made.error().detail.c_str());
    }
  }
  auto context = makeContext(opts.dataDir);
  webkit_web_context_register_uri_scheme(context.get(), kScheme, onSchemeRequest, state.get(), nullptr);

  auto content = adopt(webkit_user_content_manager_new());
  gtk::connectOwned(content.get(), (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                    G_CALLBACK(onScriptMessage), std::make_unique<std::shared_ptr<ShellState>>(state));
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler, nullptr);
  const char* allow[] = {"corvane://app/*", nullptr};
  std::unique_ptr<WebKitUserScript, gtk::ReleaseWith<webkit_user_script_unref>> script(
      webkit_user_script_new(bridgeScript(*state).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                             "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Opaque whatever the alpha: a see-through web view shows black until the page's first paint.
  const GdkRGBA background = {opts.background.red / 255.0, opts.background.green / 255.0,
                              opts.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(state->view, &background);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(state->view, "context-menu", G_CALLBACK(gtk::onContextMenu), nullptr);
  gtk::connectOwned(state->view, "load-changed", G_CALLBACK(onLoadChanged),
                    std::make_unique<LoadWatch>(LoadWatch{state, handle}));

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state->window), opts.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), opts.width, opts.height);
  gtk_window_set_resizable(GTK_WINDOW(state->window), TRUE);
  // The window paints the colour opaque too, for the moments before the web view draws.
  auto css = adopt(gtk_css_provider_new());
  std::string rule = "window { background-color: rgb(" + std::to_string(opts.background.red) + "," +
                     std::to_string(opts.background.green) + "," + std::to_string(opts.background.blue) + "); }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(state->window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect(state->view, "script-dialog", G_CALLBACK(gtk::onScriptDialog), state->window);
  g_signal_connect(state->window, "destroy", G_CALLBACK(onDestroy), state.get());
  gtk::connectOwned(state->window, "realize", G_CALLBACK(onRealize), std::make_unique<GdkRGBA>(background));

  gtk_widget_show_all(state->window);
  webkit_web_view_load_uri(state->view, (std::string(kPageOrigin) + "/").c_str());
  std::thread startup([&] {
    runReportingEscapes("start-up", [&] {
      if (opts.onStartup) opts.onStartup(handle.get());
    });
  });

  gtk_main();

  startup.join();
  if (opts.onShutdown) opts.onShutdown(handle.get());
  return {};
}

}  // namespace platform
