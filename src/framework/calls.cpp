// Page calls: the bridge's private world posts each call as one string; the host checks it (call_check.hpp), parses
// its arguments (off the main thread when they are large), runs it and answers "<status>\n<JSON>" to the promise the
// shim holds, as the text the promise is rejected with. The message's script value is read inside its signal only.
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"

namespace kova::framework {

namespace {

using ReplyHold = ToolkitOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref, "WebKitScriptMessageReply">;

// Answers the shim's promise, on the main thread whoever finished the call; the last holder of the responder may be
// any thread, so the reply is held to be released there too. The answer travels as the reply's text, never as a
// script value: a value lives in the engine's script context of the moment the call came, which the engine lets go
// after a quiet while and replaces, and a value of a context it let go, handed back later, corrupts its heap.
std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply) {
  MainThreadShared<ReplyHold> target(ReplyHold(webkit_script_message_reply_ref(reply)));
  return std::make_shared<Responder>([target](int status, std::string text) {
    // The text is JSON, which holds no raw NUL, so it goes whole as a C string. The status goes in front where the
    // text is, on the thread that answers: a large answer made with room for it needs no second copy.
    text.insert(0, std::to_string(status) + "\n");
    auto send = [target, answer = std::move(text)]() {
      webkit_script_message_reply_return_error_message(target->get(), answer.c_str());
    };
    if (is_main_thread()) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  });
}

}  // namespace

gboolean Application::Impl::on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Webview* caller = nullptr;
  for (auto& [id, entry] : self->webviews)
    if (entry.content.get() == content) caller = &entry;
  auto responder = make_responder(reply);
  if (!caller) {
    responder->reject(command_not_allowed_text(""));
    return TRUE;
  }
  self->handle_message(*caller, message, responder);
  return TRUE;
}

CallSite Application::Impl::site_of(Webview& entry) {
  const char* uri = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  if (!uri) {
    entry.origin_url.clear();
    entry.origin.reset();
  } else if (entry.origin_url != uri) {
    entry.origin_url = uri;
    entry.origin = caller_origin_of_url(uri);
  }
  return CallSite{entry.bridge, CallerPlace{entry.ref.window_label, entry.own}, uri ? entry.origin : std::nullopt};
}

void Application::Impl::handle_message(Webview& caller, JSCValue* message,
                                       const std::shared_ptr<Responder>& responder) {
  auto refuse = [&](const CallRefusal& refusal) { responder->answer(refusal.status, json_text(refusal.text)); };
  if (!jsc_value_is_string(message)) return refuse({400, command_not_allowed_text("")});
  GBytesPtr bytes{jsc_value_to_string_as_bytes(message)};
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  auto call = read_call_message(std::string_view(data ? data : "", size));
  if (!call) return refuse(call.error());
  if (call->notice) {
    take_notice(caller, *call);
    return responder->resolve(nullptr);
  }
  auto checked = CallRules(context.permissions, known_commands)
                     .check(CallRequest{call->command, call->origin, site_of(caller), call->embedded});
  if (!checked) return refuse(checked.error());

  const std::uint64_t caller_id = caller.ref.id;
  WaitingCall waiting{std::move(*checked), call->arguments, nullptr, std::move(call->document), responder};
  if (caller.parsing_call || !caller.waiting_calls.empty()) {
    // It waits its turn, so its arguments must outlive this message.
    waiting.keep = std::make_shared<GBytesPtr>(std::move(bytes));
    caller.waiting_calls.push_back(std::move(waiting));
    return;
  }
  if (waiting.arguments.size() > kMainThreadBodyLimit) waiting.keep = std::make_shared<GBytesPtr>(std::move(bytes));
  start_call(caller_id, std::move(waiting));
}

void Application::Impl::start_call(std::uint64_t caller_id, WaitingCall call) {
  if (call.arguments.size() <= kMainThreadBodyLimit) {
    run_call(call.checked, parse_call_body(call.checked.command, call.arguments), caller_id, std::move(call.document),
             call.responder);
    return;
  }
  auto it = webviews.find(caller_id);
  if (it == webviews.end()) return call.responder->reject(command_not_allowed_text(call.checked.command));
  it->second.parsing_call = true;
  TaskRuntime::global().spawn([this, caller_id, call = std::move(call)]() mutable {
    auto args = std::make_shared<std::expected<Json, CallRefusal>>(parse_call_body(call.checked.command, call.arguments));
    call.keep.reset();
    framework::post_to_main([this, caller_id, call = std::move(call), args]() mutable {
      if (auto it = webviews.find(caller_id); it != webviews.end()) it->second.parsing_call = false;
      run_call(call.checked, std::move(*args), caller_id, std::move(call.document), call.responder);
      run_waiting_calls(caller_id);
    });
  });
}

void Application::Impl::take_notice(Webview& entry, const CallMessage& notice) {
  switch (*notice.notice) {
    case DocumentNotice::TopStarted:
      // Every new top document commits before its bridge starts, and the commit forgets the old name; a name that
      // arrives while another is known is a late word of a document already gone.
      if (entry.document.empty()) {
        entry.document = notice.document;
        entry.documents.try_emplace(entry.document);
      }
      return;
    case DocumentNotice::FrameStarted: {
      // A frame of another origin than its top page holds no command, so it keeps nothing either; nor does one below
      // a frame of another origin, which would otherwise take the places of the page's own frames.
      const auto top = site_of(entry).top_origin;
      if (!top || notice.embedded || caller_origin_of_header(notice.origin) != top) return;
      if (entry.documents.size() - entry.documents.count(entry.document) >= kMaxFrameDocuments) return;
      entry.documents.try_emplace(notice.document);
      return;
    }
    case DocumentNotice::FrameEnded:
      if (notice.document != entry.document) drop_document(entry, notice.document);
      return;
  }
}

void Application::Impl::run_waiting_calls(std::uint64_t caller_id) {
  // Looked up afresh each time: a call may open or close webviews.
  for (auto it = webviews.find(caller_id);
       it != webviews.end() && !it->second.parsing_call && !it->second.waiting_calls.empty();
       it = webviews.find(caller_id)) {
    WaitingCall next = std::move(it->second.waiting_calls.front());
    it->second.waiting_calls.pop_front();
    start_call(caller_id, std::move(next));
  }
}

void Application::Impl::run_call(const CheckedCall& checked, std::expected<Json, CallRefusal> args,
                                 std::uint64_t caller_id, std::string document,
                                 const std::shared_ptr<Responder>& responder) {
  if (!args) return responder->reject(args.error().text);
  auto it = webviews.find(caller_id);
  if (it == webviews.end()) return responder->reject(command_not_allowed_text(checked.command));
  Webview& caller = it->second;
  if (checked.framework) return run_framework_command(checked.command, *args, caller, document, responder);
  Invocation invocation{checked.command, std::move(*args), caller.ref, responder, std::move(document)};
  if (!handler || !handler(invocation)) responder->reject(command_not_found_text(checked.command));
}

void Application::Impl::run_framework_command(const std::string& command, Json& args, Webview& caller,
                                              const std::string& document,
                                              const std::shared_ptr<Responder>& responder) {
  const FrameworkCommand* row = find_framework_command(command);
  if (!row) return responder->reject(command_not_found_text(command));
  // What the framework's commands keep is kept per document, so a document the host does not know, one already gone
  // or one past the frame limit, holds none of them.
  PageDocument* own = caller.find_document(document);
  if (!own) return responder->reject(command_not_allowed_text(command));
  if (auto decoded = check_framework_args(command, row->args, args); !decoded) return responder->reject(decoded.error());
  FrameworkArgs decoded(args);
  FrameworkCall call{*this, caller, *own, document, command, decoded, responder};
  FrameworkOutcome outcome = row->run(call);
  if (!outcome) return responder->reject(outcome.error());
  if (*outcome) responder->resolve(**outcome);
}

}  // namespace kova::framework
