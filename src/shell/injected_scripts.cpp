/*
 * Supplies the texts of the injected scripts, their guard names and the logo from resources built
 * into the program. The bundle must be registered before any lookup, so the entry points that read
 * it register it first, and a once flag makes repeated calls harmless. Script texts are loaded
 * together on first use and kept for the process; the overlay's gets a call appended that passes
 * the logo and the host name.
 */
#include "shell/injected_scripts.hpp"

#include "core/product.hpp"
#include "framework/gref.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

#include <gio/gio.h>

#include <array>
#include <mutex>

extern "C" void kova_pages_register_resource(void);

namespace kova::shell {

namespace {

// The files the built-in origin serves, and beside them what only the shell reads, which no page may load.
constexpr std::string_view kServedRoot = "/cloud/kova/desktop/pages/";
constexpr std::string_view kShellRoot = "/cloud/kova/desktop/shell/";

std::string resource_text(std::string_view root, std::string_view path) {
  const std::string name = std::string(root) + std::string(path);
  // The handle frees its reference on return, so the bytes are copied out. A missing resource
  // gives an empty string, not an error.
  framework::GBytesPtr bytes{g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

std::string_view script_file(InjectedScript script) {
  switch (script) {
    case InjectedScript::ChatLinkIntercept: return "scripts/chat-link-intercept.js";
    case InjectedScript::WaitingOnVerificationPatch: return "scripts/waiting-on-verification.js";
    case InjectedScript::ConnectivityOverlay: return "scripts/connectivity-overlay.js";
    case InjectedScript::ConsoleCapture: return "scripts/console-capture.js";
    case InjectedScript::MenuKeyHandler: return "scripts/menu-keys.js";
  }
  return {};
}

// The overlay's script is a function of the logo and the host its detail line names.
std::string build_overlay_source() {
  // The file must end in a function expression: a closing semicolon would stay and cut the
  // function off from the arguments appended here.
  std::string source = resource_text(kShellRoot, script_file(InjectedScript::ConnectivityOverlay));
  while (!source.empty() && (source.back() == '\n' || source.back() == ' ')) source.pop_back();
  source += "(";
  // A JSON string is a valid script literal, so quotes and backslashes in the value arrive
  // escaped. A missing logo is passed as "".
  source += support::dump_compact(nlohmann::json(logo_data_uri()));
  source += ", ";
  source += support::dump_compact(nlohmann::json(default_cloud_host()));
  source += ");\n";
  return source;
}

}  // namespace

std::string_view injected_script_guard(InjectedScript script) {
  switch (script) {
    case InjectedScript::ChatLinkIntercept:
      return "__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__";
    case InjectedScript::WaitingOnVerificationPatch:
      return "__KOVA_DESKTOP_WAITING_ON_VERIFICATION_PATCH__";
    case InjectedScript::ConnectivityOverlay:
      return "__KOVA_CONNECTIVITY_OVERLAY_INSTALLED__";
    case InjectedScript::ConsoleCapture:
      return "__KOVA_CONSOLE_CAPTURE__";
    case InjectedScript::MenuKeyHandler:
      return "__KOVA_MENU_KEY_HANDLER__";
  }
  return {};
}

const std::string& injected_script_source(InjectedScript script) {
  // Must come before the table below is filled: lookups that fail would leave empty texts cached
  // for good.
  register_builtin_pages();
  static const std::array<std::string, kInjectedScripts.size()> sources = [] {
    std::array<std::string, kInjectedScripts.size()> out;
    for (std::size_t i = 0; i < kInjectedScripts.size(); ++i) {
      out[i] = kInjectedScripts[i] == InjectedScript::ConnectivityOverlay
                   ? build_overlay_source()
                   : resource_text(kShellRoot, script_file(kInjectedScripts[i]));
    }
    return out;
  }();
  // Uses the enum value as index, so kInjectedScripts must list the scripts in enum order:
  // ConnectivityOverlay has value 2 and is the third entry.
  return sources[static_cast<std::size_t>(script)];
}

void register_builtin_pages() {
  static std::once_flag once;
  std::call_once(once, [] { kova_pages_register_resource(); });
}

std::string default_cloud_host() {
  auto url = support::Url::parse(core::kCloudUrl);
  // Falls back to the whole configured text, so the detail line still names something.
  if (!url || url->hostname().empty()) return std::string(core::kCloudUrl);
  return std::string(url->hostname());
}

std::string logo_data_uri() {
  register_builtin_pages();
  const std::string png = resource_text(kServedRoot, "logo.png");
  if (png.empty()) return {};
  return "data:image/png;base64," + support::base64_encode(png);
}

}  // namespace kova::shell
