#pragma once
// The lead store: the bridge's list of sales leads in "leads.json", the rule that builds a lead from a save request,
// the fixed score from 0 to 100, the ranking, and the save, list and rescore routes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "local_control_server/routes.hpp"
#include "support/json_writer.hpp"
#include "support/record.hpp"

namespace kova::local_control_server {

// A stored lead; fields in the order they are written.
struct BridgeLead {
  std::string id{};
  std::string created_at{};
  std::string updated_at{};
  std::string company{};
  std::optional<std::string> role_title{};
  std::optional<std::string> source_url{};
  std::optional<std::string> niche{};
  std::vector<std::string> pain_signals{};
  std::vector<std::string> tools{};
  std::optional<std::string> fit_notes{};
  std::optional<std::string> contact_route{};
  std::uint8_t score = 0;
  std::string status{};

  static const support::RecordSpec& layout();
  static BridgeLead from_record(support::Record& record);
  void write(support::JsonWriter& out) const;
};

// The body of a save, read by kSaveLeadRequest.
struct SaveLeadRequest {
  std::optional<std::string> id{};
  std::string company{};
  std::optional<std::string> role_title{};
  std::optional<std::string> source_url{};
  std::optional<std::string> niche{};
  std::vector<std::string> pain_signals{};
  std::vector<std::string> tools{};
  std::optional<std::string> fit_notes{};
  std::optional<std::string> contact_route{};
  std::optional<std::uint8_t> score{};
  std::optional<std::string> status{};

  static SaveLeadRequest from_record(const support::Record& record);
};

// The answer of a save: the stored lead, or the error.
struct LeadResponse {
  bool success = false;
  std::optional<BridgeLead> lead{};
  std::optional<std::string> error{};

  std::string json() const;
};

// The answer of the list and rescore routes; empty in every failure.
struct LeadListResponse {
  std::vector<BridgeLead> leads;

  std::string json() const;
};

// The stored lead with the request's id, when there is one, keeps its created_at; a request without an id gets a
// fresh UUID. A requested score is capped at 100, and 0 (or none) asks for score_lead's.
std::expected<BridgeLead, std::string> build_lead(SaveLeadRequest request, const BridgeLead* stored);
std::uint8_t score_lead(const BridgeLead& lead);
// Highest score first, then the later updated_at (compared byte by byte); equal leads keep their order.
void rank_leads(std::vector<BridgeLead>& leads);

HttpResponse bridge_save_lead(const RouteCall& call);
HttpResponse bridge_list_leads(const RouteCall& call);
HttpResponse bridge_score_leads(const RouteCall& call);

}  // namespace kova::local_control_server
