#include "local_control_server/leads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "local_control_server/data_files.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kova::local_control_server {
namespace {

using support::FieldKind;
using support::Presence;
using support::RecordSpec;

const RecordSpec kBridgeLead{.name = "BridgeLead",
                             .fields = {{"id", FieldKind::Text},
                                        {"created_at", FieldKind::Text},
                                        {"updated_at", FieldKind::Text},
                                        {"company", FieldKind::Text},
                                        {"role_title", FieldKind::Text, Presence::Optional},
                                        {"source_url", FieldKind::Text, Presence::Optional},
                                        {"niche", FieldKind::Text, Presence::Optional},
                                        {"pain_signals", FieldKind::TextList},
                                        {"tools", FieldKind::TextList},
                                        {"fit_notes", FieldKind::Text, Presence::Optional},
                                        {"contact_route", FieldKind::Text, Presence::Optional},
                                        {"score", FieldKind::U8},
                                        {"status", FieldKind::Text}}};

constexpr std::array<std::string_view, 8> kKeywords = {"ai",    "automation", "agent",      "data",
                                                       "sales", "marketing",  "operations", "engineer"};

bool is_blank(const std::optional<std::string>& text) { return !text || support::trim(*text).empty(); }

std::string lowered(const std::optional<std::string>& text) { return text ? support::to_lower(*text) : std::string(); }

void write_lead_list(support::JsonWriter& out, const std::vector<BridgeLead>& leads) {
  out.begin_array();
  for (const auto& lead : leads) lead.write(out);
  out.end_array();
}

HttpResponse lead_answer(LeadResponse answer, int status) {
  return HttpResponse{status, "application/json", answer.json(), {}};
}

HttpResponse save_failure(int status, std::string error) {
  return lead_answer(LeadResponse{.success = false, .lead = std::nullopt, .error = std::move(error)}, status);
}

HttpResponse lead_list(const LeadListResponse& answer, int status = 200) {
  return HttpResponse{status, "application/json", answer.json(), {}};
}

HttpResponse no_leads() { return lead_list(LeadListResponse{}, 500); }

bool ranks_before(std::uint8_t score, const std::string& updated_at, std::uint8_t other_score,
                  const std::string& other_updated_at) {
  if (score != other_score) return score > other_score;
  return updated_at > other_updated_at;
}

// A lead of a listing: what ranks it, and where its compact text sits in the text of all of them.
struct Ranked {
  std::uint8_t score;
  std::string updated_at;
  std::size_t begin;
  std::size_t end;
};

// What tells one content of a file from another: a write replaces the file, so its inode changes, and a change in
// place moves its times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The text of the last listing, shared by the answers that hold it: a listing of a large file is as large as the
// file, and requests that arrive while one is being made or written take the same text instead of each reading the
// file again. It lives only as long as an answer holds it.
struct SharedListing {
  std::mutex mutex;  // held while a listing is made, so a request that arrives meanwhile waits for its text
  std::filesystem::path path;
  FileIdentity identity;
  std::weak_ptr<const std::string> text;
};

// The listing of the file at `path`, as it is now.
HttpResponse make_listing(const std::filesystem::path& path) {
  auto read = read_data_text(path);
  if (!read) return no_leads();
  if (!*read) return lead_list(LeadListResponse{});
  std::string text = std::move(**read);
  support::JsonWriter leads(support::JsonWriter::Layout::Compact);
  leads.reserve(text.size());
  leads.begin_array();
  std::vector<Ranked> ranked;
  auto parsed = each_json_record<BridgeLead>(path, text, [&](BridgeLead&& lead) {
    const std::size_t begin = leads.view().size();
    lead.write(leads);
    ranked.push_back(Ranked{lead.score, std::move(lead.updated_at), begin, leads.view().size()});
  });
  if (!parsed) return no_leads();
  // The file's text is no longer needed once every lead is written; the answer's text takes its place.
  std::string().swap(text);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return ranks_before(a.score, a.updated_at, b.score, b.updated_at);
  });
  const std::string_view all = leads.view();
  std::string body = R"({"leads":[)";
  body.reserve(all.size() + 16);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    std::string_view piece = all.substr(ranked[i].begin, ranked[i].end - ranked[i].begin);
    // Every lead but the first in the file was written after a comma.
    if (piece.starts_with(',')) piece.remove_prefix(1);
    if (i > 0) body += ',';
    body += piece;
  }
  body += "]}";
  return HttpResponse{200, "application/json", std::move(body), {}};
}

}  // namespace

const RecordSpec& BridgeLead::layout() { return kBridgeLead; }

BridgeLead BridgeLead::from_record(support::Record& record) {
  BridgeLead lead;
  lead.id = record.take_text("id");
  lead.created_at = record.take_text("created_at");
  lead.updated_at = record.take_text("updated_at");
  lead.company = record.take_text("company");
  lead.role_title = record.take_optional_text("role_title");
  lead.source_url = record.take_optional_text("source_url");
  lead.niche = record.take_optional_text("niche");
  lead.pain_signals = record.take_texts("pain_signals");
  lead.tools = record.take_texts("tools");
  lead.fit_notes = record.take_optional_text("fit_notes");
  lead.contact_route = record.take_optional_text("contact_route");
  lead.score = static_cast<std::uint8_t>(record.integer("score"));
  lead.status = record.take_text("status");
  return lead;
}

void BridgeLead::write(support::JsonWriter& out) const {
  out.begin_object();
  out.key("id").text(id);
  out.key("created_at").text(created_at);
  out.key("updated_at").text(updated_at);
  out.key("company").text(company);
  out.key("role_title").text_or_null(role_title);
  out.key("source_url").text_or_null(source_url);
  out.key("niche").text_or_null(niche);
  out.key("pain_signals").texts(pain_signals);
  out.key("tools").texts(tools);
  out.key("fit_notes").text_or_null(fit_notes);
  out.key("contact_route").text_or_null(contact_route);
  out.key("score").number(score);
  out.key("status").text(status);
  out.end_object();
}

SaveLeadRequest SaveLeadRequest::from_record(const support::Record& record) {
  SaveLeadRequest request;
  request.id = record.optional_text("id");
  request.company = record.text("company");
  request.role_title = record.optional_text("role_title");
  request.source_url = record.optional_text("source_url");
  request.niche = record.optional_text("niche");
  request.pain_signals = record.texts("pain_signals");
  request.tools = record.texts("tools");
  request.fit_notes = record.optional_text("fit_notes");
  request.contact_route = record.optional_text("contact_route");
  if (auto score = record.optional_integer("score")) request.score = static_cast<std::uint8_t>(*score);
  request.status = record.optional_text("status");
  return request;
}

std::string LeadResponse::json() const {
  support::JsonWriter out(support::JsonWriter::Layout::Compact);
  out.begin_object();
  out.key("success").boolean(success);
  out.key("lead");
  if (lead) {
    lead->write(out);
  } else {
    out.null();
  }
  out.key("error").text_or_null(error);
  out.end_object();
  return out.take();
}

std::string LeadListResponse::json() const {
  support::JsonWriter out(support::JsonWriter::Layout::Compact);
  out.begin_object().key("leads");
  write_lead_list(out, leads);
  out.end_object();
  return out.take();
}

std::expected<BridgeLead, std::string> build_lead(SaveLeadRequest request, const BridgeLead* stored) {
  const std::string_view company = support::trim(request.company);
  if (company.empty()) return std::unexpected(std::string("Lead company is required."));
  const std::string now = support::now_epoch_string();
  BridgeLead lead;
  lead.created_at = stored ? stored->created_at : now;
  lead.id = request.id ? std::move(*request.id) : support::uuid_v4();
  lead.updated_at = now;
  lead.company = std::string(company);
  lead.role_title = std::move(request.role_title);
  lead.source_url = std::move(request.source_url);
  lead.niche = std::move(request.niche);
  lead.pain_signals = std::move(request.pain_signals);
  lead.tools = std::move(request.tools);
  lead.fit_notes = std::move(request.fit_notes);
  lead.contact_route = std::move(request.contact_route);
  lead.status = request.status ? std::move(*request.status) : std::string("new");
  lead.score = request.score ? std::min<std::uint8_t>(*request.score, 100) : 0;
  if (lead.score == 0) lead.score = score_lead(lead);
  return lead;
}

std::uint8_t score_lead(const BridgeLead& lead) {
  const std::string keywords = lowered(lead.role_title) + " " + lowered(lead.fit_notes) + " " + lowered(lead.niche);
  int score = 0;
  if (std::any_of(kKeywords.begin(), kKeywords.end(),
                  [&](std::string_view word) { return keywords.find(word) != std::string::npos; })) {
    score += 25;
  }
  if (!lead.pain_signals.empty()) score += 25;
  if (!is_blank(lead.source_url)) score += 15;
  if (!is_blank(lead.contact_route)) score += 15;
  if (!is_blank(lead.fit_notes)) score += 20;
  return static_cast<std::uint8_t>(score);
}

void rank_leads(std::vector<BridgeLead>& leads) {
  std::stable_sort(leads.begin(), leads.end(), [](const BridgeLead& a, const BridgeLead& b) {
    return ranks_before(a.score, a.updated_at, b.score, b.updated_at);
  });
}

// A save or a listing takes one lead at a time from the file and writes it on at once, so neither holds every lead
// of a large file as a record: that is most of the cost of a request beside reading, parsing and writing the file.
HttpResponse bridge_save_lead(const RouteCall& call) {
  auto dir = bridge_data_dir();
  if (!dir) return save_failure(500, std::move(dir.error()));
  const auto path = *dir / kLeadsFile;
  std::lock_guard lock(support::path_lock(path));
  auto text = read_data_text(path);
  if (!text) return save_failure(500, std::move(text.error()));

  SaveLeadRequest request = SaveLeadRequest::from_record(*call.body);
  // A blank company is refused once the file is known to be sound, and then nothing is written.
  const bool refused = support::trim(request.company).empty();
  support::JsonWriter out(support::JsonWriter::Layout::Pretty);
  out.reserve((*text ? (*text)->size() : 0) + 4096);
  out.begin_array();
  // Set where the first stored lead with the request's id was: the new lead then takes its place.
  std::optional<std::expected<BridgeLead, std::string>> replacing;
  if (*text) {
    auto read = each_json_record<BridgeLead>(path, **text, [&](BridgeLead&& stored) {
      if (refused) return;
      if (!replacing && request.id && stored.id == *request.id) {
        replacing = build_lead(std::move(request), &stored);
        if (*replacing) (*replacing)->write(out);
        return;
      }
      stored.write(out);
    });
    if (!read) return save_failure(500, std::move(read.error()));
  }
  const bool appended = !replacing;
  auto lead = appended ? build_lead(std::move(request), nullptr) : std::move(*replacing);
  if (!lead) return save_failure(400, std::move(lead.error()));
  if (appended) lead->write(out);
  out.end_array();
  if (auto written = write_serialized(path, out); !written) return save_failure(500, std::move(written.error()));
  return lead_answer(LeadResponse{.success = true, .lead = std::move(*lead), .error = std::nullopt}, 200);
}

HttpResponse bridge_list_leads(const RouteCall&) {
  auto dir = bridge_data_dir();
  if (!dir) return no_leads();
  const auto path = *dir / kLeadsFile;
  // Never destroyed, like the other shared texts of the routes: an answer still being made at exit finds it intact.
  static SharedListing* const shared = new SharedListing();
  std::lock_guard lock(shared->mutex);
  const auto identity = identity_of(path);
  if (identity && shared->path == path && shared->identity == *identity) {
    if (auto text = shared->text.lock()) return HttpResponse{200, "application/json", {}, {}, std::move(text)};
  }
  HttpResponse listing = make_listing(path);
  // A file replaced while it was read may have been read in either form; such a listing is not shared.
  if (listing.status != 200 || !identity || identity_of(path) != identity) return listing;
  auto text = std::make_shared<const std::string>(std::move(listing.body));
  listing.body.clear();
  shared->path = path;
  shared->identity = *identity;
  shared->text = text;
  listing.shared_body = std::move(text);
  return listing;
}

HttpResponse bridge_score_leads(const RouteCall&) {
  auto dir = bridge_data_dir();
  if (!dir) return no_leads();
  const auto path = *dir / kLeadsFile;
  std::lock_guard lock(support::path_lock(path));
  auto leads = read_json_vec<BridgeLead>(path);
  if (!leads) return no_leads();
  for (auto& lead : *leads) {
    lead.score = score_lead(lead);
    lead.updated_at = support::now_epoch_string();
  }
  rank_leads(*leads);
  if (!write_json_vec(path, *leads)) return no_leads();
  return lead_list(LeadListResponse{std::move(*leads)});
}

}  // namespace kova::local_control_server
