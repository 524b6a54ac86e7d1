#pragma once
// The five scripts the page-load hook evaluates in the pages the webviews load, kept in the built-in bundle. Each is a
// fixed text that returns at once when its guard global is already set, so evaluating it twice in one document does
// nothing.
#include <array>
#include <string>
#include <string_view>

namespace kova::shell {

enum class InjectedScript {
  ChatLinkIntercept,
  WaitingOnVerificationPatch,
  ConnectivityOverlay,
  ConsoleCapture,
  MenuKeyHandler,
};

inline constexpr std::array<InjectedScript, 5> kInjectedScripts{
    InjectedScript::ChatLinkIntercept, InjectedScript::WaitingOnVerificationPatch, InjectedScript::ConnectivityOverlay,
    InjectedScript::ConsoleCapture, InjectedScript::MenuKeyHandler};

// The window global that marks the script as installed in a document.
std::string_view injected_script_guard(InjectedScript script);

// The text to evaluate. The overlay's is completed on first use with the logo and the default cloud server's host.
const std::string& injected_script_source(InjectedScript script);

// The host named by the overlay's detail line.
std::string default_cloud_host();

// The built-in logo as a PNG data URI; empty when the page bundle holds no logo.
std::string logo_data_uri();

// Makes the built-in bundle (pages, logo, tray icon, scripts) known to the resource lookups; once per process.
void register_builtin_pages();

}  // namespace kova::shell
