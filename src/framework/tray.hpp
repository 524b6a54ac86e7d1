#pragma once
// A tray icon: our own status-notifier item on the session bus, its menu exported through libdbusmenu, which is
// loaded at run time so the app runs without it (the icon then has no menu). Main thread only.
#include "framework/images.hpp"
#include "framework/menu.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::framework {

// Tightly packed 8-bit RGBA, `width * height * 4` bytes; pixels of any other length show as no icon.
using TrayIcon = DecodedImage;

class Tray {
 public:
  // The id menu events carry for the standard quit item.
  static constexpr const char* kQuitId = "__kova_quit";

  struct Options {
    std::string id;       // the item's Id
    std::string tooltip;  // the ToolTip's title text
    std::string title;    // the item's Title
    std::optional<TrayIcon> icon;
    GtkWidget* menu = nullptr;       // a GtkMenu, or none; the tray keeps its own reference
    std::function<void()> on_click;  // a click on the icon (Activate or SecondaryActivate), on the main thread
  };

  static std::expected<std::unique_ptr<Tray>, std::string> create(Options options);
  // Takes the icon off the desktop: its objects leave the bus, and so does its bus name.
  ~Tray();

  void set_tooltip(std::string text);
  void set_title(std::string text);
  void set_icon(std::optional<TrayIcon> icon);
  void set_menu(GtkWidget* menu);  // none removes the menu
  void set_visible(bool visible);  // the item's Status: "Active" or "Passive"

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The GtkMenu of the app's own tray from menu data (normal, check, separator and the standard quit item); activating
// an item calls `on_menu` with its id, the quit item's being Tray::kQuitId. Like any GtkMenu it belongs to its popup
// toplevel, which keeps it until it is destroyed.
GtkWidget* build_tray_menu(const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_menu);

}  // namespace kova::framework
