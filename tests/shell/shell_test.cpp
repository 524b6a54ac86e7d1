#include "fakes/fake_host.hpp"
#include "shell/connectivity.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/menu.hpp"
#include "shell/navigation.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/windows.hpp"
#include "support/url.hpp"
#include "support/test_env.hpp"
#include "support/without_http_library.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace kova::shell {
namespace {

using Shell = test::TempHome;

TEST_F(Shell, ServerUrlValidationAndNormalisation) {
  const struct {
    const char* input;
    const char* expected;  // the stored text, or the error
    bool ok;
  } cases[] = {
      {"  https://example.com/  ", "https://example.com", true},
      {"HTTPS://Example.COM:443/", "https://example.com", true},
      {"http://127.0.0.1:3000//", "http://127.0.0.1:3000", true},
      {"https://example.com/base/", "https://example.com/base", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"\u3000https://example.com\u00a0", "https://example.com", true},
      {"https://example.com/?", "Server URL must not include a query or fragment", false},
      {"https://example.com/#", "Server URL must not include a query or fragment", false},
      {"https://example.com/?a=1", "Server URL must not include a query or fragment", false},
      {"ftp://example.com", "Server URL must be a valid http or https URL", false},
      {"example.com", "Server URL must be a valid http or https URL", false},
      {"mailto:a@example.com", "Server URL must be a valid http or https URL", false},
      {"", "Server URL cannot be empty", false},
      {"   ", "Server URL cannot be empty", false},
      {"https://user@example.com", "Server URL must not include credentials", false},
      {"https://:secret@example.com", "Server URL must not include credentials", false},
      {"https://user:secret@example.com", "Server URL must not include credentials", false},
      // The parser keeps nothing of an empty password, so only the text shows it.
      {"https://:@example.com", "Server URL must not include credentials", false},
      {"https://user:@example.com", "Server URL must not include credentials", false},
      {"https:\\\\:@example.com/base", "Server URL must not include credentials", false},
      {"https://:\t@example.com", "Server URL must not include credentials", false},
      {"https://@example.com", "https://example.com", true},
      {"https://example.com/a:b@c", "https://example.com/a:b@c", true},
  };
  for (const auto& c : cases) {
    auto result = normalize_server_url(c.input);
    ASSERT_EQ(result.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *result : result.error(), c.expected) << c.input;
  }
}

TEST_F(Shell, SetServerUrlStoresAndMarksOnlyValidUrls) {
  core::ConfigState state(false);
  ASSERT_FALSE(set_server_url(state, "ftp://x"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(get_server_url(state), "http://127.0.0.1:3000");

  auto stored = set_server_url(state, " https://example.com/ ");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "https://example.com");
  EXPECT_NE(read(config_file()).find("\"server_url\": \"https://example.com\""), std::string::npos);
  EXPECT_TRUE(state.config_persisted.value);
}

TEST_F(Shell, FailedSaveKeepsTheNewUrlButNotTheStoredMark) {
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(config_dir()) << "not a directory";
  core::ConfigState state(false);
  auto stored = set_server_url(state, "https://example.com");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("Failed to create config dir: ", 0), 0u);
  EXPECT_EQ(get_server_url(state), "https://example.com");
  EXPECT_FALSE(state.config_persisted.value);
}

TEST(NavigationUrl, PathReplacesTheBasePath) {
  const struct {
    const char* base;
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://127.0.0.1:3000", "chat", "http://127.0.0.1:3000/chat"},
      {"http://127.0.0.1:3000", "/x?y=1", "http://127.0.0.1:3000/x%3Fy=1"},
      {"https://host/base", "/chat", "https://host/chat"},
      {"https://host/base/?q#f", "/", "https://host/"},
      {"https://host/base/", "/api/vimra/launch", "https://host/api/vimra/launch"},
      {"https://host", "/a b", "https://host/a%20b"},
      {"not a url", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_navigation_url(c.base, c.path), c.expected) << c.base << " " << c.path;
}

support::Url url(const char* text) {
  auto parsed = support::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(NavigationPolicy, WhichDestinationsLeaveTheWindow) {
  const struct {
    const char* current;
    const char* destination;
    bool external;
  } cases[] = {
      {"https://app.example.com/app?chatId=7", "https://app.example.com/pricing", false},
      {"https://app.example.com/app?chatId=7", "https://other.example.org/", true},
      {"https://app.example.com/app?chatId=7", "mailto:someone@example.com", true},
      {"https://app.example.com/app?chatId=7", "tel:+123", true},
      {"https://app.example.com/app?chatId=7", "ftp://files.example.com/", false},
      {"http://app.example.com:80/app?chatId=1", "http://app.example.com/x", false},
      {"https://app.example.com/app?chatId=", "https://app.example.com:8443/", true},
      {"https://app.example.com/application?chatId=1", "https://other.example.org/", true},
      {"https://app.example.com/app/c?x=1&chatId=2", "https://other.example.org/", true},
      {"https://app.example.com/app?chatid=1", "https://other.example.org/", false},
      {"https://app.example.com/app", "https://other.example.org/", false},
      {"https://app.example.com/app/settings", "mailto:a@b.c", false},
      {"https://any.example/app/vimra", "https://kova.cloud/x", false},
      {"https://any.example/app/vimra", "https://app.kova.cloud/x", false},
      {"https://any.example/app/vimra", "https://notkova.cloud/x", true},
      {"https://any.example/app/vimra", "https://other.example.org/", true},
      {"https://any.example/app/vimra", "mailto:a@b.c", true},
      {"https://any.example/app/vimra", "kova://localhost/", false},
      {"https://any.example/app/vimra/", "https://other.example.org/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_open_in_external_browser(url(c.current), url(c.destination)), c.external)
        << c.current << " -> " << c.destination;
}

TEST(NavigationPolicy, ChatSessionNeedsTheDecodedName) {
  EXPECT_TRUE(is_chat_session_url(url("https://h/app?chat%49d=1")));
  EXPECT_FALSE(is_chat_session_url(url("https://h/ap?chatId=1")));
  EXPECT_FALSE(is_chat_session_url(url("https://h/app#chatId=1")));
}

TEST_F(Shell, AppPages) {
  core::ConfigState state(false);
  state.config.value.server_url = "https://my.server.test:8443";
  const struct {
    const char* url;
    bool app_page;
  } cases[] = {
      {"kova://localhost/index.html", true}, {"about:blank", true},
      {"data:text/html,x", true},            {"https://kova.cloud/", true},
      {"https://app.kova.cloud/x", true},    {"https://evilkova.cloud/", false},
      {"http://kova.localhost/", true},      {"http://localhost:9999/", true},
      {"http://127.0.0.1:1/", true},         {"https://my.server.test:8443/a", true},
      {"https://my.server.test/a", false},   {"http://my.server.test:8443/a", false},
      {"https://example.org/", false},       {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_page_url(state, c.url), c.app_page) << c.url;
  state.config.value.server_url = "not a url";
  EXPECT_FALSE(is_app_page_url(state, "https://my.server.test:8443/a"));
}

TEST_F(Shell, RecordingAndRouteSync) {
  core::ConfigState state(false);
  ASSERT_TRUE(notify_page_navigated(state, "https://host:8443/app/c?chatId=1#top"));
  EXPECT_EQ(state.current_url.value, "https://host:8443/app/c?chatId=1#top");
  EXPECT_EQ(state.current_origin.value, "https://host:8443/");
  EXPECT_EQ(settings_address(state), "https://host:8443/#settings");

  auto relative = notify_page_navigated(state, "/relative");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL without a base");
  EXPECT_EQ(state.current_url.value, "https://host:8443/app/c?chatId=1#top");

  core::ConfigState fresh(false);
  EXPECT_EQ(settings_address(fresh), "kova://localhost/#settings");
}

TEST(OpenInBrowser, RefusalTexts) {
  EXPECT_EQ(open_in_browser("javascript:alert(1)").error(), "Unsupported URL scheme");
  EXPECT_EQ(open_in_browser("file:///etc/passwd").error(), "Unsupported URL scheme");
  EXPECT_EQ(open_in_browser("not absolute").error(), "Invalid URL");
}

TEST(FullscreenDebounce, ThreeHundredMillisecondsApart) {
  std::atomic<std::uint64_t> last{0};
  EXPECT_TRUE(fullscreen_debounce_passes(last, 1'000'000));   // the first request after start
  EXPECT_FALSE(fullscreen_debounce_passes(last, 1'000'299));  // 299 ms later
  EXPECT_FALSE(fullscreen_debounce_passes(last, 1'000'500));  // less than 300 after the ignored one
  EXPECT_TRUE(fullscreen_debounce_passes(last, 1'000'800));   // exactly 300 after the previous request
  EXPECT_FALSE(fullscreen_debounce_passes(last, 1'000'700));  // a clock that went back counts as 0 elapsed
}

std::vector<std::string> texts(const std::vector<framework::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.kind == framework::MenuItemKind::Standard ? framework::standard_item_text(item.standard, "Kova")
                  : item.kind == framework::MenuItemKind::Separator ? "-"
                                                                   : item.text);
  return out;
}

TEST(AppMenu, BuiltOnTheDefaultMenu) {
  core::ConfigState state(false);
  state.config.value.hide_window_decorations = true;
  const framework::Menu menu = build_app_menu(std::nullopt, state);
  ASSERT_EQ(texts(menu.items), (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
  EXPECT_EQ(texts(menu.items[0].children),
            (std::vector<std::string>{"New Chat", "New Window", "Settings...", "Credits / Referral Link", "Close Window"}));
  EXPECT_EQ(texts(menu.items[1].children),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(texts(menu.items[2].children),
            (std::vector<std::string>{"Minimize", "Maximize", "Close Window", "Show Menu Bar", "Toggle Full Screen",
                                      "Hide Window Decorations"}));
  EXPECT_FALSE(menu.items[2].children[3].checked);
  EXPECT_TRUE(menu.items[2].children[5].checked);
  EXPECT_EQ(texts(menu.items[3].children), (std::vector<std::string>{"About Kova", "Kova Documentation"}));
  EXPECT_EQ(menu.items[0].children[0].accelerator, "CmdOrCtrl+N");
  EXPECT_EQ(framework::gtk_accelerator("CmdOrCtrl+Comma"), "<Control>comma");
  EXPECT_EQ(framework::gtk_accelerator("CmdOrCtrl+Shift+N"), "<Control><Shift>n");
  EXPECT_EQ(framework::gtk_accelerator("F11"), "F11");

  core::ConfigState debug(true);
  const framework::Menu with_debug = build_app_menu(std::nullopt, debug);
  ASSERT_EQ(with_debug.items.back().text, "Debug");
  EXPECT_EQ(texts(with_debug.items.back().children), (std::vector<std::string>{"Toggle DevTools", "Open Debug Log"}));
}

TEST(AppMenu, StartingMenusWithFileOrWithoutWindow) {
  core::ConfigState state(false);
  framework::Menu start;
  start.items.push_back(framework::submenu("f", "File", {framework::menu_item("quit", "Quit")}));
  start.items.push_back(framework::submenu("x", "Extra", {}));
  start.items.push_back(framework::submenu("h", "Help", {}));
  const framework::Menu menu = build_app_menu(start, state);
  ASSERT_EQ(texts(menu.items), (std::vector<std::string>{"File", "Extra", "Window", "Help", "Help"}));
  EXPECT_EQ(texts(menu.items[0].children),
            (std::vector<std::string>{"New Chat", "New Window", "Settings...", "Credits / Referral Link", "Quit"}));
  // The "Help" found by text is not the framework's own Help submenu, so the documentation goes to a new one.
  EXPECT_TRUE(menu.items[3].children.empty());
  EXPECT_EQ(menu.items[4].id, framework::kHelpSubmenuId);
  EXPECT_EQ(texts(menu.items[4].children), (std::vector<std::string>{"Kova Documentation"}));
}

TEST(Tray, MenuAsGiven) {
  auto options = tray_options("");
  EXPECT_EQ(options.id, "kova-tray");
  EXPECT_EQ(options.tooltip, "Kova");
  EXPECT_EQ(texts(options.menu), (std::vector<std::string>{"Open Kova", "Open Chat Window", "Open Credits", "-",
                                                           "Show in Menu Bar", "-", "Quit Kova"}));
  EXPECT_TRUE(options.menu[4].checked);
  EXPECT_FALSE(options.menu[4].enabled);
}

TEST(Tray, IconComesFromTheBundle) {
  register_builtin_pages();
  test::FakeHost host;
  ASSERT_TRUE(setup_tray_icon(host));
  ASSERT_TRUE(host.tray);
  EXPECT_TRUE(host.tray->icon_png.starts_with("\x89PNG\r\n\x1a\n")) << host.tray->icon_png.size() << " bytes";
}

// A loopback server that answers each connection with a scripted behaviour.
class ScriptedServer {
 public:
  enum class Mode { Status405, Status503, DropHeadAnswerGet, DropHeadEndlessGet, Silent };
  explicit ScriptedServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }
  // Bytes of endless answers the kernel took before the client went away, once `connections` have ended.
  std::size_t endless_bytes_sent(std::size_t connections) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(ended_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= connections; }));
    return endless_sent_;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      const std::string request(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      const std::string method = request.substr(0, request.find(' '));
      {
        std::lock_guard lock(mutex_);
        methods_.push_back(method);
      }
      auto answer = [&](const char* status) {
        std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL);
      };
      switch (mode_) {
        case Mode::Status405: answer("405 Method Not Allowed"); break;
        case Mode::Status503: answer("503 Service Unavailable"); break;
        case Mode::DropHeadAnswerGet:
          if (method == "GET") answer("200 OK");
          break;
        case Mode::DropHeadEndlessGet:
          if (method == "GET") send_endless(client);
          break;
        case Mode::Silent: std::this_thread::sleep_for(std::chrono::milliseconds(600)); break;
      }
      ::close(client);
      std::lock_guard lock(mutex_);
      ++ended_;
      ended_cv_.notify_all();
    }
  }
  // Streams a body until the client stops taking it, or 256 MiB; a small send buffer keeps the kernel from taking
  // much more than the client reads.
  void send_endless(int client) {
    const int small = 16 << 10;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    const std::string piece(64 << 10, 'x');
    std::size_t sent = 0;
    for (bool first = true; sent < (256u << 20); first = false) {
      const std::string& data = first ? head : piece;
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mutex_);
    endless_sent_ += sent;
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::size_t ended_ = 0;
  std::size_t endless_sent_ = 0;
  std::vector<std::string> methods_;
};

TEST(Probe, AnswersAndFailures) {
  using Mode = ScriptedServer::Mode;
  for (Mode mode : {Mode::Status405, Mode::Status503}) {
    ScriptedServer server(mode);
    auto result = probe_url_value(server.url(), std::chrono::milliseconds(2000));
    EXPECT_TRUE(result.reachable) << result.error.value_or("");
    EXPECT_EQ(server.methods(), std::vector<std::string>{"HEAD"});
  }
  {
    ScriptedServer server(Mode::DropHeadAnswerGet);
    auto result = probe_url_value(server.url(), std::chrono::milliseconds(2000));
    EXPECT_TRUE(result.reachable) << result.error.value_or("");
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"HEAD", "GET"}));
  }
  {
    ScriptedServer server(Mode::Silent);
    auto result = probe_url_value(server.url(), std::chrono::milliseconds(200));
    EXPECT_FALSE(result.reachable);
    EXPECT_EQ(server.methods(), std::vector<std::string>{"HEAD"});
  }
  {
    // Only the status counts: the probe takes a bounded part of an endless answer and calls the server reachable.
    ScriptedServer server(Mode::DropHeadEndlessGet);
    auto result = probe_url_value(server.url(), std::chrono::milliseconds(4000));
    EXPECT_TRUE(result.reachable) << result.error.value_or("");
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"HEAD", "GET"}));
    EXPECT_LT(server.endless_bytes_sent(2), std::size_t{8} << 20);
  }
  // A port nobody listens on: refused, and no second attempt.
  std::string refused_url;
  {
    ScriptedServer server(Mode::Status405);
    refused_url = server.url();
  }
  auto refused = probe_url_value(refused_url, std::chrono::milliseconds(2000));
  EXPECT_FALSE(refused.reachable);
  EXPECT_TRUE(refused.error && !refused.error->empty());
  EXPECT_EQ(probe_url_value("ftp://x/").error, "URL must use http or https");
  EXPECT_EQ(probe_url_value("nope").error, "Invalid URL: relative URL without a base");
}

// Without a loadable HTTP library every probe fails before the network, and says the client could not be built.
TEST(Probe, WithoutTheHttpLibrary) {
  test::expect_without_http_library(
      [] {
        const auto result = probe_url_value("http://127.0.0.1:9/", std::chrono::milliseconds(500));
        return result.reachable ? std::string("(reachable)") : result.error.value_or("(no error)");
      },
      "Failed to build HTTP client: Could not create an HTTP handle");
}

TEST(Reachability, EventOnTheFirstResultAndOnChangesOnly) {
  core::ConfigState state(false);
  std::vector<nlohmann::ordered_json> events;
  EmitFn emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    EXPECT_EQ(name, kConnectivityEvent);
    events.push_back(payload);
  };
  record_reachability(state, emit, true, std::nullopt);
  record_reachability(state, emit, true, std::nullopt);
  record_reachability(state, emit, false, "first reason");
  record_reachability(state, emit, false, "second reason");
  record_reachability(state, emit, true, std::nullopt);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["reachable"], true);
  EXPECT_TRUE(events[0]["error"].is_null());
  EXPECT_EQ(events[1]["error"], "first reason");
  EXPECT_EQ(events[1].begin().key(), "reachable");
  EXPECT_EQ(std::next(events[1].begin()).key(), "checked_at_ms");
  EXPECT_GT(events[1]["checked_at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(events[2]["reachable"], true);
}

}  // namespace
}  // namespace kova::shell
