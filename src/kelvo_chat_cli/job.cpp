/*
 * Carries one chat request from trimmed input to an answer or an error text. run_job picks a
 * working directory, writes the images, builds the command and runs it, and a step that fails ends
 * the job with its text before the next one starts. The program's output goes to an AnswerReader
 * and, for models other than wexil, to the page as well; answer_of then picks the reader's answer
 * or an error text.
 */
#include "kelvo_chat_cli/job.hpp"

#include <system_error>

#include "kelvo_chat_cli/answer.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/xdg.hpp"

namespace kova::kelvo_chat_cli {
namespace fs = std::filesystem;
namespace {

// The home directory wins when it exists. A failed check there only falls through, since
// current_path sets ec afresh.
std::expected<fs::path, std::string> working_directory() {
  std::error_code ec;
  if (auto home = support::home_dir(); home && fs::is_directory(*home, ec)) return *home;
  fs::path current = fs::current_path(ec);
  if (ec) return std::unexpected("Failed to resolve working directory: " + ec.message());
  if (!fs::is_directory(current, ec)) {
    return std::unexpected(std::string("No safe working directory is available for kelvo chat jobs."));
  }
  return current;
}

// Any id but the two named reads as codex, so a model with its own output format needs a case
// here.
AnswerFormat format_of(std::string_view model) {
  if (model == kClaudeModel) return AnswerFormat::claude;
  if (model == kWexilModel) return AnswerFormat::wexil;
  return AnswerFormat::codex;
}

// The runner keeps only lines that are UTF-8, so the output is text as it is.
std::expected<std::string, std::string> answer_of(std::string_view model, const CliOutput& output,
                                                  const AnswerReader& reader) {
  if (output.succeeded()) return reader.answer();
  // Blank text doesn't count: with only a newline in err and "quota reached" in out, the error is
  // "quota reached"; with both blank it is the exit status.
  if (auto text = support::trim(output.err); !text.empty()) return std::unexpected(std::string(text));
  if (auto text = support::trim(output.out); !text.empty()) return std::unexpected(std::string(text));
  return std::unexpected(std::string(model) + " exited with status: " +
                         support::describe_wait_status(output.wait_status));
}

std::expected<std::string, std::string> run_job(const KelvoChatRequest& request, const KelvoChatContext& context) {
  const std::string model(support::trim(request.model_name));
  const std::string prompt(support::trim(request.prompt));
  if (prompt.empty()) return std::unexpected(std::string("Kelvo chat job did not include a prompt."));
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  // The command carries paths into this folder, so it must last until the program has ended; an
  // early return below removes it through the destructor.
  auto images = prepare_kelvo_images(request.images);
  if (!images) return std::unexpected(images.error());

  BuildOptions build;
  build.find_wexil = context.find_wexil;
  build.registration_limit = context.registration_limit;
  auto command = build_kelvo_chat_command(model, prompt, *cwd, request.mcp_api_key, request.mcp_pat,
                                          context.server_url, images->dir(), images->paths(), build);
  if (!command) return std::unexpected(command.error());

  // The runner checks the limit between lines, so a wait for slow pages must end when the limit does.
  const auto deadline = std::chrono::steady_clock::now() + context.limit;
  // Stays empty for wexil or without an emitter; the answer is still read through the separate
  // callback below.
  ProgressFn progress;
  if (model != kWexilModel && context.emit) {
    progress = [&context, deadline](std::string_view chunk) {
      // A page that misses a line still gets the answer; the run must go on.
      try {
        context.emit(kProgressEvent, nlohmann::ordered_json{{"chunk", std::string(chunk)}});
        if (context.wait_for_room) context.wait_for_room(deadline);
      } catch (...) {
      }
    };
  }
  // The answer is read while the program writes, not after it has ended.
  AnswerReader reader(format_of(model));
  const ProgressFn read = [&reader](std::string_view chunk) { reader.feed(chunk); };
  auto output = run_with_timeout(*command, context.limit, progress, context.runner, read);
  // The folder goes as soon as the run returns, whether or not it succeeded.
  images->release();
  if (!output) return std::unexpected(output.error());
  return answer_of(model, *output, reader);
}

}  // namespace

std::expected<std::string, std::string> run_kelvo_chat_model(const KelvoChatRequest& request,
                                                            const KelvoChatContext& context) {
  try {
    return run_job(request, context);
  } catch (const std::exception& e) {
    // By now unwinding has destroyed run_job's locals, the image folder with them.
    return std::unexpected("Kelvo chat task failed: " + std::string(e.what()));
  }
}

}  // namespace kova::kelvo_chat_cli
