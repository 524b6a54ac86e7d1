/*
 * Drafts a message from request values, lead data and defaults, and keeps a queue of messages in a
 * JSON file. Drafting reads the lead file at most, and writes nothing; a draft enters the queue
 * only if a client sends its text back in a queue request. Queueing reads the whole list, appends
 * one item and writes the list back under the file's path lock, while listing just reads it. Both
 * queue routes answer with the full list on success and with an empty list on failure, so the
 * status code alone tells a failure from an empty queue.
 */
#include "local_control_server/outreach.hpp"

#include <mutex>

#include "local_control_server/data_files.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kova::local_control_server {
namespace {

using support::FieldKind;
using support::Presence;
using support::RecordSpec;

// These keys must match the ones from_record takes and write puts out. A field marked Optional
// here is read with take_optional_text and written as null when it has no value.
const RecordSpec kOutreachQueueItem{.name = "OutreachQueueItem",
                                    .fields = {{"id", FieldKind::Text},
                                               {"lead_id", FieldKind::Text, Presence::Optional},
                                               {"created_at", FieldKind::Text},
                                               {"send_after", FieldKind::Text, Presence::Optional},
                                               {"channel", FieldKind::Text},
                                               {"recipient", FieldKind::Text, Presence::Optional},
                                               {"message", FieldKind::Text},
                                               {"status", FieldKind::Text}}};

HttpResponse queue_answer(const OutreachQueueResponse& answer, int status) {
  return HttpResponse{status, "application/json", answer.json(), {}};
}

// The body is {"items":[]} whatever went wrong; the cause is not passed on to the client.
HttpResponse no_items(int status) { return queue_answer(OutreachQueueResponse{}, status); }

// The stored lead a draft names, or none when there is none to be had; drafting never fails over the lead file.
std::optional<BridgeLead> find_lead(const std::string& id) {
  auto dir = bridge_data_dir();
  if (!dir) return std::nullopt;
  const auto path = *dir / kLeadsFile;
  auto text = read_data_text(path);
  // The outer test catches a failed read, the inner one a read that gave no text; a draft goes on
  // without a lead in both cases.
  if (!text || !*text) return std::nullopt;
  std::optional<BridgeLead> found;
  auto read = each_json_record<BridgeLead>(path, **text, [&](BridgeLead&& lead) {
    // The first lead with the id wins, as in bridge_save_lead. The callback cannot stop the
    // reading, so later records are still parsed.
    if (!found && lead.id == id) found = std::move(lead);
  });
  // A record that fails to parse after the match still discards the lead already found.
  if (!read) return std::nullopt;
  return found;
}

}  // namespace

DraftOutreachRequest DraftOutreachRequest::from_record(const support::Record& record) {
  // The values are matched to the members by position, and all of them are optional strings, so a
  // changed order would compile and fill the wrong slots.
  return DraftOutreachRequest{record.optional_text("lead_id"),     record.optional_text("company"),
                              record.optional_text("role_title"),  record.optional_text("pain_signal"),
                              record.optional_text("offer"),       record.optional_text("sender_name")};
}

std::string DraftOutreachResponse::json() const {
  support::JsonWriter out(support::JsonWriter::Layout::Compact);
  out.begin_object().key("draft").text(draft).end_object();
  return out.take();
}

const RecordSpec& OutreachQueueItem::layout() { return kOutreachQueueItem; }

OutreachQueueItem OutreachQueueItem::from_record(support::Record& record) {
  OutreachQueueItem item;
  item.id = record.take_text("id");
  item.lead_id = record.take_optional_text("lead_id");
  item.created_at = record.take_text("created_at");
  item.send_after = record.take_optional_text("send_after");
  item.channel = record.take_text("channel");
  item.recipient = record.take_optional_text("recipient");
  item.message = record.take_text("message");
  item.status = record.take_text("status");
  return item;
}

// Queueing rewrites every stored item through this method, so a field left out here would be lost
// from the whole file at the next queued message.
void OutreachQueueItem::write(support::JsonWriter& out) const {
  out.begin_object();
  out.key("id").text(id);
  out.key("lead_id").text_or_null(lead_id);
  out.key("created_at").text(created_at);
  out.key("send_after").text_or_null(send_after);
  out.key("channel").text(channel);
  out.key("recipient").text_or_null(recipient);
  out.key("message").text(message);
  out.key("status").text(status);
  out.end_object();
}

QueueOutreachRequest QueueOutreachRequest::from_record(const support::Record& record) {
  return QueueOutreachRequest{record.optional_text("lead_id"), record.optional_text("send_after"),
                              record.optional_text("channel"), record.optional_text("recipient"),
                              record.text("message")};
}

std::string OutreachQueueResponse::json() const {
  support::JsonWriter out(support::JsonWriter::Layout::Compact);
  out.begin_object().key("items").begin_array();
  for (const auto& item : items) item.write(out);
  out.end_array().end_object();
  return out.take();
}

std::string draft_outreach(const DraftOutreachRequest& request, const BridgeLead* lead) {
  std::string company = "your team";
  std::string role = "the role";
  std::string signal = "turning scattered workflow data into useful action";
  if (request.company) {
    company = *request.company;
  } else if (lead) {
    company = lead->company;
  }
  if (request.role_title) {
    role = *request.role_title;
  } else if (lead && lead->role_title) {
    role = *lead->role_title;
  }
  if (request.pain_signal) {
    signal = *request.pain_signal;
  } else if (lead && !lead->pain_signals.empty()) {
    // Only the first pain signal of the lead is used; front() needs the emptiness check above.
    signal = lead->pain_signals.front();
  }
  const std::string offer =
      request.offer.value_or("show you how Kova can map the workflow and automate the first useful step");
  const std::string sender = request.sender_name.value_or("Kova");
  return "Hi " + company + ", I noticed you are hiring around " + role + ". The signal that stood out was " + signal +
         ". If helpful, I can " + offer + ". Worth a quick look?\n\n" + sender;
}

HttpResponse bridge_draft_outreach(const RouteCall& call) {
  const DraftOutreachRequest request = DraftOutreachRequest::from_record(*call.body);
  std::optional<BridgeLead> lead;
  if (request.lead_id) lead = find_lead(*request.lead_id);
  // The pointer refers to the local optional, which outlives the call. An unknown lead_id gives
  // null, and the answer is still a 200 with defaults in the open slots.
  const DraftOutreachResponse answer{draft_outreach(request, lead ? &*lead : nullptr)};
  return HttpResponse{200, "application/json", answer.json(), {}};
}

HttpResponse bridge_list_outreach_queue(const RouteCall&) {
  auto dir = bridge_data_dir();
  if (!dir) return no_items(500);
  auto items = read_json_vec<OutreachQueueItem>(*dir / kOutreachQueueFile);
  if (!items) return no_items(500);
  return queue_answer(OutreachQueueResponse{std::move(*items)}, 200);
}

HttpResponse bridge_queue_outreach(const RouteCall& call) {
  QueueOutreachRequest request = QueueOutreachRequest::from_record(*call.body);
  // Trimming serves this check only; the message is stored with its white space as sent.
  if (support::trim(request.message).empty()) return no_items(400);
  auto dir = bridge_data_dir();
  if (!dir) return no_items(500);
  const auto path = *dir / kOutreachQueueFile;
  // Held from the read to the write: otherwise two requests could read the same list, and the
  // later write would drop the other's item.
  std::lock_guard lock(support::path_lock(path));
  auto items = read_json_vec<OutreachQueueItem>(path);
  if (!items) return no_items(500);
  // The lead_id is stored without looking the lead up. An absent channel becomes "manual_review",
  // but an empty one is kept as given.
  items->push_back(OutreachQueueItem{.id = support::uuid_v4(),
                                     .lead_id = std::move(request.lead_id),
                                     .created_at = support::now_epoch_string(),
                                     .send_after = std::move(request.send_after),
                                     .channel = request.channel.value_or("manual_review"),
                                     .recipient = std::move(request.recipient),
                                     .message = std::move(request.message),
                                     .status = "queued_for_review"});
  if (!write_json_vec(path, *items)) return no_items(500);
  return queue_answer(OutreachQueueResponse{std::move(*items)}, 200);
}

}  // namespace kova::local_control_server
