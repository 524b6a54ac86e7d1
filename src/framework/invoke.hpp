#pragma once
// What the framework hands to the application's command handler for one page call, and the one-shot answer path.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kova::framework {

// Records keep their declared key order on the way to the page.
using Json = nlohmann::ordered_json;

// Identifies a webview for the lifetime of the process; labels can be reused, ids cannot.
struct WebviewRef {
  std::uint64_t id = 0;
  std::string label;         // the webview's own label
  std::string window_label;  // the label of the window that holds it
};

// A page-side channel the handler may send values to while it runs.
struct ChannelRef {
  WebviewRef webview;
  std::uint64_t id = 0;
  std::string document;  // the document that made it; values never reach a later one
};

// Sends exactly one answer back to the page; later answers are ignored. Safe to move to any thread.
class Responder {
 public:
  using Sink = std::function<void(int status, std::string body)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value);
  void reject(const std::string& text);
  // An answer with its own status; `body` is JSON text.
  void answer(int status, std::string body);
  bool answered() const { return answered_.load(); }

 private:
  bool claim() { return !answered_.exchange(true); }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  Json args;
  WebviewRef webview;
  std::shared_ptr<Responder> responder;
  std::string document;  // the calling document's name, a frame's when a frame called
};

// The application's command handler: returns false when it does not hold the name, so the framework answers with
// its own not-found text.
using CommandHandler = std::function<bool(Invocation&)>;

std::string command_not_found_text(const std::string& command);
std::string command_not_allowed_text(const std::string& command);

}  // namespace kova::framework
