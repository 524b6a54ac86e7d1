// Events and channel values on their way to pages: queued per document, handed over in bounded batches with one in
// flight per page, and paid for from a budget that holds producers back while the pages are behind. A batch is paid
// back when its page takes it or when its document goes, whichever comes first.
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"
#include "framework/main_thread.hpp"

namespace kova::framework {

namespace {

std::string value_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string event_item(std::string_view event, const Json& payload) {
  return "{\"e\":" + json_text(event) + ",\"p\":" + value_text(payload) + "}";
}

}  // namespace

void Application::Impl::queue(PendingDelivery delivery) {
  budget.add(delivery.item_json.size());
  {
    std::lock_guard lock(delivery_mutex);
    pending.push_back(std::move(delivery));
  }
  flush_wake.request();
}

void Application::Impl::flush() {
  std::vector<PendingDelivery> batch;
  {
    std::lock_guard lock(delivery_mutex);
    batch.swap(pending);
  }
  for (auto& [id, entry] : webviews) {
    if (!entry.bridge || !entry.view) continue;
    std::optional<bool> holds_listen;
    auto offer = [&](const PendingDelivery& delivery, PageDocument& document) {
      if (!delivery.channel) {
        if (!document.listens.contains(delivery.event)) return;
        if (!holds_listen) {
          const char* uri = webkit_web_view_get_uri(entry.view);
          auto origin = uri ? caller_origin_of_url(uri) : std::nullopt;
          holds_listen = origin && holds_grant(kListenCommand, entry, *origin);
        }
        if (!*holds_listen) return;
      }
      budget.add(delivery.item_json.size());
      document.delivery.push(delivery.item_json);
    };
    for (const auto& delivery : batch) {
      // What is meant for one document goes to it, a frame's included; an event for every page, or for this
      // webview, goes to each of its documents that listens: the top one and those of the frames of its origin,
      // which are the only frames the host keeps.
      if (delivery.webview_id) {
        if (*delivery.webview_id != id) continue;
        if (PageDocument* document = entry.find_document(delivery.document)) offer(delivery, *document);
      } else if (!delivery.target_label || *delivery.target_label == entry.ref.label) {
        for (auto& [name, document] : entry.documents) offer(delivery, document);
      }
    }
    for (auto& [name, document] : entry.documents) send_queued(entry, name, document);
  }
  std::size_t flushed = 0;
  for (const auto& delivery : batch) flushed += delivery.item_json.size();
  budget.release(flushed);
}

// Hands a document its oldest queued items as one JSON text argument, to the bridge's private world of the top
// frame, which passes them on to the document of that name, itself or a frame's: only that world can reach the
// frames' own bridges, and the function body stays the same every time, so the engine compiles it once and no
// page-chosen text ever becomes code.
void Application::Impl::send_queued(Webview& entry, const std::string& name, PageDocument& document) {
  if (!entry.view) return;
  auto batch = document.delivery.send(delivery_limits.batch);
  if (!batch) return;
  if (deliveries_in_flight++ == 0) flush_wake.set_spacing(delivery_limits.busy_spacing);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "b", g_variant_new_take_string(g_strndup(batch->json.data(), batch->json.size())));
  g_variant_dict_insert_value(&dict, "d", g_variant_new_string(name.c_str()));
  // The call only borrows the arguments, so the floating reference is ours to sink and drop.
  GVariantPtr args{g_variant_ref_sink(g_variant_dict_end(&dict))};
  struct Pending {
    Impl* impl;
    std::uint64_t id;
    std::string document;
    std::uint64_t ticket;
  };
  webkit_web_view_call_async_javascript_function(
      entry.view, std::string(delivery_function_body()).c_str(), -1, args.get(), kBridgeWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        // The page function's value means nothing here; the finish only releases it.
        HandedValue(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        Impl& impl = *pending->impl;
        // A batch whose document or webview has gone was paid back when it went.
        auto it = impl.webviews.find(pending->id);
        if (it == impl.webviews.end()) return;
        PageDocument* document = it->second.find_document(pending->document);
        if (!document) return;
        auto bytes = document->delivery.settle(pending->ticket);
        if (!bytes) return;
        impl.budget.release(*bytes);
        impl.batch_ended();
        // What arrived while the page was busy goes with its next batch.
        impl.flush();
      },
      new Pending{this, entry.ref.id, name, batch->ticket});
}

void Application::Impl::batch_ended() {
  if (--deliveries_in_flight == 0) flush_wake.set_spacing({});
}

void Application::Impl::drop_document(Webview& entry, std::string_view name) {
  auto it = entry.documents.find(name);
  if (it == entry.documents.end()) return;
  const auto dropped = it->second.delivery.drop_document();
  budget.release(dropped.bytes);
  if (dropped.abandoned_batch) batch_ended();
  entry.documents.erase(it);
}

void Application::Impl::drop_documents(Webview& entry) {
  while (!entry.documents.empty()) drop_document(entry, entry.documents.begin()->first);
  entry.document.clear();
}

// An event whose name breaks the naming rule is dropped here, so no page ever hears it, whoever emitted it.
void Application::emit(std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return;
  impl_->queue(Impl::PendingDelivery{std::nullopt, std::nullopt, false, std::string(event), event_item(event, payload), {}});
}

void Application::emit_to(std::string_view webview_label, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return;
  impl_->queue(Impl::PendingDelivery{std::string(webview_label), std::nullopt, false, std::string(event),
                                     event_item(event, payload), {}});
}

void Application::Impl::emit_to_document(std::uint64_t webview_id, const std::string& document, std::string_view event,
                                         const Json& payload) {
  if (!is_valid_event_name(event)) return;
  queue(PendingDelivery{std::nullopt, webview_id, false, std::string(event), event_item(event, payload), document});
}

void Application::send_channel(const ChannelRef& channel, const Json& value) {
  impl_->queue(Impl::PendingDelivery{std::nullopt, channel.webview.id, true, {},
                                     "{\"c\":" + std::to_string(channel.id) + ",\"p\":" + value_text(value) + "}",
                                     channel.document});
}

void Application::wait_for_delivery_room(std::chrono::steady_clock::time_point until) {
  if (!framework::is_main_thread()) impl_->budget.wait_for_room(until);
}

std::size_t Application::delivery_backlog() const { return impl_->budget.used(); }

}  // namespace kova::framework
