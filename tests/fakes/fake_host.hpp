/*
 * Keeps windows and child webviews together in one map keyed by label, and answers the Host
 * queries from that map. Operations look the label up first or check that it is free, then update
 * the record or append to a public list that a test can inspect. Answers that would come from the
 * user or the system are supplied through settable fields: fail_with, folder_answer,
 * clipboard_answer, scale and size. The mutex covers the emitted list alone, so the other records
 * need calls from one thread at a time.
 */
#pragma once
// A stand-in for the application in unit tests: windows and webviews are records, events and evaluations are
// recorded, and the main thread is whichever thread calls (posted work runs at once).
#include "framework/host.hpp"

#include <map>
#include <mutex>
#include <set>

namespace kova::test {

class FakeHost : public framework::Host {
 public:
  struct Emitted {
    std::string target;  // empty: every listening webview
    std::string event;
    framework::Json payload;
  };
  // Filled by position in the constructor and the create methods, so the order of the fields
  // matters.
  struct Webview {
    std::string window;
    std::string url;
    // True for an entry that is a window itself, false for a child webview placed inside one.
    // has_window and window_labels depend on it.
    bool own = true;
    bool visible = true;
    framework::Rect bounds;
  };

  // A main window exists from the start, so creating another webview labelled "main" fails as a
  // duplicate.
  FakeHost() { webviews_["main"] = Webview{"main", "kova://localhost/index.html", true, true, {}}; }

  // --- what happened ---
  std::vector<Emitted> emitted() const {
    // Returns a copy taken under the lock, so a test can walk through it while another thread
    // emits.
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::pair<std::string, std::string>> evals;        // (label, script)
  std::vector<std::pair<std::string, std::string>> navigations;  // (label, url)
  std::map<std::string, bool> menu_bar_visible;
  std::map<std::string, bool> decorated;
  std::map<std::string, bool> fullscreen;
  std::vector<std::string> focused;
  std::vector<std::string> drags;
  std::optional<framework::Menu> current_menu;
  std::optional<framework::TrayOptions> tray;
  std::vector<std::string> folder_dialogs;  // titles
  // Stays -1 until exit is called, which records the status and lets the process go on.
  int exit_status = -1;
  std::map<std::string, Webview> webviews_;

  // --- what it answers ---
  std::function<void(const std::string&, std::function<void(framework::FolderDialogAnswer)>)> folder_answer;
  std::function<void(std::function<void(framework::ClipboardAnswer)>)> clipboard_answer;
  // Checked by the two create methods, set_webview_visible and everything that goes through
  // window_op. Navigation, evaluation, child bounds and the size queries ignore it.
  std::optional<std::string> fail_with;  // window operations fail with this text when set

  // --- Host ---
  void emit(std::string_view event, const framework::Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({{}, std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const framework::Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload});
  }
  void send_channel(const framework::ChannelRef& channel, const framework::Json& value) override {
    std::lock_guard lock(mutex_);
    // Channel values share the list with events: a value for channel 7 has the target "channel:7"
    // and an empty event name.
    emitted_.push_back({"channel:" + std::to_string(channel.id), {}, value});
  }
  using framework::Host::wait_for_delivery_room;
  // Returns at once, as emitted events go into a list with no limit. The using declaration above
  // keeps the base class overloads visible, which this override would otherwise hide.
  void wait_for_delivery_room(std::chrono::steady_clock::time_point) override {}
  // The function has finished before this returns, on the caller's own thread. A caller holding a
  // non-recursive lock that the function also takes would deadlock. The answer of is_main_thread
  // does not change meanwhile.
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool is_main_thread() const override { return main_thread_; }
  void exit(int status) override { exit_status = status; }
  framework::ManagedState& managed_state() override { return managed_; }
  // Whether calls count as made on the main thread (posted work always runs at once).
  void set_main_thread(bool on) { main_thread_ = on; }

  std::expected<framework::WebviewRef, std::string> create_window(const framework::WindowOptions& options) override {
    if (fail_with) return std::unexpected(*fail_with);
    // Windows and child webviews share one set of labels, so a child's label blocks a window too.
    if (webviews_.contains(options.label)) return std::unexpected("A webview with label " + options.label + " already exists");
    webviews_[options.label] = Webview{options.label, options.url, true, true, {}};
    // Ids count up from 100 across windows and children; a refused creation uses none.
    return framework::WebviewRef{next_id_++, options.label, options.label};
  }
  bool has_window(std::string_view label) const override {
    auto it = webviews_.find(std::string(label));
    return it != webviews_.end() && it->second.own;
  }
  bool has_webview(std::string_view label) const override { return webviews_.contains(std::string(label)); }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    // Labels come out sorted, since the map is ordered by label, not by creation.
    for (const auto& [label, view] : webviews_)
      if (view.own) labels.push_back(label);
    return labels;
  }
  std::optional<std::string> webview_url(std::string_view label) const override {
    auto it = webviews_.find(std::string(label));
    if (it == webviews_.end()) return std::nullopt;
    return it->second.url;
  }
  framework::Result navigate(std::string_view label, std::string_view url) override {
    auto found = webview(label);
    if (!found) return std::unexpected(found.error());
    (*found)->url = std::string(url);
    // Recorded after the lookup, so a navigation to an unknown label leaves no trace.
    navigations.emplace_back(label, url);
    return {};
  }
  framework::Result eval(std::string_view label, std::string_view script) override {
    auto found = webview(label);
    if (!found) return std::unexpected(found.error());
    evals.emplace_back(label, script);
    return {};
  }
  void evaluate(std::string_view label, std::string_view script,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    // The script goes through eval and so lands in evals, but nothing runs it. The callback is
    // called before this returns, with the JSON text null on success or the lookup error.
    if (auto evaluated = eval(label, script); !evaluated) return done(std::unexpected(evaluated.error()));
    done(std::string("null"));
  }
  framework::Result focus_window(std::string_view label) override { return window_op(label, [&] { focused.emplace_back(label); }); }
  framework::Result set_menu_bar_visible(std::string_view label, bool visible) override {
    return window_op(label, [&] { menu_bar_visible[std::string(label)] = visible; });
  }
  framework::Result set_decorations(std::string_view label, bool on) override {
    return window_op(label, [&] { decorated[std::string(label)] = on; });
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    // Uses find because the method is const; a window that was never switched counts as not
    // fullscreen.
    auto it = fullscreen.find(std::string(label));
    return it != fullscreen.end() && it->second;
  }
  framework::Result set_fullscreen(std::string_view label, bool on) override {
    return window_op(label, [&] { fullscreen[std::string(label)] = on; });
  }
  bool is_focused(std::string_view label) const override {
    // The last window focused through focus_window has the focus. At the start none has, not even
    // main, and focus_webview does not change this.
    return !focused.empty() && focused.back() == std::string(label);
  }
  framework::Result start_drag(std::string_view label) override { return window_op(label, [&] { drags.emplace_back(label); }); }

  std::expected<framework::WebviewRef, std::string> create_child_webview(std::string_view window_label, std::string label,
                                                                         std::string url, framework::Rect bounds) override {
    if (fail_with) return std::unexpected(*fail_with);
    // The parent must be a window, so a child cannot be placed inside another child.
    if (!has_window(window_label)) return std::unexpected("Window " + std::string(window_label) + " not found");
    if (webviews_.contains(label)) return std::unexpected("A webview with label " + label + " already exists");
    webviews_[label] = Webview{std::string(window_label), url, false, true, bounds};
    return framework::WebviewRef{next_id_++, label, std::string(window_label)};
  }
  framework::Result set_child_bounds(std::string_view label, framework::Rect bounds) override {
    auto found = webview(label);
    if (!found) return std::unexpected(found.error());
    (*found)->bounds = bounds;
    return {};
  }
  framework::Result set_webview_visible(std::string_view label, bool visible) override {
    auto found = webview(label);
    if (!found) return std::unexpected(found.error());
    // An unknown label is reported before the configured failure, as in window_op; the create
    // methods check in the opposite order.
    if (fail_with) return std::unexpected(*fail_with);
    (*found)->visible = visible;
    return {};
  }
  framework::Result focus_webview(std::string_view label) override {
    auto found = webview(label);
    if (!found) return std::unexpected(found.error());
    return {};
  }
  std::expected<double, std::string> scale_factor(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    // The same scale, like the size below, applies to every window.
    return scale;
  }
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    return size;
  }
  double scale = 1.0;
  std::pair<std::uint32_t, std::uint32_t> size{1200, 800};

  void set_menu(framework::Menu menu) override { current_menu = std::move(menu); }
  std::optional<framework::Menu> menu() const override { return current_menu; }
  bool set_menu_item_checked(std::string_view id, bool checked) override {
    if (!current_menu) return false;
    // Searches just the direct children of the top-level entries. A check item at the top level or
    // in a deeper submenu is not found and gives false.
    for (auto& top : current_menu->items)
      for (auto& child : top.children)
        if (child.kind == framework::MenuItemKind::Check && child.id == id) {
          child.checked = checked;
          return true;
        }
    return false;
  }
  // Handlers add up, and replacing the menu with set_menu keeps them.
  void on_menu_event(std::function<void(Host&, const std::string&)> fn) override { menu_hooks.push_back(std::move(fn)); }
  framework::Result set_tray(framework::TrayOptions options) override {
    tray = std::move(options);
    return {};
  }
  void on_tray_menu_event(std::function<void(Host&, const std::string&)> fn) override {
    tray_hooks.push_back(std::move(fn));
  }
  // The handler is dropped, so tray clicks cannot be replayed from here.
  void on_tray_click(std::function<void(Host&)>) override {}
  void show_folder_dialog(const std::string& title, std::function<void(framework::FolderDialogAnswer)> on_answer) override {
    folder_dialogs.push_back(title);
    // Without folder_answer the title is still recorded, but on_answer is not called, as if the
    // dialog stayed open. The clipboard request below likewise goes unanswered.
    if (folder_answer) folder_answer(title, std::move(on_answer));
  }
  void request_clipboard_image(std::function<void(framework::ClipboardAnswer)> done) override {
    if (clipboard_answer) clipboard_answer(std::move(done));
  }

  // Runs the menu items' handlers as a click would.
  void click_menu(const std::string& id) {
    // Calls the hooks in the order they were added, without checking that the id is in the menu. A
    // hook must not register another one while this loop runs, since growing the vector would
    // invalidate it. Tray hooks are kept apart and have to be called directly.
    for (auto& hook : menu_hooks) hook(*this, id);
  }
  std::vector<std::function<void(Host&, const std::string&)>> menu_hooks;
  std::vector<std::function<void(Host&, const std::string&)>> tray_hooks;

 private:
  std::expected<Webview*, std::string> webview(std::string_view label) {
    auto it = webviews_.find(std::string(label));
    if (it == webviews_.end()) return std::unexpected("Webview " + std::string(label) + " not found");
    // The pointer stays valid when more webviews are added, because a std::map does not move its
    // entries.
    return &it->second;
  }
  template <typename F>
  framework::Result window_op(std::string_view label, F&& fn) {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    if (fail_with) return std::unexpected(*fail_with);
    // Reached only when the window exists and no failure is set, so the lists and maps filled this
    // way hold successful operations alone.
    fn();
    return {};
  }

  // Mutable so that the const method emitted() can lock it.
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::uint64_t next_id_ = 100;
  bool main_thread_ = false;
  framework::ManagedState managed_;
};

}  // namespace kova::test
