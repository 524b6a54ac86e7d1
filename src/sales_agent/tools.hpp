#pragma once
// Requests of the sales agent to the hosted service, and the referral link it asks for first.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "support/record.hpp"

namespace kova::sales_agent::tools {

inline constexpr std::chrono::seconds kReferralTimeout{15};
// The most of a hosted answer's body that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// {"referral_url": text}, or its one-element array form.
extern const support::RecordSpec kAffiliateJoinResponse;

// What the hosted service answered: the status, and the body when it could be read whole.
struct HostedAnswer {
  long status = 0;
  std::optional<std::string> body;
  std::string unreadable;  // why the body could not be read, when it could not
};

// Sends one request to the hosted service: no proxy settings are changed, redirects are never followed (the token
// goes only where it was sent), the body is read up to kMaxAnswerBytes. The error is the HTTP client's text when no
// answer came at all.
std::expected<HostedAnswer, std::string> send_to_hosted(const support::HttpRequest& request);

// "Authorization: Bearer <token>", the token as stored.
std::pair<std::string, std::string> bearer(std::string_view token);

// POST <base>/api/affiliate/join with the token and no body; the "referral_url" of the answer, unchanged.
std::expected<std::string, std::string> fetch_referral_link(std::string_view base_url, std::string_view token,
                                                            std::chrono::milliseconds timeout = kReferralTimeout);

}  // namespace kova::sales_agent::tools
