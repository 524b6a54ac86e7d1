#pragma once
// The tray icon, through the status-notifier indicator library loaded at run time: the app runs without it.
#include "framework/host.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kova::framework {

class Tray {
 public:
  // The id menu events carry for the standard quit item.
  static constexpr const char* kQuitId = "__kova_quit";

  static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options,
                                                                  std::function<void(const std::string&)> on_menu);
  ~Tray();

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::framework
