#include "framework/invoke.hpp"

namespace kova::framework {

namespace {
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

Responder::~Responder() {
  // A handler that drops its call without answering must not leave the page's promise pending for ever.
  if (claim()) sink_(500, json_text("The command ended without an answer."));
}

void Responder::resolve(const Json& value) {
  if (claim()) sink_(200, json_text(value));
}

void Responder::reject(const std::string& text) {
  if (claim()) sink_(400, json_text(text));
}

void Responder::answer(int status, std::string body) {
  if (claim()) sink_(status, std::move(body));
}

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

std::string command_not_allowed_text(const std::string& command) {
  return "Command " + command + " is not allowed for this page";
}

}  // namespace kova::framework
