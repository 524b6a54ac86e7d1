#include "framework/images.hpp"

#include "framework/gref.hpp"
#include "framework/image_decoders.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kova::framework {
namespace {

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

// The sizes an image's header declares: its picture and each of its frames, known before any reader sees the
// bytes. A reader sets aside room for what the header declares, and some set aside a whole picture for every frame, so
// a few bytes that declare a huge size cost seconds and gigabytes once a reader has them.
struct Declared {
  std::size_t max_rgba_bytes;
  std::optional<ImageSize> picture;
  std::optional<ImageSize> too_large;  // the first size declared past the bound

  void frame(std::uint64_t width, std::uint64_t height) {
    if (!too_large && too_large_size(width, height, max_rgba_bytes)) too_large = ImageSize{width, height};
  }
  void whole(std::uint64_t width, std::uint64_t height) {
    if (!picture) picture = ImageSize{width, height};
    frame(width, height);
  }
};

// Whether the bytes end before the place their format marks as the end, and what their headers declare on the way.
// The readers cannot tell a file cut short: handed one, some stop with an error, but others answer a picture of what
// they had, or of nothing at all (the WebP reader answers the size from the header with every pixel zero). Bytes
// whose structure breaks before their end are no cut file; the reader refuses those itself.

// The checksum a PNG chunk ends with, of its type and data.
std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Chunks, each a length, a type, the data and a checksum, up to IEND: the header's size, and the size of every frame
// of an animation. A chunk whose checksum fails declares nothing: the reader refuses it before it sets anything aside.
bool png_cut_short(std::string_view bytes, Declared& declared) {
  for (std::size_t at = 8; bytes.size() - at >= 12;) {
    const std::uint64_t length = be32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "IEND") return false;
    const std::size_t data = at + 8;
    at += 12;
    if (length > bytes.size() - at) return true;
    at += length;
    // The header declares the picture even when its checksum is wrong, which the decoder then reports; a frame
    // whose checksum is wrong is one no reader takes.
    if (type == "IHDR" && length >= 8) declared.whole(be32(bytes, data), be32(bytes, data + 4));
    if (type == "fcTL" && length >= 12 && png_crc(bytes.substr(data - 4, length + 4)) == be32(bytes, data + length)) {
      declared.frame(be32(bytes, data + 4), be32(bytes, data + 8));
    }
  }
  return true;
}

// Segments, each a marker and a length, and after each start of scan the coded data, up to the end-of-image marker.
// Every start of frame says the picture's size.
bool jpeg_cut_short(std::string_view bytes, Declared& declared) {
  const auto byte = [&](std::size_t at) { return byte_at(bytes, at); };
  const auto be16 = [&](std::size_t at) { return std::uint32_t{byte(at)} << 8 | byte(at + 1); };
  std::size_t at = 2;
  while (at < bytes.size()) {
    // Bytes between segments are passed over up to the next marker, as the codec passes them over.
    if (byte(at) != 0xFF) {
      ++at;
      continue;
    }
    while (at < bytes.size() && byte(at) == 0xFF) ++at;  // fill bytes before a marker
    if (at >= bytes.size()) return true;
    const unsigned char marker = byte(at++);
    if (marker == 0x00) continue;  // a stuffed byte, no marker
    if (marker == 0xD9) return false;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // markers without a length
    if (bytes.size() - at < 2) return true;
    const std::size_t length = be16(at);
    if (length < 2) return false;
    if (length > bytes.size() - at) return true;
    // C4, C8 and CC share the range of the start-of-frame markers but are tables.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && length >= 7) declared.whole(be16(at + 5), be16(at + 3));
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
// without pixels for a failed allocation after a critical warning. So the screen's size bounds every frame's.
bool gif_cut_short_or_misframed(std::string_view bytes, Declared& declared) {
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
  declared.whole(le16(bytes, 6), le16(bytes, 8));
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

std::uint32_t le24(std::string_view bytes, std::size_t at) {
  return std::uint32_t{byte_at(bytes, at + 2)} << 16 | std::uint32_t{byte_at(bytes, at + 1)} << 8 | byte_at(bytes, at);
}

// One chunk of a RIFF file: its type and where its data lies.
struct RiffChunk {
  std::string_view type;
  std::size_t data, length;
};

// Calls `each` for every chunk from `at` to `end` that lies whole inside them; false when one does not.
template <typename F>
bool riff_chunks(std::string_view bytes, std::size_t at, std::size_t end, F&& each) {
  while (at < end) {
    if (end - at < 8) return false;
    const std::size_t length = le32(bytes, at + 4);
    if (length > end - at - 8) return false;
    each(RiffChunk{bytes.substr(at, 4), at + 8, length});
    at += 8 + length + (length & 1);
  }
  return true;
}

// The size a lossy or a lossless bitstream gives its picture.
void webp_bitstream_size(std::string_view bytes, const RiffChunk& chunk, Declared& declared, bool whole) {
  std::optional<ImageSize> size;
  if (chunk.type == "VP8 " && chunk.length >= 10 && bytes.substr(chunk.data + 3, 3) == "\x9d\x01\x2a") {
    size = ImageSize{le16(bytes, chunk.data + 6) & 0x3FFFu, le16(bytes, chunk.data + 8) & 0x3FFFu};
  } else if (chunk.type == "VP8L" && chunk.length >= 5 && byte_at(bytes, chunk.data) == 0x2F) {
    const std::uint32_t bits = le32(bytes, chunk.data + 1);
    size = ImageSize{(bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
  }
  if (!size) return;
  if (whole) {
    declared.whole(size->width, size->height);
  } else {
    declared.frame(size->width, size->height);
  }
}

// A RIFF file as long as its header says, its chunks inside it: the extended header's canvas, else the one
// bitstream's size, and every frame of an animation with the bitstream inside it.
bool webp_cut_short(std::string_view bytes, Declared& declared) {
  const std::uint64_t end = std::uint64_t{le32(bytes, 4)} + 8;
  if (end > bytes.size()) return true;
  bool first = true;
  riff_chunks(bytes, 12, end, [&](const RiffChunk& chunk) {
    if (first && chunk.type == "VP8X" && chunk.length >= 10)
      declared.whole(std::uint64_t{le24(bytes, chunk.data + 4)} + 1, std::uint64_t{le24(bytes, chunk.data + 7)} + 1);
    webp_bitstream_size(bytes, chunk, declared, first);
    if (chunk.type == "ANMF" && chunk.length >= 16) {
      declared.frame(std::uint64_t{le24(bytes, chunk.data + 6)} + 1, std::uint64_t{le24(bytes, chunk.data + 9)} + 1);
      riff_chunks(bytes, chunk.data + 16, chunk.data + chunk.length,
                  [&](const RiffChunk& inner) { webp_bitstream_size(bytes, inner, declared, false); });
    }
    first = false;
  });
  return false;
}

struct Format {
  // Whether the decoder must not see the bytes: they are cut short, or hold what it mishandles. Notes on the way what
  // their headers declare.
  bool (*refused)(std::string_view bytes, Declared& declared);
  std::expected<DecodedImage, std::string> (*decode)(std::string_view bytes, std::size_t max_rgba_bytes);
};

constexpr Format kPng{png_cut_short, decoders::png}, kJpeg{jpeg_cut_short, decoders::jpeg},
    kGif{gif_cut_short_or_misframed, decoders::gif}, kWebp{webp_cut_short, decoders::webp};

const Format* format_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return &kPng;
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return &kJpeg;
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return &kGif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return &kWebp;
  return nullptr;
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

}  // namespace

std::string decode_failed_text(std::string_view cause) { return "Failed to decode the image: " + std::string(cause); }

bool too_large_size(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes) {
  // width * height * 4 > max, without the product overflowing.
  const std::uint64_t pixels = max_rgba_bytes / 4;
  return height != 0 && width > pixels / height;
}

std::string too_large_text(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes) {
  return "The image is too large to decode: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels need more than " + mib_text(max_rgba_bytes) + " MiB";
}

std::expected<ImageSize, std::string> check_image(std::string_view bytes, std::size_t max_rgba_bytes) {
  const Format* format = format_of(bytes);
  Declared declared{max_rgba_bytes, {}, {}};
  // Headers that never declare the picture's size (a JPEG that ends before its frame) hold no picture to read.
  if (format == nullptr || format->refused(bytes, declared) || !declared.picture) {
    return std::unexpected(std::string("The bytes are not a PNG, JPEG, GIF or WebP image"));
  }
  if (declared.too_large) {
    return std::unexpected(too_large_text(declared.too_large->width, declared.too_large->height, max_rgba_bytes));
  }
  return *declared.picture;
}

std::expected<DecodedImage, std::string> decode_image(std::string_view bytes, std::size_t max_rgba_bytes) {
  if (auto checked = check_image(bytes, max_rgba_bytes); !checked) return std::unexpected(checked.error());
  return format_of(bytes)->decode(bytes, max_rgba_bytes);
}

std::expected<DecodedImage, std::string> image_of_pixbuf(GdkPixbuf* pixbuf, std::size_t max_rgba_bytes) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (width <= 0 || height <= 0) return std::unexpected(decode_failed_text("no picture in it"));
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4)) {
    return std::unexpected(decode_failed_text("its pixels are in a layout this reader does not know"));
  }
  // A decoder that never announced its size is held to the same limit before the copy is made.
  if (too_large_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_rgba_bytes)) {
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
