#include "framework/images.hpp"

#include "framework/gref.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kova::framework {
namespace {

constexpr std::size_t kChunkBytes = 64u << 10;
constexpr std::string_view kDecodeFailed = "Failed to decode the image: ";

unsigned char byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{byte_at(bytes, at)} << 24 | std::uint32_t{byte_at(bytes, at + 1)} << 16 |
         std::uint32_t{byte_at(bytes, at + 2)} << 8 | byte_at(bytes, at + 3);
}

std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return std::uint32_t{byte_at(bytes, at + 1)} << 8 | byte_at(bytes, at);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{byte_at(bytes, at + 3)} << 24 | std::uint32_t{byte_at(bytes, at + 2)} << 16 |
         std::uint32_t{byte_at(bytes, at + 1)} << 8 | byte_at(bytes, at);
}

// Whether the bytes end before the place their format marks as the end. The readers cannot tell: handed a file cut
// short, some stop with an error, but others answer a picture of what they had, or of nothing at all (the WebP
// reader answers the size from the header with every pixel zero). Bytes whose structure breaks before their end
// are no cut file; the reader refuses those itself.

// Chunks, each a length, a type, the data and a checksum, up to IEND.
bool png_cut_short(std::string_view bytes) {
  for (std::size_t at = 8; bytes.size() - at >= 12;) {
    const std::uint64_t length = be32(bytes, at);
    if (bytes.substr(at + 4, 4) == "IEND") return false;
    at += 12;
    if (length > bytes.size() - at) return true;
    at += length;
  }
  return true;
}

// Segments, each a marker and a length, and after each start of scan the coded data, up to the end-of-image marker.
bool jpeg_cut_short(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return byte_at(bytes, at); };
  std::size_t at = 2;
  while (at < bytes.size()) {
    if (byte(at) != 0xFF) return false;
    while (at < bytes.size() && byte(at) == 0xFF) ++at;  // fill bytes before a marker
    if (at >= bytes.size()) return true;
    const unsigned char marker = byte(at++);
    if (marker == 0xD9) return false;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // markers without a length
    if (bytes.size() - at < 2) return true;
    const std::size_t length = std::size_t{byte(at)} << 8 | byte(at + 1);
    if (length < 2) return false;
    if (length > bytes.size() - at) return true;
    at += length;
    if (marker != 0xDA) continue;
    // Coded data ends at the first marker that is neither a stuffed 0xFF nor a restart marker.
    while (at < bytes.size()) {
      if (byte(at) != 0xFF) {
        ++at;
      } else if (at + 1 < bytes.size() &&
                 (byte(at + 1) == 0x00 || (byte(at + 1) >= 0xD0 && byte(at + 1) <= 0xD7))) {
        at += 2;
      } else {
        break;
      }
    }
  }
  return true;
}

// Blocks after the screen descriptor and its colour table, each image's and extension's data in sized pieces, up to
// the trailer. Each frame must also lie inside the screen, as the format says: the reader sets a frame's pixels aside
// at the frame's own size, which the screen's size checked against the limit says nothing about, and takes a frame
// without pixels for a failed allocation after a critical warning.
bool gif_cut_short_or_misframed(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return byte_at(bytes, at); };
  const auto colour_table = [](unsigned char flags) -> std::size_t {
    return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0;
  };
  // False when the pieces run past the end.
  const auto skip_pieces = [&](std::size_t& at) {
    while (at < bytes.size()) {
      const std::size_t piece = byte(at++);
      if (piece == 0) return true;
      if (piece > bytes.size() - at) return false;
      at += piece;
    }
    return false;
  };
  if (bytes.size() < 13) return true;
  std::size_t at = 13 + colour_table(byte(10));
  while (at < bytes.size()) {
    const unsigned char block = byte(at++);
    if (block == 0x3B) return false;
    if (block == 0x21) {
      if (at >= bytes.size()) return true;
      ++at;  // the extension's label
    } else if (block == 0x2C) {
      if (bytes.size() - at < 10) return true;
      const std::uint32_t left = le16(bytes, at), top = le16(bytes, at + 2);
      const std::uint32_t width = le16(bytes, at + 4), height = le16(bytes, at + 6);
      if (width == 0 || height == 0 || left + width > le16(bytes, 6) || top + height > le16(bytes, 8)) return true;
      at += 9 + colour_table(byte(at + 8));
      ++at;  // the LZW code size
      if (at > bytes.size()) return true;
    } else {
      return false;
    }
    if (!skip_pieces(at)) return true;
  }
  return true;
}

// A RIFF file as long as its header says, its chunks inside it.
bool webp_cut_short(std::string_view bytes) {
  const std::uint64_t end = std::uint64_t{le32(bytes, 4)} + 8;
  if (end > bytes.size()) return true;
  for (std::uint64_t at = 12; at < end;) {
    if (end - at < 8) return false;
    const std::uint64_t length = le32(bytes, at + 4);
    at += 8;
    if (length > end - at) return false;
    at += length + (length & 1);
  }
  return false;
}

struct Format {
  const char* loader;
  // The size asked for once an image is known to be too large. The PNG, JPEG and GIF readers stop at a size of zero
  // before they allocate; the WebP reader ignores zero but decodes to the size asked for, so it is asked for one pixel.
  int refused_size;
  // Whether the reader must not see the bytes: they are cut short, or hold what it mishandles.
  bool (*refused)(std::string_view bytes);
};

constexpr Format kPng{"png", 0, png_cut_short}, kJpeg{"jpeg", 0, jpeg_cut_short},
    kGif{"gif", 0, gif_cut_short_or_misframed}, kWebp{"webp", 1, webp_cut_short};

const Format* format_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return &kPng;
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return &kJpeg;
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return &kGif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return &kWebp;
  return nullptr;
}

bool too_large(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes) {
  // width * height * 4 > max, without the product overflowing.
  const std::uint64_t pixels = max_rgba_bytes / 4;
  return height != 0 && width > pixels / height;
}

std::string mib_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB);
  const double mib = static_cast<double>(bytes) / kMiB;
  char text[32];
  std::snprintf(text, sizeof text, mib < 0.01 ? "%.2g" : "%.2f", mib);
  std::string out = text;
  if (out.find('.') != std::string::npos && out.find('e') == std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string too_large_text(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes) {
  return "The image is too large to decode: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels need more than " + mib_text(max_rgba_bytes) + " MiB";
}

struct SizeCheck {
  std::size_t max_rgba_bytes;
  int refused_size;
  bool refused = false;
  int width = 0, height = 0;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width < 0 || height < 0 ||
      !too_large(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), check->max_rgba_bytes)) {
    return;
  }
  check->refused = true;
  check->width = width;
  check->height = height;
  gdk_pixbuf_loader_set_size(loader, check->refused_size, check->refused_size);
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::string_view bytes, std::size_t max_rgba_bytes) {
  const Format* format = format_of(bytes);
  if (format == nullptr || format->refused(bytes))
    return std::unexpected(std::string("The bytes are not a PNG, JPEG, GIF or WebP image"));

  // Declared before the loader, so the loader, which calls back into it, goes first.
  SizeCheck check{max_rgba_bytes, format->refused_size};
  GErrorSlot create_error;
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(format->loader, create_error.out()));
  if (!loader) return std::unexpected(std::string(kDecodeFailed) + create_error.message("no reader for its type"));
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GErrorSlot write_error;
  bool written = true;
  for (std::size_t offset = 0; offset < bytes.size() && !check.refused; offset += kChunkBytes) {
    const std::size_t length = std::min(kChunkBytes, bytes.size() - offset);
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + offset), length,
                                 write_error.out())) {
      written = false;
      break;
    }
  }
  // Closed in every case, also after a refusal, whose complaint about the unfinished image means nothing here.
  GErrorSlot close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
  if (check.refused) return std::unexpected(too_large_text(check.width, check.height, max_rgba_bytes));
  if (!written) return std::unexpected(std::string(kDecodeFailed) + write_error.message("the reader stopped"));
  if (!closed) return std::unexpected(std::string(kDecodeFailed) + close_error.message("the reader stopped"));

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return std::unexpected(std::string(kDecodeFailed) + "no picture in it");
  return image_of_pixbuf(pixbuf, max_rgba_bytes);
}

std::expected<DecodedImage, std::string> image_of_pixbuf(GdkPixbuf* pixbuf, std::size_t max_rgba_bytes) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (width <= 0 || height <= 0) return std::unexpected(std::string(kDecodeFailed) + "no picture in it");
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4)) {
    return std::unexpected(std::string(kDecodeFailed) + "its pixels are in a layout this reader does not know");
  }
  // A decoder that never announced its size is held to the same limit before the copy is made.
  if (too_large(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_rgba_bytes)) {
    return std::unexpected(too_large_text(width, height, max_rgba_bytes));
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::size_t y = 0; y < image.height; ++y) {
    const guint8* from = pixels + y * stride;
    char* to = image.rgba.data() + y * row_bytes;
    if (channels == 4) {
      std::memcpy(to, from, row_bytes);
      continue;
    }
    for (std::size_t x = 0; x < image.width; ++x, from += 3, to += 4) {
      to[0] = static_cast<char>(from[0]);
      to[1] = static_cast<char>(from[1]);
      to[2] = static_cast<char>(from[2]);
      to[3] = static_cast<char>(0xFF);
    }
  }
  return image;
}

}  // namespace kova::framework
