#pragma once
// The scripts the framework injects into pages, and the names the bridge's two halves share.
#include <string>
#include <string_view>

namespace kova::framework {

// The page bridge in the page's own world: window.__KOVA__ and window.__KOVA_INTERNALS__.
const std::string& bridge_script();
// Its other half, in the bridge's private world, where the message handler lives.
const std::string& bridge_shim_script();
inline constexpr const char* kBridgeWorld = "kova-bridge";
inline constexpr const char* kBridgeHandler = "kovaInvoke";

// Injected at document start into every frame of every webview: a built-in page inside a frame stops loading at
// once. The engine honours frame-ancestors only for pages it loads over the network, never for our own scheme.
std::string_view frame_guard_script();

// The body of the function, run in the bridge's private world of the top frame, that hands a batch of events and
// channel values to a document of the page; the batch arrives as its argument `b`, a JSON array in text form, and
// `d` names the document it was queued for, the top one or a frame's.
std::string_view delivery_function_body();

// Framework commands the page bridge itself calls.
inline constexpr std::string_view kListenCommand = "kova:event|listen";
inline constexpr std::string_view kUnlistenCommand = "kova:event|unlisten";
inline constexpr std::string_view kEmitCommand = "kova:event|emit";
inline constexpr std::string_view kEmitToCommand = "kova:event|emit_to";
// Starts a pointer-driven move of the calling window.
inline constexpr std::string_view kStartDraggingCommand = "kova:window|start_dragging";
// Opens a URL with the desktop's default handler.
inline constexpr std::string_view kOpenUrlCommand = "kova:opener|open_url";

}  // namespace kova::framework
