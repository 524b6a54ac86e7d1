/*
 * Fetches the clipboard's picture through GTK and turns pixels into PNG bytes under a size cap.
 * request_clipboard_image starts an asynchronous request whose answer reaches on_image; that
 * checks the pixel format, adds alpha where it is lacking and hands on a ClipboardImage that is
 * encoded only when its encode_png is called. Raw pixels come in through encode_rgba_png instead.
 * Both paths end in encode_pixbuf, where append_png collects the output chunk by chunk.
 */
#include "framework/clipboard.hpp"

#include <gtk/gtk.h>

#include <limits>
#include <memory>

#include "framework/gref.hpp"

namespace kova::framework {
namespace {

struct PngSink {
  std::string bytes;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

gboolean append_png(const gchar* data, gsize count, GError** error, gpointer user) {
  auto* sink = static_cast<PngSink*>(user);
  // The subtraction cannot wrap, because a chunk is appended only when it fits, so `bytes` never
  // grows past `max_bytes`. With a cap of 100 and 90 bytes held, a chunk of 10 passes and one of
  // 11 stops the save.
  if (count > sink->max_bytes - sink->bytes.size()) {
    sink->too_large = true;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "Image too large");
    return FALSE;
  }
  sink->bytes.append(data, count);
  return TRUE;
}

PngResult encode_pixbuf(GdkPixbuf* pixbuf, std::size_t max_bytes) {
  PngSink sink;
  sink.max_bytes = max_bytes;
  GErrorSlot error;
  const gboolean ok = gdk_pixbuf_save_to_callback(pixbuf, append_png, &sink, "png", error.out(), nullptr);
  // The flag is asked first: a refused chunk makes the save fail as well, and only the flag tells
  // the cap from an encoder error.
  if (sink.too_large) return std::unexpected(PngError{true, "Image too large"});
  if (!ok) return std::unexpected(PngError{false, error.message("PNG encoding failed")});
  return std::move(sink.bytes);
}

// Every image is handed on with an alpha channel so that the PNG is always RGBA.
GRef<GdkPixbuf> with_alpha(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_has_alpha(pixbuf)) return GRef<GdkPixbuf>::retain(pixbuf);
  return GRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
}

struct PendingImage {
  std::function<void(ClipboardAnswer)> done;
};

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  // Takes back the object request_clipboard_image allocated, so every return below frees it.
  std::unique_ptr<PendingImage> pending(static_cast<PendingImage*>(data));
  if (!pixbuf) {
    pending->done(std::optional<ClipboardImage>{});
    return;
  }
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    pending->done(std::unexpected(std::string("Unsupported clipboard image format")));
    return;
  }
  GRef<GdkPixbuf> image = with_alpha(pixbuf);
  if (!image) {
    pending->done(std::unexpected(std::string("Failed to convert the clipboard image")));
    return;
  }
  ClipboardImage result;
  result.width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(image.get()));
  result.height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(image.get()));
  // The encoding runs on the reader's worker, which may also drop the last copy of the image.
  result.encode_png = [image = MainThreadShared<GRef<GdkPixbuf>>(std::move(image))](std::size_t max_bytes) {
    return encode_pixbuf(image->get(), max_bytes);
  };
  pending->done(std::optional<ClipboardImage>(std::move(result)));
}

}  // namespace

void request_clipboard_image(std::function<void(ClipboardAnswer)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) {
    done(std::unexpected(std::string("The system clipboard is not available")));
    return;
  }
  gtk_clipboard_request_image(clipboard, on_image, new PendingImage{std::move(done)});
}

PngResult encode_rgba_png(std::uint32_t width, std::uint32_t height, const std::string& rgba, std::size_t max_bytes) {
  // Keeps the row stride, width * 4, within an int. With both sides this small the 64-bit product
  // below cannot overflow either; a 2 x 3 image must bring exactly 24 bytes.
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      rgba.size() != static_cast<std::uint64_t>(width) * height * 4) {
    return std::unexpected(PngError{false, "Invalid image dimensions"});
  }
  GBytesPtr bytes{g_bytes_new(rgba.data(), rgba.size())};
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                 static_cast<int>(width), static_cast<int>(height),
                                                                 static_cast<int>(width) * 4));
  if (!pixbuf) return std::unexpected(PngError{false, "Invalid image dimensions"});
  return encode_pixbuf(pixbuf.get(), max_bytes);
}

}  // namespace kova::framework
