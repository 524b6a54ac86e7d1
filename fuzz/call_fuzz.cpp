// The whole check of a page call: the posted message's bytes and the caller's place, to the answer text.
#include "framework/call_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kova::framework;

namespace {

void must_be_json(const std::string& answer) {
  if (!nlohmann::json::accept(answer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const PermissionTable permissions = [] {
    PermissionTable table;
    table.grant("granted", {CallerOrigin::builtin(), CallerOrigin::remote("http://127.0.0.1:3000")}, {"main"});
    table.grant("kova:event|listen", {CallerOrigin::remote("http://127.0.0.1:3000")}, {"main"});
    return table;
  }();
  static const std::set<std::string, std::less<>> known{"granted", "ungranted"};
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (data.size() < 2) return 0;
  // The first byte picks the caller's place, the second its top page's origin; the rest is the message.
  const auto place = static_cast<unsigned char>(data[0]);
  static const char* const tops[] = {"http://127.0.0.1:3000/", "kova://localhost/index.html", "http://a.example/",
                                     "about:blank"};
  const char* top = tops[static_cast<unsigned char>(data[1]) % 4];
  data.remove_prefix(2);
  auto message = read_call_message(data);
  if (!message) {
    must_be_json(json_text(message.error().text));
    return 0;
  }
  // A document's notice carries no command and no arguments; the host only files it under its webview.
  if (message->notice) return 0;
  CallRequest request{message->command, message->origin, std::nullopt};
  if (place & 1) {
    request.site = CallSite{(place & 2) != 0, CallerPlace{(place & 4) ? "main" : "other", (place & 8) != 0},
                            caller_origin_of_url(top)};
  }
  auto checked = CallRules(permissions, known).check(request);
  if (!checked) {
    must_be_json(json_text(checked.error().text));
    return 0;
  }
  auto args = parse_call_body(checked->command, message->arguments);
  if (!args) {
    must_be_json(json_text(args.error().text));
  } else {
    must_be_json(args->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return 0;
}
