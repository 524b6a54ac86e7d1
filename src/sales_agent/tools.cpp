/*
 * Sends the sales agent's requests to the hosted service and uses that to fetch the referral link.
 * send_to_hosted gathers the streamed answer into a HostedAnswer and keeps apart two kinds of
 * failure: no answer at all, which is an error, and an answer whose body could not be read, which
 * still carries its status. Callers therefore check the error, then the status, then the body.
 */
#include "sales_agent/tools.hpp"

#include "support/unicode.hpp"

namespace kova::sales_agent::tools {

using support::FieldKind;

const support::RecordSpec kAffiliateJoinResponse{
    .name = "AffiliateJoinResponse", .fields = {{"referral_url", FieldKind::Text}}, .array_form = true};

std::expected<HostedAnswer, std::string> send_to_hosted(const support::HttpRequest& request) {
  // The caller's request is const, so redirects are turned off on a copy, whatever the caller had
  // set.
  support::HttpRequest sent = request;
  sent.follow_redirects = false;
  HostedAnswer answer;
  bool answered = false;
  bool too_long = false;
  std::string body;
  auto status = support::http_stream(
      sent,
      [&](long code, const auto&) {
        answer.status = code;
        answered = true;
        return true;
      },
      [&](std::string_view chunk) {
        // body never grows past the limit, so the subtraction can't wrap. With 1,048,000 of the
        // 1,048,576 bytes read, a chunk of 576 still fits and one of 577 stops the transfer.
        if (chunk.size() > kMaxAnswerBytes - body.size()) {
          too_long = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!status && !answered) return std::unexpected(status.error().message);
  // The status arrived before the transfer broke, so it is kept and only the body is given up; a
  // partial body is never passed on.
  if (!status) {
    answer.unreadable = status.error().message;
  } else if (too_long) {
    answer.unreadable = "the answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
  } else {
    answer.body = std::move(body);
  }
  return answer;
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

std::expected<std::string, std::string> fetch_referral_link(std::string_view base_url, std::string_view token,
                                                            std::chrono::milliseconds timeout) {
  support::HttpRequest request;
  request.method = "POST";
  // base_url must come without a trailing "/", as the path brings its own.
  request.url = std::string(base_url) + "/api/affiliate/join";
  request.headers = {bearer(token)};
  request.total_timeout = timeout;
  auto answer = send_to_hosted(request);
  if (!answer) return std::unexpected("Failed to reach Kova: " + answer.error());
  // Comes before the body check, so a refusal is reported by its status even when its body is
  // unreadable.
  if (!support::is_success(answer->status)) {
    return std::unexpected("Failed to fetch referral link (" + support::http_status_text(answer->status) +
                           "): " + support::lossy_utf8(answer->body.value_or("")));
  }
  if (!answer->body) return std::unexpected("Failed to parse referral link response: " + answer->unreadable);
  auto record = support::parse_record(*answer->body, kAffiliateJoinResponse);
  if (!record) return std::unexpected("Failed to parse referral link response: " + record.error().describe());
  return record->take_text("referral_url");
}

}  // namespace kova::sales_agent::tools
