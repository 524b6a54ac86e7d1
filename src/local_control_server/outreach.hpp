#pragma once
// Outreach: a first message to a lead drafted from one fixed template, and the queue of messages parked in
// "outreach-queue.json" for a person to review. Nothing here ever sends, changes or removes a queued message.
#include <optional>
#include <string>
#include <vector>

#include "local_control_server/leads.hpp"
#include "local_control_server/routes.hpp"
#include "support/json_writer.hpp"
#include "support/record.hpp"

namespace kova::local_control_server {

struct DraftOutreachRequest {
  std::optional<std::string> lead_id{};
  std::optional<std::string> company{};
  std::optional<std::string> role_title{};
  std::optional<std::string> pain_signal{};
  std::optional<std::string> offer{};
  std::optional<std::string> sender_name{};

  static DraftOutreachRequest from_record(const support::Record& record);
};

struct DraftOutreachResponse {
  std::string draft{};

  std::string json() const;
};

// One queued message; fields in the order they are written.
struct OutreachQueueItem {
  std::string id{};
  std::optional<std::string> lead_id{};
  std::string created_at{};
  std::optional<std::string> send_after{};
  std::string channel{};
  std::optional<std::string> recipient{};
  std::string message{};
  std::string status{};

  static const support::RecordSpec& layout();
  static OutreachQueueItem from_record(support::Record& record);
  void write(support::JsonWriter& out) const;
};

struct QueueOutreachRequest {
  std::optional<std::string> lead_id{};
  std::optional<std::string> send_after{};
  std::optional<std::string> channel{};
  std::optional<std::string> recipient{};
  std::string message{};

  static QueueOutreachRequest from_record(const support::Record& record);
};

// The answer of both queue routes; empty in every failure.
struct OutreachQueueResponse {
  std::vector<OutreachQueueItem> items;

  std::string json() const;
};

// Each slot takes the request's value, else the lead's, else its default; a given value is used as it is, empty or
// blank too.
std::string draft_outreach(const DraftOutreachRequest& request, const BridgeLead* lead);

HttpResponse bridge_draft_outreach(const RouteCall& call);
HttpResponse bridge_list_outreach_queue(const RouteCall& call);
HttpResponse bridge_queue_outreach(const RouteCall& call);

}  // namespace kova::local_control_server
