#pragma once
// One call through the page command table, as the main window's page of the development origin makes it, with the
// fake host standing in for the application.
#include "app/dispatch.hpp"
#include "fakes/fake_host.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <ostream>

namespace kova::test {

struct Answer {
  int status = 0;
  std::string body;
  bool operator==(const Answer&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << answer.status << " " << answer.body;
  }
};

// The answer as it arrives; false when the table does not hold the command.
inline std::pair<bool, std::future<Answer>> start_page_call(core::ConfigState& state, framework::Host& host,
                                                            const std::string& command, const app::Json& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  framework::Invocation invocation{command, args, framework::WebviewRef{1, "main", "main"},
                                   std::make_shared<framework::Responder>([promise](int status, std::string body) {
                                     promise->set_value(Answer{status, std::move(body)});
                                   }),
                                   {}};
  const bool held = app::dispatch_page_command(invocation, state, host);
  return {held, std::move(future)};
}

inline Answer answer_of(std::future<Answer> future, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (future.wait_for(limit) != std::future_status::ready) return {-1, "no answer"};
  return future.get();
}

// Runs the call and waits for its one answer; none when the table does not hold the command.
inline std::optional<Answer> page_call(core::ConfigState& state, framework::Host& host, const std::string& command,
                                       const app::Json& args) {
  auto [held, future] = start_page_call(state, host, command, args);
  if (!held) return std::nullopt;
  return answer_of(std::move(future));
}

}  // namespace kova::test
