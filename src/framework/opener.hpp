#pragma once
// The desktop's default handler for URLs, files and folders (xdg-open), started by argv with the target as its only
// argument.
#include <chrono>
#include <expected>
#include <string>

namespace kova::framework {

// Starts the handler without waiting for it; the error is the cause when it could not be started. A target that
// starts with "-" is refused, since the handler would read it as an option.
std::expected<void, std::string> open_externally(const std::string& target);

// Starts the handler and waits for it to exit, for at most `limit`, then goes on without killing it (it may be running
// the viewer itself); its failures are dropped.
void open_externally_and_wait(const std::string& target, std::chrono::milliseconds limit);

}  // namespace kova::framework
