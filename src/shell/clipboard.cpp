/*
 * Fetches the clipboard's image through the main thread for a caller on another thread and turns
 * it into base64 PNG text within a byte limit. The source posts a request to the main thread and
 * blocks on a future that a shared one-shot reply fulfils. The reader then tests the sizes before
 * it encodes, so that encoding starts only for an image that could fit.
 */
#include "shell/clipboard.hpp"

#include <future>
#include <limits>
#include <memory>
#include <mutex>

#include "support/base64.hpp"

namespace kova::shell {
namespace {

// Deflate shrinks its input at most 1032-fold, so a PNG holds at least this many bytes: an image above the limit by
// this bound is refused before anything is encoded.
std::uint64_t smallest_possible_png(std::uint64_t width, std::uint64_t height) {
  constexpr std::uint64_t kMaxDeflateRatio = 1032;
  const std::uint64_t row = 1 + 4 * width;  // a filter byte, then four bytes per pixel
  // Divides instead of multiplying, as the product can pass 64 bits even for sides that fit in 32.
  // An image of 1920 by 1080 has rows of 7681 bytes, 8295480 in all, which gives a bound of 8038.
  if (height != 0 && row > std::numeric_limits<std::uint64_t>::max() / height)
    return std::numeric_limits<std::uint64_t>::max();
  return row * height / kMaxDeflateRatio;
}

class ClipboardReply {
 public:
  std::future<framework::ClipboardAnswer> future() { return promise_.get_future(); }
  void send(framework::ClipboardAnswer answer) {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(answer));
  }
  // Runs when the last holder lets go, so a callback dropped without an answer still wakes the
  // waiting thread.
  ~ClipboardReply() {
    if (!sent_) promise_.set_value(std::unexpected(std::string("The clipboard did not answer")));
  }

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::promise<framework::ClipboardAnswer> promise_;
};

}  // namespace

ClipboardSource native_clipboard_source(framework::Host& host) {
  return [&host]() -> framework::ClipboardAnswer {
    if (host.is_main_thread())
      return std::unexpected(std::string("The clipboard cannot be read from the main thread"));
    std::future<framework::ClipboardAnswer> future;
    {
      // Held by this block only until the request is posted: a reference kept during the wait
      // would stop the destructor from ever ending it.
      auto reply = std::make_shared<ClipboardReply>();
      future = reply->future();
      host.post_to_main([&host, reply] {
        host.request_clipboard_image([reply](framework::ClipboardAnswer answer) { reply->send(std::move(answer)); });
      });
    }
    return future.get();
  };
}

std::expected<std::optional<std::string>, std::string> read_clipboard_image(const ClipboardSource& source,
                                                                            std::size_t max_png_bytes) {
  auto answer = source();
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::optional<std::string>{};
  const framework::ClipboardImage& image = **answer;
  constexpr std::uint64_t k32 = std::numeric_limits<std::uint32_t>::max();
  if (image.width > k32 || image.height > k32) return std::unexpected(std::string("Image too large"));
  if (smallest_possible_png(image.width, image.height) > max_png_bytes)
    return std::unexpected(std::string("Image too large"));
  if (!image.encode_png) return std::unexpected(std::string("The clipboard image cannot be encoded"));
  auto png = image.encode_png(max_png_bytes);
  if (!png) {
    if (png.error().too_large) return std::unexpected(std::string("Image too large"));
    return std::unexpected(png.error().message);
  }
  // Checked again so that the limit holds whatever the encoder returns.
  if (png->size() > max_png_bytes) return std::unexpected(std::string("Image too large"));
  return std::optional<std::string>(support::base64_encode(*png));
}

}  // namespace kova::shell
