// The whole check of a page call: name bytes, headers, the caller's place and body bytes, to the answer text.
#include "framework/call_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kova::framework;

namespace {

std::string_view take_line(std::string_view& data) {
  const auto end = data.find('\n');
  std::string_view line = data.substr(0, end);
  data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  return line;
}

std::optional<std::string> header(std::string_view line) {
  if (line == "-") return std::nullopt;
  return std::string(line);
}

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
  if (data.empty()) return 0;
  const auto place = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  CallRequest request;
  request.method = take_line(data);
  request.command = take_line(data);
  request.invoke_header = header(take_line(data));
  request.origin_header = header(take_line(data));
  const std::string top(take_line(data));
  if (place & 1) {
    request.site = CallSite{(place & 2) != 0, CallerPlace{(place & 4) ? "main" : "other", (place & 8) != 0},
                            caller_origin_of_url(top)};
  }
  auto checked = CallRules(permissions, known).check(request);
  if (!checked) {
    must_be_json(json_text(checked.error().text));
    return 0;
  }
  auto args = parse_call_body(checked->command, data);
  if (!args) {
    must_be_json(json_text(args.error().text));
  } else {
    must_be_json(args->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return 0;
}
