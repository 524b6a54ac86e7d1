/*
 * Loads the two bridge scripts from the program's compiled-in resources on first request and keeps
 * each for the rest of the process, while the frame guard and the delivery body are literals that
 * need no lookup.
 */
#include "framework/bridge_script.hpp"

#include "framework/gref.hpp"

#include <gio/gio.h>

#include <mutex>

extern "C" void kova_framework_scripts_register_resource(void);

namespace kova::framework {

namespace {

std::string script_text(const char* name) {
  static std::once_flag registered;
  std::call_once(registered, [] { kova_framework_scripts_register_resource(); });
  const std::string path = std::string("/cloud/kova/desktop/framework/") + name;
  GBytesPtr bytes{g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  // A failed lookup gives an empty text, and the accessor that asked keeps it in its static, so it
  // is not tried again.
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

}  // namespace

const std::string& bridge_script() {
  static const std::string text = script_text("bridge.js");
  return text;
}

const std::string& bridge_shim_script() {
  static const std::string text = script_text("bridge-shim.js");
  return text;
}

std::string_view frame_guard_script() {
  return "if (location.protocol === 'kova:' && window.top !== window) window.stop();";
}

std::string_view delivery_function_body() {
  return "if (window.__KOVA_SHIM__) window.__KOVA_SHIM__.deliver(b, d);";
}

}  // namespace kova::framework
