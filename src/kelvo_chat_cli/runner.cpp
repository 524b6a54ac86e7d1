#include "kelvo_chat_cli/runner.hpp"

#include <sys/wait.h>

#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::kelvo_chat_cli {
namespace {

// Cuts one output stream into chunks as its bytes arrive and hands each to the progress callback.
class LineCollector {
 public:
  LineCollector(std::string& sink, const ProgressFn& reader, const ProgressFn& progress, std::size_t cap)
      : sink_(sink), reader_(reader), progress_(progress), cap_(cap) {}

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
    // Whole lines are taken straight from the piece; only an unfinished last line waits in pending_.
    std::size_t begin = 0;
    if (!pending_.empty()) {
      const auto end = piece.find('\n');
      pending_.append(piece.substr(0, end));
      if (end == std::string_view::npos) return true;
      deliver_terminated(pending_);
      pending_.clear();
      begin = end + 1;
    }
    for (std::size_t end; (end = piece.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
      deliver_terminated(piece.substr(begin, end - begin));
    }
    pending_.append(piece.substr(begin));
    return true;
  }

 private:
  void deliver_terminated(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    deliver(line);
  }

  void deliver(std::string_view line) {
    if (!support::is_valid_utf8(line)) return;
    const std::size_t start = sink_.size();
    sink_.append(line);
    sink_.push_back('\n');
    const std::string_view chunk = std::string_view(sink_).substr(start);
    if (reader_) reader_(chunk);
    if (progress_) progress_(chunk);
  }

  std::string& sink_;
  const ProgressFn& reader_;
  const ProgressFn& progress_;
  std::size_t cap_;
  std::string pending_;  // the unfinished last line
  std::size_t received_ = 0;
};

}  // namespace

bool CliOutput::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<CliOutput, std::string> run_with_timeout(const CliCommand& command, std::chrono::seconds limit,
                                                       const ProgressFn& progress, const RunnerLimits& limits,
                                                       const ProgressFn& stdout_lines) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program.native());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  support::ProcessOptions options;
  options.cwd = command.cwd;
  options.env_changes = command.env;

  CliOutput output;
  const ProgressFn no_reader;
  LineCollector out(output.out, stdout_lines, progress, limits.output_cap);
  LineCollector err(output.err, no_reader, progress, limits.output_cap);
  bool exceeded = false;
  const support::OutputObserver observer = [&](support::OutputStream stream, std::string_view piece) {
    const bool within = (stream == support::OutputStream::out ? out : err).feed(piece);
    exceeded = exceeded || !within;
    return within;
  };
  // The lines are the output; run_process keeps no raw copy.
  // The answers after a failed wait or a time-out keep no output, so they come at once.
  const support::DrainRule drain{.limit = limits.drain, .per_stream = true, .after_failure = false};
  auto result = support::run_process(argv, options, limit, 0, drain, observer);
  if (!result) return std::unexpected("Failed to start kelvo chat CLI: " + result.error());
  if (result->timed_out) {
    return std::unexpected("Kelvo chat CLI timed out after " + std::to_string(limit.count()) + " seconds");
  }
  if (exceeded) {
    return std::unexpected("Kelvo chat CLI output exceeded " + std::to_string(limits.output_cap) + " bytes");
  }
  if (result->wait_error) return std::unexpected("Failed to poll kelvo chat CLI: " + *result->wait_error);
  output.wait_status = result->wait_status;
  return output;
}

}  // namespace kova::kelvo_chat_cli
