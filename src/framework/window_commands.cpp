// The window, webview and window-state sets of the framework's own page commands: queries of the windows and
// webviews by label (sizes and positions in the screen's logical pixels), the maximise toggle, the developer tools,
// and the window-state file.
#include "framework/application_impl.hpp"

#include <filesystem>

namespace kova::framework {

namespace {

constexpr auto AppPages = FrameworkHolders::AppPages;
constexpr auto BuiltInPages = FrameworkHolders::BuiltInPages;
using K = ArgKind;


Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json extent(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// The window a query names by its optional "label", or the calling window.
std::expected<Application::Impl::Webview*, std::string> target_window(FrameworkCall& c) {
  // Without a label the query is about the window that holds the calling webview, so a docked
  // webview asks about its surrounding window and not about itself.
  const std::string label = c.args.optional_text("label").value_or(c.caller.ref.window_label);
  auto entry = c.impl.window(label);
  if (!entry || !(*entry)->window) return std::unexpected("Window not found: " + label);
  return entry;
}

// A query of the window's native state; a window not shown yet has none.
template <typename F>
FrameworkOutcome window_query(FrameworkCall& c, F query) {
  // The query runs only once a window is known to exist, so the lambdas passed in use their
  // GtkWindow without a check of their own.
  auto entry = target_window(c);
  if (!entry) return std::unexpected(entry.error());
  return answer_value(query(GTK_WINDOW((*entry)->window)));
}

// A window that is not realized has no GdkWindow and therefore no state flags, so the fullscreen
// and minimised queries answer false for it and not an error.
GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// The frame extents count the window manager's title bar and borders. Before the window is
// realized there is no frame to measure, so GTK's own position and size stand in, and that size
// leaves the decorations out.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

Json monitor_json(GdkMonitor* monitor) {
  // A null monitor becomes a JSON null, so callers can pass GDK's answer straight in, as when the
  // display names no primary monitor.
  if (!monitor) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", point(geometry.x, geometry.y)},
              {"size", extent(geometry.width, geometry.height)},
              {"workArea", Json{{"position", point(work.x, work.y)}, {"size", extent(work.width, work.height)}}},
              {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// The calling webview's window decides the display; the default display is used when the webview
// has no window.
GdkDisplay* display_of(FrameworkCall& c) {
  GdkDisplay* display = c.caller.window ? gtk_widget_get_display(c.caller.window) : nullptr;
  return display ? display : gdk_display_get_default();
}

// Either sign is enough for dark: the application's dark preference, or a theme name with a dark
// ending. With the preference off, "Adwaita-dark" is dark and "Adwaita" is light. Settings that
// cannot be had count as light.
bool prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = widget ? gtk_widget_get_settings(widget) : gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  // g_object_get hands out a copy of the string, which this owner frees. The view below points
  // into it and must not outlive it.
  GCharPtr name{theme};
  const std::string_view text = name ? name.get() : "";
  return dark || text.ends_with("-dark") || text.ends_with(":dark") || text.ends_with("-Dark");
}

std::expected<Application::Impl::Webview*, std::string> target_webview(FrameworkCall& c) {
  const auto label = c.args.optional_text("label");
  // The caller stands for itself when no label is given; unlike target_window, this yields the
  // calling webview even when it is docked in a window.
  if (!label) return &c.caller;
  auto entry = c.impl.webview(*label);
  if (!entry || !(*entry)->view) return std::unexpected("Webview not found: " + *label);
  return entry;
}

std::expected<std::filesystem::path, std::string> window_state_file(const Application::Impl& impl) {
  // The path comes from a callback that may be unset or may answer nothing, and both cases end in
  // the same error.
  auto path = impl.window_state_path ? impl.window_state_path() : std::nullopt;
  if (!path) return std::unexpected(std::string("The window-state file is not known"));
  return std::filesystem::path(*path);
}

}  // namespace

std::vector<FrameworkCommand> window_commands() {
  // One rule list shared by the queries that take an optional label; the commands without a target
  // pass an empty list instead.
  const std::vector<ArgRule> label{{"label", K::OptionalText}};
  return {
      {"kova:window|get_all", AppPages, {},
       [](FrameworkCall& c) { return answer_value(c.impl.owner->window_labels()); }},
      {"kova:window|title", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           const char* title = gtk_window_get_title(w);
           // GTK answers null for a window without a title, which the page sees as an empty
           // string.
           return Json(title ? title : "");
         });
       }},
      {"kova:window|inner_size", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           int width = 0, height = 0;
           // This size leaves out the window manager's decorations, which is what sets it apart
           // from outer_size.
           gtk_window_get_size(w, &width, &height);
           return extent(width, height);
         });
       }},
      {"kova:window|outer_size", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           const GdkRectangle frame = frame_of(w);
           return extent(frame.width, frame.height);
         });
       }},
      {"kova:window|inner_position", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           int x = 0, y = 0;
           // The origin of the GdkWindow is where the content begins on the screen, past a title
           // bar drawn by the window manager. It exists only once the window is realized, hence
           // the fallback to GTK's position.
           if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
             gdk_window_get_origin(gdk, &x, &y);
           } else {
             gtk_window_get_position(w, &x, &y);
           }
           return point(x, y);
         });
       }},
      {"kova:window|outer_position", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           const GdkRectangle frame = frame_of(w);
           return point(frame.x, frame.y);
         });
       }},
      {"kova:window|scale_factor", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
       }},
      {"kova:window|is_fullscreen", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) { return Json((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
       }},
      {"kova:window|is_minimized", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) { return Json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
       }},
      {"kova:window|is_maximized", AppPages, label,
       [](FrameworkCall& c) { return window_query(c, [](GtkWindow* w) { return Json(gtk_window_is_maximized(w) != 0); }); }},
      {"kova:window|is_focused", AppPages, label,
       [](FrameworkCall& c) { return window_query(c, [](GtkWindow* w) { return Json(gtk_window_is_active(w) != 0); }); }},
      {"kova:window|is_decorated", AppPages, label,
       [](FrameworkCall& c) { return window_query(c, [](GtkWindow* w) { return Json(gtk_window_get_decorated(w) != 0); }); }},
      {"kova:window|is_resizable", AppPages, label,
       [](FrameworkCall& c) { return window_query(c, [](GtkWindow* w) { return Json(gtk_window_get_resizable(w) != 0); }); }},
      {"kova:window|is_visible", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           // GTK still calls a minimised window visible, so the iconified flag is tested as well
           // and such a window answers false.
           return Json(gtk_widget_is_visible(GTK_WIDGET(w)) && !(state_of(w) & GDK_WINDOW_STATE_ICONIFIED));
         });
       }},
      {"kova:window|theme", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) { return Json(prefers_dark(GTK_WIDGET(w)) ? "dark" : "light"); });
       }},
      {"kova:window|toggle_maximize", AppPages, label,
       [](FrameworkCall& c) {
         return window_query(c, [](GtkWindow* w) {
           // Both calls are requests to the window manager, which may carry them out later. The
           // answer is null and not the new state; a page that needs it asks is_maximized
           // afterwards.
           if (gtk_window_is_maximized(w)) {
             gtk_window_unmaximize(w);
           } else {
             gtk_window_maximize(w);
           }
           return Json(nullptr);
         });
       }},
      {"kova:window|cursor_position", AppPages, {},
       [](FrameworkCall& c) -> FrameworkOutcome {
         GdkSeat* seat = gdk_display_get_default_seat(display_of(c));
         // Either step can come up empty, a display without a seat or a seat without a pointer,
         // and both lead to the error below.
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer) return std::unexpected(std::string("The display has no pointer"));
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return answer_value(point(x, y));
       }},
      {"kova:window|current_monitor", AppPages, label,
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto entry = target_window(c);
         if (!entry) return std::unexpected(entry.error());
         // A window that is not realized lies on no monitor yet, so the answer is null and not an
         // error.
         GdkWindow* gdk = gtk_widget_get_window((*entry)->window);
         return answer_value(gdk ? monitor_json(gdk_display_get_monitor_at_window(display_of(c), gdk)) : Json(nullptr));
       }},
      {"kova:window|primary_monitor", AppPages, {},
       [](FrameworkCall& c) { return answer_value(monitor_json(gdk_display_get_primary_monitor(display_of(c)))); }},
      {"kova:window|available_monitors", AppPages, {},
       [](FrameworkCall& c) {
         GdkDisplay* display = display_of(c);
         // Starting from an explicit array makes a display without monitors answer an empty list
         // and not null.
         Json monitors = Json::array();
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
           monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return answer_value(std::move(monitors));
       }},
      {"kova:window|monitor_from_point", AppPages, {{"x", K::Integer}, {"y", K::Integer}},
       [](FrameworkCall& c) {
         const int x = static_cast<int>(c.args.integer("x"));
         const int y = static_cast<int>(c.args.integer("y"));
         GdkDisplay* display = display_of(c);
         // The display answers the nearest monitor for any point; a point on none of them has none.
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           GdkMonitor* monitor = gdk_display_get_monitor(display, i);
           GdkRectangle geometry;
           gdk_monitor_get_geometry(monitor, &geometry);
           // The right and bottom edges are exclusive, so a point between two neighbours belongs
           // to one of them: with a monitor at x 0 that is 1920 wide, x = 1919 lies on it and x =
           // 1920 on the one beside it.
           if (x >= geometry.x && y >= geometry.y && x < geometry.x + geometry.width && y < geometry.y + geometry.height)
             return answer_value(monitor_json(monitor));
         }
         return answer_value(nullptr);
       }},

      {"kova:webview|get_all", AppPages, {},
       [](FrameworkCall& c) {
         Json all = Json::array();
         // Windows' own webviews and docked ones are both listed. For a window's own webview the
         // two labels are equal, which is how a page can tell them apart.
         for (const auto& [id, entry] : c.impl.webviews)
           all.push_back(Json{{"label", entry.ref.label}, {"window", entry.ref.window_label}});
         return answer_value(std::move(all));
       }},
      {"kova:webview|position", AppPages, label,
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto entry = target_webview(c);
         if (!entry) return std::unexpected(entry.error());
         int x = 0, y = 0;
         GtkWidget* view = GTK_WIDGET((*entry)->view);
         // A widget without a parent is its own toplevel; the position then stays 0, 0. Otherwise
         // the view's top left corner is translated into the window's coordinates, so this is a
         // position within the window and not on the screen.
         if (GtkWidget* top = gtk_widget_get_toplevel(view); top && top != view)
           gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y);
         return answer_value(point(x, y));
       }},
      {"kova:webview|size", AppPages, label,
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto entry = target_webview(c);
         if (!entry) return std::unexpected(entry.error());
         GtkWidget* view = GTK_WIDGET((*entry)->view);
         // The allocation is what the last layout gave the view, so a size set through
         // set_child_bounds shows here only after the next layout.
         return answer_value(extent(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)));
       }},
      {"kova:webview|toggle_devtools", AppPages, {},
       [](FrameworkCall& c) -> FrameworkOutcome {
         WebKitSettings* settings = webkit_web_view_get_settings(c.caller.view);
         // apply_webview_settings switches the developer extras off for a new webview, so this
         // command answers an error until something switches them on for that view.
         if (!settings || !webkit_settings_get_enable_developer_extras(settings))
           return std::unexpected(std::string("The developer tools are not enabled for this webview"));
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.caller.view);
         // The inspector can be open in two ways: attached to the window, or in a window of its
         // own, where is_attached is false but it still has a web view. Testing both lets the
         // toggle close it either way.
         if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
           webkit_web_inspector_close(inspector);
         } else {
           webkit_web_inspector_show(inspector);
         }
         return answer_value(nullptr);
       }},

      {"kova:window_state|filename", BuiltInPages, {},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto file = window_state_file(c.impl);
         if (!file) return std::unexpected(file.error());
         // The page learns the file's name alone, not the folder it lies in.
         return answer_value(file->filename().string());
       }},
      {"kova:window_state|restore", BuiltInPages, {{"label", K::Text}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         const std::string label = c.args.text("label");
         auto found = c.impl.window(label);
         if (!found || !(*found)->window) return std::unexpected("Window not found: " + label);
         Application::Impl::Webview* entry = *found;
         auto file = window_state_file(c.impl);
         if (!file) return std::unexpected(file.error());
         // The file is read anew at each call, so what is restored is the last saved state, not
         // what window_states has gathered in memory since.
         const WindowStates saved = load_window_states(*file);
         auto it = saved.find(label);
         if (it == saved.end()) return std::unexpected("No saved state for window " + label);
         GtkWindow* window = GTK_WINDOW(entry->window);
         // A maximised window gets no size or position here. The saved ones still reach
         // window_states below, where remember_geometry looks for them.
         if (it->second.maximized) {
           gtk_window_maximize(window);
         } else {
           // Leaving the maximised state comes first, because the size of a maximised window is
           // the window manager's to decide and a resize would not take hold.
           gtk_window_unmaximize(window);
           gtk_window_resize(window, it->second.width, it->second.height);
           // The position is optional in the file and is used only when both halves are there;
           // otherwise the window stays where it is.
           if (it->second.x && it->second.y) gtk_window_move(window, *it->second.x, *it->second.y);
         }
         // The copy in memory must follow, since remember_geometry takes the size from before
         // maximising from it; a stale one would be written out at the next save.
         c.impl.window_states[label] = it->second;
         return answer_value(nullptr);
       }},
      {"kova:window_state|save", BuiltInPages, {},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto file = window_state_file(c.impl);
         if (!file) return std::unexpected(file.error());
         // Geometry is read from the live windows just before writing; docked webviews are passed
         // too, but remember_geometry skips them. States of windows that are not open stay in the
         // map and are written along with the rest.
         for (const auto& [id, entry] : c.impl.webviews) c.impl.remember_geometry(entry);
         if (auto saved = save_window_states(*file, c.impl.window_states); !saved)
           return std::unexpected("Failed to save window state: " + saved.error());
         return answer_value(nullptr);
       }},
  };
}

}  // namespace kova::framework
