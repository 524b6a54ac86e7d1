#include "kelvo_chat_cli/runner.hpp"

#include <sys/wait.h>

#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::kelvo_chat_cli {
namespace {

// Cuts one output stream into chunks as its bytes arrive and hands each to the progress callback.
class LineCollector {
 public:
  LineCollector(std::string& sink, const ProgressFn& progress, std::size_t cap)
      : sink_(sink), progress_(progress), cap_(cap) {}

  // False once the stream has brought more than the cap.
  bool feed(std::string_view piece) {
    if (piece.empty()) {
      // A last line without a line end is a line all the same.
      if (!pending_.empty()) deliver(pending_);
      pending_.clear();
      return true;
    }
    received_ += piece.size();
    if (received_ > cap_) return false;
    pending_.append(piece);
    std::size_t begin = 0;
    std::size_t from = scanned_;
    for (std::size_t end; (end = pending_.find('\n', from)) != std::string::npos; from = begin) {
      std::string_view line(pending_.data() + begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      deliver(line);
      begin = end + 1;
    }
    pending_.erase(0, begin);
    scanned_ = pending_.size();
    return true;
  }

 private:
  void deliver(std::string_view line) {
    if (!support::is_valid_utf8(line)) return;
    const std::size_t start = sink_.size();
    sink_.append(line);
    sink_.push_back('\n');
    if (progress_) progress_(std::string_view(sink_).substr(start));
  }

  std::string& sink_;
  const ProgressFn& progress_;
  std::size_t cap_;
  std::string pending_;      // the unfinished last line
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no line end
  std::size_t received_ = 0;
};

}  // namespace

bool CliOutput::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<CliOutput, std::string> run_with_timeout(const CliCommand& command, std::chrono::seconds limit,
                                                       const ProgressFn& progress, const RunnerLimits& limits) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program.native());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  support::ProcessOptions options;
  options.cwd = command.cwd;
  options.env_changes = command.env;

  CliOutput output;
  LineCollector out(output.out, progress, limits.output_cap);
  LineCollector err(output.err, progress, limits.output_cap);
  bool exceeded = false;
  const support::OutputObserver observer = [&](support::OutputStream stream, std::string_view piece) {
    const bool within = (stream == support::OutputStream::out ? out : err).feed(piece);
    exceeded = exceeded || !within;
    return within;
  };
  // The lines are the output; run_process keeps no raw copy.
  auto result = support::run_process(argv, options, limit, 0, limits.drain, observer);
  if (!result) return std::unexpected("Failed to start kelvo chat CLI: " + result.error());
  if (result->timed_out) return std::unexpected("Kelvo chat CLI timed out after " + std::to_string(limit.count()) + " seconds");
  if (exceeded) return std::unexpected("Kelvo chat CLI output exceeded " + std::to_string(limits.output_cap) + " bytes");
  if (result->wait_error) return std::unexpected("Failed to poll kelvo chat CLI: " + *result->wait_error);
  output.wait_status = result->wait_status;
  return output;
}

}  // namespace kova::kelvo_chat_cli
