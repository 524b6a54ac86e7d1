#pragma once
// The one-shot sales agent: asks the hosted service for the user's referral link, then has its chat draft a short
// outreach email that carries it, and hands the draft back. It sends nothing to anyone and keeps nothing.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "sales_agent/tools.hpp"
#include "support/record.hpp"

namespace kova::sales_agent::runner {

inline constexpr std::chrono::seconds kChatTimeout{60};
// The sales-agent store key of the user's personal access token for the hosted service.
inline constexpr std::string_view kPatKey = "pat";
inline constexpr std::string_view kNoPatText = "No Kova Personal Access Token configured. Add one in Settings first.";

// {"answer": text}, or its one-element array form.
extern const support::RecordSpec kChatFullResponse;

// The hosted service's origin: $KOVA_SALES_AGENT_CLOUD_URL when set, else the build's cloud address; one trailing "/"
// is dropped.
std::string cloud_base_url();

// The chat message that asks for the draft, with the link in its sign-up sentence.
std::string build_prompt(std::string_view referral_link);

// SendChatMessageRequest as sent: {"message":…,"stream":false,"chat_session_info":{}}, compact, in that order.
std::string send_chat_message_request(std::string_view message);

struct SalesAgentLimits {
  std::chrono::milliseconds referral_timeout = tools::kReferralTimeout;
  std::chrono::milliseconds chat_timeout = kChatTimeout;
};

// The token from the sales-agent store, the referral link, then the draft: the chat's "answer", untrimmed. The first
// failure ends the run with its text; nothing is retried or written.
std::expected<std::string, std::string> sales_agent_run_once(const SalesAgentLimits& limits = {});

}  // namespace kova::sales_agent::runner
