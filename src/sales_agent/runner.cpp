/*
 * Drafts one outreach email: the user's token comes out of the secret store, fetches a referral
 * link, and the link goes into a chat prompt whose answer is the draft. Both requests use the same
 * base address and the same token. Each step needs the result of the one before, so the steps
 * can't be reordered.
 */
#include "sales_agent/runner.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/product.hpp"
#include "sales_agent/secrets.hpp"
#include "support/unicode.hpp"

namespace kova::sales_agent::runner {

using support::FieldKind;

const support::RecordSpec kChatFullResponse{
    .name = "ChatFullResponse", .fields = {{"answer", FieldKind::Text}}, .array_form = true};

std::string cloud_base_url() {
  const char* configured = std::getenv("KOVA_SALES_AGENT_CLOUD_URL");
  // A variable that is set but empty counts as unset, so the build's address is used.
  std::string base = configured != nullptr && configured[0] != '\0' ? configured : std::string(core::kCloudUrl);
  // The request paths begin with their own "/", so "host/" must become "host" to avoid
  // "host//chat/send-chat-message".
  if (base.ends_with('/')) base.pop_back();
  return base;
}

std::string build_prompt(std::string_view referral_link) {
  return "Draft one short, genuine, personalized cold-outreach email introducing Kova (an AI "
         "workspace/enterprise-search product) to a small business owner. Naturally include this link so they can "
         "sign up: " +
         std::string(referral_link) +
         " Keep it under 150 words, friendly and non-salesy tone, and include a clear, real way to opt out of future "
         "emails. Reply with ONLY the email text - no preamble, no explanation, no markdown formatting.";
}

std::string send_chat_message_request(std::string_view message) {
  const nlohmann::ordered_json body{
      {"message", message}, {"stream", false}, {"chat_session_info", nlohmann::ordered_json::object()}};
  // ordered_json keeps the fields in the order written above. dump() escapes quotes and line
  // breaks in the message but throws on text that is not valid UTF-8.
  return body.dump();
}

std::expected<std::string, std::string> sales_agent_run_once(const SalesAgentLimits& limits) {
  auto path = secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  auto pat = secrets::get_secret_in(*path, kPatKey);
  if (!pat) return std::unexpected(pat.error());
  // The outer result failed only if the store could not be read; an empty optional means it was
  // read and holds no token.
  if (!*pat) return std::unexpected(std::string(kNoPatText));

  const std::string base = cloud_base_url();
  auto link = tools::fetch_referral_link(base, **pat, limits.referral_timeout);
  if (!link) return std::unexpected(link.error());

  support::HttpRequest request;
  request.method = "POST";
  request.url = base + "/chat/send-chat-message";
  request.headers = {tools::bearer(**pat), {"Content-Type", "application/json"}};
  request.body = send_chat_message_request(build_prompt(*link));
  request.total_timeout = limits.chat_timeout;
  auto answer = tools::send_to_hosted(request);
  if (!answer) return std::unexpected("Failed to reach Kova chat: " + answer.error());
  // The status is checked before the body, so a refusal whose body could not be read is still
  // reported by its status, with nothing after the colon.
  if (!support::is_success(answer->status)) {
    return std::unexpected("Failed to generate draft (" + support::http_status_text(answer->status) +
                           "): " + support::lossy_utf8(answer->body.value_or("")));
  }
  if (!answer->body) return std::unexpected("Failed to parse chat response: " + answer->unreadable);
  auto record = support::parse_record(*answer->body, kChatFullResponse);
  if (!record) return std::unexpected("Failed to parse chat response: " + record.error().describe());
  return record->take_text("answer");
}

}  // namespace kova::sales_agent::runner
