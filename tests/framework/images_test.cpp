#include "framework/images.hpp"

#include "framework/gref.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kova::framework {
namespace {

using Sample = std::uint8_t (*)(int x, int y, int channel);

std::uint8_t smooth(int x, int y, int channel) {
  const int values[] = {20 + x * 12, 40 + y * 16, 200 - x * 6, 255 - y * 20};
  return static_cast<std::uint8_t>(values[channel]);
}

// Pixels that do not compress, so the file spans several of the pieces the decoder is fed.
std::uint8_t noise(int x, int y, int channel) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(channel) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(h);
}

GRef<GdkPixbuf> picture(int width, int height, bool alpha, Sample sample) {
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
  const int channels = alpha ? 4 : 3, stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) pixels[y * stride + x * channels + c] = sample(x, y, c);
    }
  }
  return pixbuf;
}

std::string expected_rgba(int width, int height, bool alpha, Sample sample) {
  std::string rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) rgba += static_cast<char>(c == 3 && !alpha ? 255 : sample(x, y, c));
    }
  }
  return rgba;
}

std::string saved(const GRef<GdkPixbuf>& pixbuf, const char* type, const char* key = nullptr,
                  const char* value = nullptr) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GErrorSlot error;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, error.out(), key, value, nullptr)) {
    ADD_FAILURE() << "saving as " << type << ": " << error.message("no reason given");
    return {};
  }
  const GCharPtr owned(buffer);
  return std::string(buffer, size);
}

// A 3x2 GIF89a: a two-colour table (red, green), no transparency, the pixel at (1, 0) green and the rest red.
const std::string kGif(
    "GIF89a\x03\x00\x02\x00\xf0\x00\x00"
    "\xff\x00\x00\x00\xff\x00"
    "\x21\xf9\x04\x00\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x03\x00\x02\x00\x00"
    "\x02\x03\x44\x80\x50\x00\x3b",
    44);

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A real PNG whose header claims another size, with the header's checksum made to match.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = saved(picture(4, 4, false, smooth), "png");
  put_be32(png, 16, width);
  put_be32(png, 20, height);
  put_be32(png, 29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = saved(picture(4, 4, false, smooth), "jpeg");
  const auto frame = jpeg.find("\xff\xc0");
  if (frame == std::string::npos) return {};
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width);
  return jpeg;
}

std::string gif_claiming(std::uint16_t width, std::uint16_t height) {
  std::string gif = kGif;
  for (std::size_t at : {std::size_t{6}, std::size_t{0x1b + 5}}) {
    gif[at] = static_cast<char>(width);
    gif[at + 1] = static_cast<char>(width >> 8);
    gif[at + 2] = static_cast<char>(height);
    gif[at + 3] = static_cast<char>(height >> 8);
  }
  return gif;
}

// A lossy WebP's frame header holds 14-bit sizes right after its start code.
std::string webp_claiming(std::uint16_t width, std::uint16_t height) {
  std::string webp = saved(picture(4, 4, false, smooth), "webp");
  if (webp.substr(12, 4) != "VP8 " || webp.substr(23, 3) != "\x9d\x01\x2a") return {};
  webp[26] = static_cast<char>(width);
  webp[27] = static_cast<char>(width >> 8);
  webp[28] = static_cast<char>(height);
  webp[29] = static_cast<char>(height >> 8);
  return webp;
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string le24(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16)};
}

std::string be32_text(std::uint32_t value) {
  std::string bytes(4, '\0');
  put_be32(bytes, 0, value);
  return bytes;
}

std::string riff_chunk(const std::string& type, const std::string& data) {
  std::string chunk = type + std::string(4, '\0') + data;
  put_le32(chunk, 4, static_cast<std::uint32_t>(data.size()));
  if (data.size() % 2) chunk += '\0';
  return chunk;
}

std::string webp_of(const std::string& chunks) {
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBP" + chunks;
  put_le32(webp, 4, static_cast<std::uint32_t>(webp.size() - 8));
  return webp;
}

// A 2x2 lossless WebP: red, green, then blue, white.
const std::string kLosslessWebp(
    "\x52\x49\x46\x46\x2c\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c\x1f\x00\x00\x00\x2f\x01\x40\x00\x00\x1f\x20\x10"
    "\x48\xde\x1f\x3a\x8d\xf9\x17\x10\x14\xfc\x1f\xdd\xfc\x47\x64\x0f\xe0\x06\x0c\x11\xfd\x0f\x01\x00",
    52);

// The chunks of a still WebP after its file header: the bitstream an animation's frame holds.
std::string webp_frame_chunks(const std::string& webp) { return webp.substr(12); }

struct AnimationFrame {
  std::uint32_t x, y, width, height;
  std::string chunks;
};

// An animated WebP of `frames` on a canvas of the given size.
std::string animated_webp(std::uint32_t width, std::uint32_t height, const std::vector<AnimationFrame>& frames) {
  std::string chunks = riff_chunk("VP8X", std::string("\x12\0\0\0", 4) + le24(width - 1) + le24(height - 1));
  chunks += riff_chunk("ANIM", std::string(6, '\0'));
  for (const auto& f : frames) {
    chunks += riff_chunk("ANMF", le24(f.x / 2) + le24(f.y / 2) + le24(f.width - 1) + le24(f.height - 1) +
                                     le24(100) + std::string(1, '\0') + f.chunks);
  }
  return webp_of(chunks);
}

std::string lossy_webp_frame(int width, int height, Sample sample) {
  return webp_frame_chunks(saved(picture(width, height, false, sample), "webp", "quality", "100"));
}

// A lossless bitstream's header alone, declaring a size: enough for any reader to set the pixels aside.
std::string lossless_header_claiming(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t bits = (width - 1) | (height - 1) << 14;
  std::string data = "\x2f" + std::string(4, '\0') + std::string(16, '\0');
  put_le32(data, 1, bits);
  return riff_chunk("VP8L", data);
}

// A PNG chunk with its checksum.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return be32_text(static_cast<std::uint32_t>(data.size())) + body +
         be32_text(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A real PNG made an animation with one frame of the given size after its header.
std::string apng_with_frame(std::uint32_t width, std::uint32_t height) {
  const std::string png = saved(picture(4, 4, false, smooth), "png");
  const std::size_t after_header = 8 + 25;
  const std::string frame = be32_text(0) + be32_text(width) + be32_text(height) + be32_text(0) + be32_text(0) +
                            std::string("\0\1\0\1\0\0", 6);
  return png.substr(0, after_header) + png_chunk("acTL", be32_text(1) + be32_text(0)) + png_chunk("fcTL", frame) +
         png.substr(after_header);
}

// Bytes after a JPEG's first segment that start no marker: the codec passes over them to the next one.
std::string jpeg_with_stray_bytes() {
  std::string jpeg = saved(picture(7, 5, false, smooth), "jpeg", "quality", "100");
  const std::size_t length = std::size_t{static_cast<std::uint8_t>(jpeg[4])} << 8 | static_cast<std::uint8_t>(jpeg[5]);
  const std::size_t after_first = 4 + length;
  return jpeg.insert(after_first, "\x02\x00\xff\x00");
}

int largest_difference(const std::string& a, const std::string& b) {
  int largest = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    largest = std::max(largest, std::abs(static_cast<std::uint8_t>(a[i]) - static_cast<std::uint8_t>(b[i])));
  }
  return largest;
}

TEST(Images, DecodesEachFormatToPackedRgba) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
    std::string rgba;
    int tolerance;
  };
  const std::string red("\xff\x00\x00\xff", 4), green("\x00\xff\x00\xff", 4);
  const std::vector<Case> cases = {
      {"png with alpha", saved(picture(7, 5, true, smooth), "png"), 7, 5, expected_rgba(7, 5, true, smooth), 0},
      // Three bytes a pixel leave the decoder's rows padded past 21 bytes.
      {"png without alpha", saved(picture(7, 5, false, smooth), "png"), 7, 5, expected_rgba(7, 5, false, smooth), 0},
      {"png in many pieces", saved(picture(256, 192, false, noise), "png"), 256, 192,
       expected_rgba(256, 192, false, noise), 0},
      {"jpeg", saved(picture(7, 5, false, smooth), "jpeg", "quality", "100"), 7, 5, expected_rgba(7, 5, false, smooth),
       12},
      {"webp", saved(picture(7, 5, false, smooth), "webp", "quality", "100"), 7, 5, expected_rgba(7, 5, false, smooth),
       12},
      {"gif", kGif, 3, 2, red + green + red + red + red + red, 0},
      {"jpeg with stray bytes between its segments", jpeg_with_stray_bytes(), 7, 5, expected_rgba(7, 5, false, smooth),
       12},
  };
  ASSERT_GT(cases[2].bytes.size(), 2u * 64 * 1024);
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    // What the header declares is what the decode gives, so a page's bounds can be held before any decode.
    EXPECT_EQ(check_image(c.bytes), (ImageSize{c.width, c.height})) << c.name;
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    ASSERT_EQ(image->rgba.size(), c.rgba.size()) << c.name;
    if (c.tolerance == 0) {
      EXPECT_TRUE(image->rgba == c.rgba)
          << c.name << ": pixels differ by up to " << largest_difference(image->rgba, c.rgba);
    } else {
      EXPECT_LE(largest_difference(image->rgba, c.rgba), c.tolerance) << c.name;
      for (std::size_t alpha = 3; alpha < image->rgba.size(); alpha += 4) {
        ASSERT_EQ(image->rgba[alpha], '\xff') << c.name << ": byte " << alpha;
      }
    }
  }
}

// The picture the toolkit's own image reader makes of the bytes, the way a page's image looked before the decoders
// were ours.
std::expected<DecodedImage, std::string> toolkit_reading(const std::string& bytes, const char* type) {
  GErrorSlot error;
  const auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(type, error.out()));
  if (!loader) return std::unexpected("no reader for " + std::string(type));
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), error.out());
  GErrorSlot close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
  if (!written || !closed) return std::unexpected(std::string("the toolkit's reader failed"));
  return image_of_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// One picture in each form a page may send it (palettes, grey of 1 to 16 bits, transparency, interlacing, progressive
// and CMYK JPEG, lossless and animated WebP, animated GIF), and GIFs whose codes sit at the edges of LZW, each read
// to the same pixels the toolkit's reader gives, or refused where it refuses them.
TEST(Images, ReadsEachFormOfAPictureAsTheToolkitsReaderDoes) {
  const std::filesystem::path folder = std::filesystem::path(KOVA_SOURCE_DIR) / "tests/framework/images";
  const std::vector<std::pair<std::string, const char*>> types = {
      {".png", "png"}, {".jpg", "jpeg"}, {".gif", "gif"}, {".webp", "webp"}};
  int read = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto type = std::ranges::find_if(types, [&](const auto& t) { return t.first == entry.path().extension(); });
    if (type == types.end()) continue;
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << name;
    auto ours = decode_image(bytes);
    auto toolkits = toolkit_reading(bytes, type->second);
    ASSERT_EQ(ours.has_value(), toolkits.has_value())
        << name << ": " << (ours ? "read here, not by the toolkit" : "read by the toolkit, not here: " + ours.error());
    if (!ours) {
      EXPECT_TRUE(ours.error().starts_with("Failed to decode the image: ")) << name << ": " << ours.error();
      ++refused;
      continue;
    }
    ++read;
    EXPECT_EQ(std::make_pair(ours->width, ours->height), std::make_pair(toolkits->width, toolkits->height)) << name;
    EXPECT_EQ(check_image(bytes), (ImageSize{ours->width, ours->height})) << name;
    EXPECT_TRUE(ours->rgba == toolkits->rgba)
        << name << ": pixels differ by up to " << largest_difference(ours->rgba, toolkits->rgba);
  }
  // Every form was there to be read, and the refusals are the few files that break the format.
  EXPECT_GE(read, 50);
  EXPECT_EQ(refused, 3);
}

TEST(Images, RefusesBytesOfOtherFormats) {
  const auto picture_as = [](const char* type) { return saved(picture(2, 2, false, smooth), type); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"/>"},
      {"svg with declaration", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"bmp", picture_as("bmp")},
      {"tiff", picture_as("tiff")},
      {"ico", picture_as("ico")},
      {"text", "hello"},
      {"nothing", ""},
      {"riff of another kind", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16)},
      {"riff too short to say", "RIFF\x24"},
      {"gif of no known version", "GIF88a\x03\x00\x02\x00"},
      {"part of the png signature", "\x89PNG\r\n\x1a"},
      {"part of the jpeg signature", "\xff\xd8"},
      {"jpeg that ends before its frame", "\xff\xd8\xff\xd9"},
  };
  for (const auto& [name, bytes] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image) << name << " was decoded";
    EXPECT_EQ(image.error(), "The bytes are not a PNG, JPEG, GIF or WebP image") << name;
  }
}

TEST(Images, BrokenDataOfAKnownFormatFailsToDecode) {
  const std::string png = saved(picture(7, 5, true, smooth), "png");
  const std::string jpeg = saved(picture(7, 5, false, smooth), "jpeg");
  std::string bad_header = png;
  bad_header[30] ^= 0x01;  // the header's checksum no longer matches it
  std::string scrambled = jpeg;
  for (std::size_t i = jpeg.size() / 3; i < 2 * jpeg.size() / 3; ++i) scrambled[i] ^= 0x5a;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"png header checksum", bad_header},
      {"jpeg scrambled", scrambled},
  };
  for (const auto& [name, bytes] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image) << name << " was decoded";
    EXPECT_TRUE(image.error().starts_with("Failed to decode the image: ")) << name << ": " << image.error();
    EXPECT_GT(image.error().size(), std::string("Failed to decode the image: ").size()) << name;
  }
}

// A file cut short is no image, whatever its reader makes of the part it got: some readers stop with an error, but
// others answer a picture of the rows they had, or of none (a WebP cut after its frame header has its size and
// every pixel zero).
TEST(Images, AFileCutShortIsNotAnImage) {
  const std::string png = saved(picture(64, 48, false, noise), "png");
  const std::string jpeg = saved(picture(64, 48, false, smooth), "jpeg");
  const std::string small_webp = saved(picture(3, 2, false, smooth), "webp");
  const std::string webp = saved(picture(64, 48, false, noise), "webp");
  struct Case {
    const char* name;
    const std::string& whole;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"png signature only", png, 8},
      {"png cut in its pixels", png, png.size() / 2},
      {"png without its end", png, png.size() - 12},
      {"png cut in its last checksum", png, png.size() - 1},
      {"jpeg cut in half", jpeg, jpeg.size() / 2},
      {"jpeg without its end marker", jpeg, jpeg.size() - 2},
      {"gif cut after its screen", kGif, 13},
      {"gif cut in its picture", kGif, kGif.size() - 4},
      {"gif without its trailer", kGif, kGif.size() - 1},
      {"webp cut in its header", small_webp, 24},
      {"webp cut after its frame header", small_webp, 30},
      {"webp cut in its pixels", webp, webp.size() / 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(decode_image(c.whole)) << c.name << ": the whole file does not decode";
    ASSERT_LT(c.length, c.whole.size()) << c.name;
    auto image = decode_image(std::string_view(c.whole).substr(0, c.length));
    ASSERT_FALSE(image) << c.name << " was decoded to " << image->width << "x" << image->height;
    EXPECT_EQ(image.error(), "The bytes are not a PNG, JPEG, GIF or WebP image") << c.name;
  }
}

void put_le16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// kGif with another screen and its one frame placed elsewhere.
std::string gif_framed(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t left, std::uint16_t top,
                       std::uint16_t width, std::uint16_t height) {
  std::string gif = kGif;
  put_le16(gif, 6, screen_width);
  put_le16(gif, 8, screen_height);
  for (auto [at, value] : {std::pair{0x1c, left}, {0x1e, top}, {0x20, width}, {0x22, height}}) put_le16(gif, at, value);
  return gif;
}

// kGif with a second frame after its own, that frame as gif_framed places it.
std::string gif_with_second_frame(std::uint16_t width, std::uint16_t height) {
  const std::string frame = gif_framed(3, 2, 0, 0, width, height).substr(0x13, kGif.size() - 1 - 0x13);
  return kGif.substr(0, kGif.size() - 1) + frame + "\x3b";
}

// A frame must lie inside its screen: the reader sets a frame's pixels aside at its own size, and one without pixels
// makes it print a critical warning. Such a file is no image, and the reader never sees it.
TEST(Images, AGifFrameOutsideItsScreenIsNotAnImage) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"frame of width 0", gif_framed(3, 2, 0, 0, 0, 2)},
      {"frame of height 0", gif_framed(3, 2, 0, 0, 3, 0)},
      {"frame larger than the screen", gif_framed(3, 2, 0, 0, 8192, 8192)},
      {"frame past the screen's right edge", gif_framed(3, 2, 1, 0, 3, 2)},
      {"frame past the screen's bottom edge", gif_framed(3, 2, 0, 1, 3, 2)},
      {"frame placed past the largest size", gif_framed(3, 2, 65535, 0, 3, 2)},
      {"second frame of width 0", gif_with_second_frame(0, 2)},
      {"second frame larger than the screen", gif_with_second_frame(4096, 4096)},
  };
  for (const auto& [name, bytes] : refused) {
    ::testing::internal::CaptureStderr();
    auto image = decode_image(bytes);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(image) << name << " was decoded to " << image->width << "x" << image->height;
    EXPECT_EQ(image.error(), "The bytes are not a PNG, JPEG, GIF or WebP image") << name;
    EXPECT_EQ(said, "") << name;
  }
  // A frame that meets the screen's edges is inside it; the picture is the screen's size.
  const std::vector<std::tuple<const char*, std::string, std::uint32_t, std::uint32_t>> decoded = {
      {"frame in the screen's far corner", gif_framed(4, 3, 1, 1, 3, 2), 4, 3},
      {"two frames", gif_with_second_frame(3, 2), 3, 2},
  };
  for (const auto& [name, bytes, width, height] : decoded) {
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << name << ": " << image.error();
    EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(width, height)) << name;
  }
}

TEST(Images, TheLimitCountsRgbaBytes) {
  struct Case {
    int width, height;
    std::size_t limit;
    std::string error;  // empty: decoded
  };
  const std::vector<Case> cases = {
      {512, 512, 1u << 20, ""},
      {512, 513, 1u << 20, "The image is too large to decode: 512x513 pixels need more than 1 MiB"},
      {700, 700, 3u << 19, "The image is too large to decode: 700x700 pixels need more than 1.5 MiB"},
      {600, 600, 3u << 19, ""},
  };
  for (const auto& c : cases) {
    auto image = decode_image(saved(picture(c.width, c.height, false, smooth), "png"), c.limit);
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.error.empty()) {
      ASSERT_TRUE(image) << label << ": " << image.error();
      EXPECT_EQ(image->rgba.size(), std::size_t(c.width) * c.height * 4) << label;
    } else {
      ASSERT_FALSE(image) << label << " was decoded";
      EXPECT_EQ(image.error(), c.error);
    }
  }
}

// The address space this process has mapped ("VmSize") or ever had mapped at once ("VmPeak"), in KiB.
long mapped_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

// Decodes in a fresh child process, reports the answer and fails when the mapped address space ever grew by 64 MiB
// during the decode: room set aside for the pixels counts there even when the decoder never writes into it.
[[noreturn]] void decode_and_report_growth(const std::string& bytes) {
  const long before = mapped_kib("VmSize:");
  auto image = decode_image(bytes);
  const long peak = mapped_kib("VmPeak:");
  const long grown_mib = (peak - before) / 1024;
  std::fprintf(stderr, "%s\ngrew by %ld MiB\n", image ? "decoded" : image.error().c_str(), grown_mib);
  std::_Exit(before < 0 || peak < 0 || grown_mib >= 64 ? 1 : 0);
}

// A JPEG whose frame is coded progressively, as it claims.
std::string progressive_jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = jpeg_claiming(width, height);
  const auto frame = jpeg.find("\xff\xc0");
  if (frame != std::string::npos) jpeg[frame + 1] = '\xc2';
  return jpeg;
}

TEST(ImagesDeathTest, AClaimedHugeSizeIsRefusedBeforeAnyReaderSeesTheBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string lossy = lossy_webp_frame(32, 24, smooth), lossless = webp_frame_chunks(kLosslessWebp);
  const std::vector<AnimationFrame> small_lossy(3, AnimationFrame{0, 0, 32, 24, lossy});
  const std::vector<AnimationFrame> small_lossless(3, AnimationFrame{0, 0, 2, 2, lossless});
  struct Case {
    const char* name;
    std::string bytes;
    const char* size;
  };
  // 256 MiB claims are harmless even where a reader sets them aside; the others are not: a reader of animated WebP
  // may set aside a whole canvas for every frame, 1 GiB a frame here.
  const std::vector<Case> cases = {
      {"png", png_claiming(8192, 8192), "8192x8192"},
      {"jpeg", jpeg_claiming(8192, 8192), "8192x8192"},
      {"gif", gif_claiming(8192, 8192), "8192x8192"},
      {"webp", webp_claiming(8192, 8192), "8192x8192"},
      {"animated lossy webp canvas", animated_webp(16384, 16384, small_lossy), "16384x16384"},
      {"animated lossless webp canvas", animated_webp(16384, 16384, small_lossless), "16384x16384"},
      {"animated webp frame past its canvas", animated_webp(64, 48, {{0, 0, 16384, 16384, lossy}}), "16384x16384"},
      {"lossless webp", webp_of(lossless_header_claiming(16384, 16384)), "16384x16384"},
      {"extended webp canvas",
       webp_of(riff_chunk("VP8X", std::string(4, '\0') + le24(16383) + le24(16383)) + lossless), "16384x16384"},
      {"png of the largest size", png_claiming(16384, 16384), "16384x16384"},
      {"apng frame", apng_with_frame(16384, 16384), "16384x16384"},
      {"progressive jpeg", progressive_jpeg_claiming(16384, 16384), "16384x16384"},
      {"gif screen and frame", gif_claiming(16384, 16384), "16384x16384"},
      {"gif screen around a small frame", gif_framed(16384, 16384, 0, 0, 3, 2), "16384x16384"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    const std::string text =
        std::string("The image is too large to decode: ") + c.size + " pixels need more than 64 MiB";
    // The headers alone say it.
    EXPECT_EQ(check_image(c.bytes), std::unexpected(text)) << c.name;
    EXPECT_EXIT(decode_and_report_growth(c.bytes), ::testing::ExitedWithCode(0), "^" + text + "\n") << c.name;
  }
}

// The reader answers an animation's first frame on its canvas, and sets a canvas aside for every frame it reads: the
// frames after the first are never handed to it.
TEST(ImagesDeathTest, AnAnimatedWebpIsReadAsFarAsItsFirstFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const AnimationFrame first{8, 4, 32, 24, lossy_webp_frame(32, 24, smooth)};
  const AnimationFrame second{0, 0, 2, 2, webp_frame_chunks(kLosslessWebp)};
  auto both = decode_image(animated_webp(64, 48, {first, second}));
  auto alone = decode_image(animated_webp(64, 48, {first}));
  auto other = decode_image(animated_webp(64, 48, {second}));
  ASSERT_TRUE(both && alone && other);
  EXPECT_EQ(std::make_pair(both->width, both->height), std::make_pair(64u, 48u));
  EXPECT_TRUE(both->rgba == alone->rgba) << "the picture is not the first frame's";
  EXPECT_FALSE(both->rgba == other->rgba);

  // Forty frames of a 4 MiB canvas: one canvas's room, not forty.
  const std::vector<AnimationFrame> many(40, AnimationFrame{0, 0, 2, 2, webp_frame_chunks(kLosslessWebp)});
  EXPECT_EXIT(decode_and_report_growth(animated_webp(1024, 1024, many)), ::testing::ExitedWithCode(0), "^decoded\n");
}

}  // namespace
}  // namespace kova::framework
