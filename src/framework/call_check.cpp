/*
 * Takes a posted page message from raw text to a command that may run, returning a refusal with an
 * HTTP-style status at the first check that fails. `read_call_message` splits off the envelope,
 * `CallRules::check` decides on the caller and command, and `parse_call_body` reads the arguments
 * last, so a refused call never has them parsed. The remaining functions word the errors and test
 * integers for argument checks.
 */
#include "framework/call_check.hpp"

#include "support/json.hpp"

namespace kova::framework {

namespace {

constexpr std::string_view kFrameworkPrefix = "kova:";

CallRefusal refusal(int status, std::string text) { return CallRefusal{status, std::move(text)}; }

}  // namespace

std::string json_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const Json& value) {
  // Numbers are handled first because `type_name` says just "number" for both kinds.
  if (value.is_number_float()) return "floating-point number " + value.dump();
  if (value.is_number_integer()) return "integer " + value.dump();
  if (value.is_string()) return "string";
  return value.type_name();
}

bool integer_within(const Json& value, IntegerRange range) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // A bound of zero or less holds for every unsigned value and must not be cast: with -5 to 10,
    // the cast would turn -5 into a huge number and refuse 7.
    return v <= range.max && (range.min <= 0 || v >= static_cast<std::uint64_t>(range.min));
  }
  if (!value.is_number_integer()) return false;
  const auto v = value.get<std::int64_t>();
  // Negative values skip the upper bound, since -3 cast to unsigned would exceed any ordinary
  // maximum.
  return v >= range.min && (v < 0 || static_cast<std::uint64_t>(v) <= range.max);
}

std::string integer_range_text(std::string_view what, IntegerRange range, const Json& value) {
  std::string out = "expected ";
  out.append(what).append(" from ").append(std::to_string(range.min)).append(" to ").append(std::to_string(range.max));
  // An integer shows its bare value, as in "expected count from 1 to 10, got 12"; a string there
  // gives "got string".
  return out.append(", got ").append(value.is_number_integer() ? value.dump() : json_type_name(value));
}

std::string invalid_arguments_text(std::string_view command, std::string_view cause) {
  std::string out = "Invalid arguments for command ";
  out.append(command).append(": ").append(cause);
  return out;
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view cause) {
  std::string detail = "key \"";
  detail.append(key).append("\": ").append(cause);
  return invalid_arguments_text(command, detail);
}

std::expected<CheckedCall, CallRefusal> CallRules::check(const CallRequest& request) const {
  const std::string command(request.command);
  // One status and text serve all these refusals, so the page cannot tell which check failed.
  auto not_allowed = [&] { return std::unexpected(refusal(403, command_not_allowed_text(command))); };
  if (!request.site || !request.site->bridge) return not_allowed();
  auto origin = caller_origin_of_header(request.origin);
  if (!origin) return not_allowed();
  // Framework names skip the lookup in `known_`; one that is granted but does not exist gets its
  // "not found" from `run_framework_command`.
  const bool framework = request.command.starts_with(kFrameworkPrefix);
  if (!framework && !known_.contains(request.command))
    return std::unexpected(refusal(404, command_not_found_text(command)));
  // A frame of one origin inside a top page of another holds nothing: otherwise any site could frame a granted
  // page and click through it.
  if (request.site->top_origin != origin || request.embedded) return not_allowed();
  if (!permissions_.allows(request.command, request.site->place, *origin)) return not_allowed();
  // The command is copied because the request only views it, and a checked call may wait in a
  // queue after the message is gone.
  return CheckedCall{command, std::move(*origin), framework};
}

std::expected<CallMessage, CallRefusal> read_call_message(std::string_view text) {
  const auto newline = text.find('\n');
  // Without a readable envelope there is no command to name in the refusal.
  auto malformed = [] { return std::unexpected(refusal(400, command_not_allowed_text(""))); };
  // The envelope may take up to 65536 bytes, measured before it is parsed.
  if (newline == std::string_view::npos || newline > 64u << 10) return malformed();
  auto envelope = support::parse_json_strict(text.substr(0, newline), 2);
  if (!envelope || !envelope->is_object()) return malformed();
  auto command = support::text_of(*envelope, "c");
  auto origin = support::text_of(*envelope, "o");
  auto notice = support::text_of(*envelope, "n");
  // Exactly one of "c" and "n" must be present, so past the notice branch `command` is known to
  // hold a value.
  if (!origin || command.has_value() == notice.has_value()) return malformed();
  auto document = support::text_of(*envelope, "d").value_or("");
  // Whether the frame sits below a frame of another origin decides what it holds, so only a boolean says it.
  auto below = envelope->find("e");
  if (below != envelope->end() && !below->is_boolean()) return malformed();
  const bool embedded = below != envelope->end() && below->get<bool>();
  if (notice) {
    auto frame = envelope->find("f");
    const bool from_frame = frame != envelope->end() && frame->is_boolean() && frame->get<bool>();
    // A notice carries no arguments, so the newline must be the last byte: at index 40, the text
    // is 41 bytes long.
    if (document.empty() || newline + 1 != text.size()) return malformed();
    if (*notice == "start")
      return CallMessage{{}, std::move(*origin), std::move(document),
                         from_frame ? DocumentNotice::FrameStarted : DocumentNotice::TopStarted, {}, embedded};
    // The top document's end is the next one's commit, which the host sees itself.
    if (*notice == "end" && from_frame)
      return CallMessage{{}, std::move(*origin), std::move(document), DocumentNotice::FrameEnded, {}, embedded};
    return malformed();
  }
  // Checked after the envelope so that the refusal can name the command; the limit covers envelope
  // and arguments together.
  if (text.size() > kMaxCallMessage) return std::unexpected(body_too_large(*command));
  // `arguments` still points into `text`, so the caller must keep those bytes alive until the body
  // is parsed.
  return CallMessage{std::move(*command), std::move(*origin), std::move(document), std::nullopt,
                     text.substr(newline + 1), embedded};
}

CallRefusal body_too_large(std::string_view command) {
  return refusal(413, invalid_arguments_text(command, "the request body is too large"));
}

// Bodies above `kMainThreadBodyLimit` are parsed here on a task thread, so this must not touch
// main-thread state.
std::expected<Json, CallRefusal> parse_call_body(std::string_view command, std::string_view body) {
  if (body.size() > kMaxCallMessage) return std::unexpected(body_too_large(command));
  if (body.empty()) return Json::object();
  auto parsed = support::parse_ordered_json_strict(body, support::kMaxJsonDepth, support::RepeatedKeyText::Field);
  if (!parsed) return std::unexpected(refusal(400, invalid_arguments_text(command, parsed.error())));
  return std::move(*parsed);
}

}  // namespace kova::framework
