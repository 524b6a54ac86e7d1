/*
 * Turns the bytes of a PNG, JPEG, GIF or WebP file into 8-bit RGBA pixels, or into a text that
 * says why it could not. Each entry point learns the picture's size and gets its buffer from
 * picture_of, which applies the byte limit, before it decodes a single pixel. The PNG and JPEG
 * libraries report failure by a long jump, so their working data sits in records owned by the
 * entry point, which also tears down the library's state afterwards. GIF is parsed here with its
 * own LZW reader. An animation gives its first frame only, and calls share no state.
 */
#include "framework/image_decoders.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kova::framework::decoders {
namespace {

// Room for `width` x `height` pixels of RGBA, or the text that refuses them.
std::expected<DecodedImage, std::string> picture_of(std::uint64_t width, std::uint64_t height,
                                                    std::size_t max_rgba_bytes) {
  if (width == 0 || height == 0) return std::unexpected(decode_failed_text("the picture has no pixels"));
  // The limit is checked on the 64-bit sides, before they are narrowed and before memory is taken,
  // so a header claiming a huge size costs no allocation here.
  if (too_large_size(width, height, max_rgba_bytes)) {
    return std::unexpected(too_large_text(width, height, max_rgba_bytes));
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // Four bytes a pixel, so 100 by 50 takes 20000. The new bytes are zero, which is transparent
  // black; gif relies on that for every pixel it does not write.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  return image;
}

// --- PNG ---

// The codec reports errors by jumping back to where the decode began, past every frame in between; so nothing in
// those frames owns anything, and what the decode makes lives in this record, which its caller owns.
struct PngRead {
  std::string_view bytes;
  // The next unread byte. png_take never moves it past bytes.size(), so the subtraction there
  // cannot wrap.
  std::size_t at = 0;
  std::size_t max_rgba_bytes = 0;
  // Filled by png_fail; still empty when the info record could not be made, which is why png has a
  // fallback text.
  std::string error;
  std::expected<DecodedImage, std::string> image = std::unexpected(std::string());
  // One pointer per row into the pixels of `image`. It is a member because a jump over a local
  // vector would skip its destructor.
  std::vector<png_bytep> rows;
};

// libpng requires that this handler does not return. The message is copied before the jump, since
// the library may have built it in one of the frames the jump abandons.
void png_fail(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  read->error = message;
  png_longjmp(png, 1);
}

// Warnings are dropped, so a file with oddities the library can read past still decodes, without a
// word on stderr.
void png_ignore(png_structp, png_const_charp) {}

void png_take(png_structp png, png_bytep out, png_size_t length) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when all `length` bytes are there.
  if (length > read->bytes.size() - read->at) png_error(png, "the file ends early");
  std::memcpy(out, read->bytes.data() + read->at, length);
  read->at += length;
}

// Every layout as 8-bit RGBA: palettes and grey expanded, 16 bits cut to their high byte, transparency as alpha, and
// no gamma applied, as the toolkit's reader does.
bool png_decode(png_structp png, png_infop info, PngRead& read) {
  // Must come before the other library calls here: a failure in any of them lands on this line a
  // second time, with a nonzero value. The jump target holds only while this function is running.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &read, png_take);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  read.image = picture_of(width, height, read.max_rgba_bytes);
  // True although there is no picture: the refusal in read.image already has its text, and png
  // passes it on. False would make png report read.error instead, which is empty here.
  if (!read.image) return true;
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Gives an opaque alpha byte to rows that have no alpha by now; rows with alpha of their own, or
  // from a tRNS chunk, keep it.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Puts the transforms chosen above into effect, so the row size asked for next is that of the
  // output: a 16-bit RGBA row of 10 pixels goes from 80 bytes to 40.
  png_read_update_info(png, info);
  // The row pointers below assume exactly four bytes a pixel; a longer row would be written past
  // its place in the buffer.
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
    png_error(png, "its pixels are in a layout this reader does not know");
  }
  read.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    read.rows[y] = reinterpret_cast<png_bytep>(read.image->rgba.data()) + std::size_t{y} * width * 4;
  }
  png_read_image(png, read.rows.data());
  // Reads on to the closing chunk, so a file cut off after its pixels is still refused.
  png_read_end(png, nullptr);
  return true;
}

// --- JPEG ---

struct JpegError {
  // Must stay the first member: the library knows only this part, and jpeg_fail casts its address
  // back to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->manager.format_message(info, error->message);
  std::longjmp(error->back, 1);
}

// Takes the library's warnings and traces and drops them, so damage the library can work around
// does not fail the decode.
void jpeg_quiet(j_common_ptr, int) {}

struct JpegRead {
  std::string_view bytes;
  std::size_t max_rgba_bytes = 0;
  std::expected<DecodedImage, std::string> image = std::unexpected(std::string());
  std::vector<JSAMPLE> row;
};

// Grey and colour come as RGB; CMYK (which Adobe's writers store inverted) is turned to RGB here, as the toolkit's
// reader turns it.
bool jpeg_decode(jpeg_decompress_struct& info, JpegError& error, JpegRead& read) {
  // Replaces the jump target set in jpeg, so that errors from here on come back to this frame
  // while it is live.
  if (setjmp(error.back)) return false;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(read.bytes.data()), read.bytes.size());
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // Has to follow jpeg_read_header, which sets the default, and precede jpeg_start_decompress,
  // which fixes the conversion. The library does not turn CMYK into RGB, so that case is asked for
  // as it is and converted below.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  read.image = picture_of(info.image_width, info.image_height, read.max_rgba_bytes);
  if (!read.image) return true;
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width, channels = static_cast<std::size_t>(info.output_components);
  // The buffer was sized from the header and the loop below steps by the output size, so the two
  // must agree before anything is written.
  if (info.output_width != read.image->width || info.output_height != read.image->height ||
      channels != (cmyk ? 4u : 3u)) {
    std::strcpy(error.message, "its pixels are in a layout this reader does not know");
    return false;
  }
  read.row.resize(width * channels);
  const bool inverted = cmyk && info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    // Worked out before the read, because jpeg_read_scanlines moves output_scanline on.
    char* to = read.image->rgba.data() + std::size_t{info.output_scanline} * width * 4;
    JSAMPROW row = read.row.data();
    jpeg_read_scanlines(&info, &row, 1);
    for (std::size_t x = 0; x < width; ++x, to += 4) {
      const JSAMPLE* from = read.row.data() + x * channels;
      if (!cmyk) {
        to[0] = static_cast<char>(from[0]);
        to[1] = static_cast<char>(from[1]);
        to[2] = static_cast<char>(from[2]);
      } else {
        // Gives the light an ink leaves, not the amount of ink: 255 for none, 0 for full. Inverted
        // files store that value already. A stored cyan of 200 and black of 128 give red 200 * 128
        // / 255 = 100; a file that is not inverted stores 55 and 127 for the same result.
        const auto ink = [&](int i) { return inverted ? from[i] : 255 - from[i]; };
        const int k = ink(3);
        for (int c = 0; c < 3; ++c) to[c] = static_cast<char>(ink(c) * k / 255);
      }
      to[3] = static_cast<char>(0xFF);
    }
  }
  jpeg_finish_decompress(&info);
  return true;
}

// --- GIF ---

unsigned le16(std::string_view bytes, std::size_t at) {
  // Low byte first: 0x2C, 0x01 gives 300. The casts keep bytes of 0x80 and up from turning
  // negative. The caller checks that both bytes exist.
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// A frame's pixels: the sized pieces after its descriptor joined, read as LZW codes of growing width.
class Lzw {
 public:
  // `min_code_size` may be at most 11, which gif checks: the loop fills one entry per plain code,
  // and the first codes are one bit wider than this, with 12 bits the limit. For 2, the plain
  // codes are 0 to 3, clear is 4, end is 5 and the first new string is 6.
  explicit Lzw(int min_code_size)
      : min_code_size_(min_code_size), clear_(1 << min_code_size), end_(clear_ + 1) {
    for (int code = 0; code < clear_; ++code) {
      const auto byte = static_cast<std::uint8_t>(code);
      entries_[code] = {-1, byte, byte, 1};
    }
    reset();
  }

  // Indices into `out` until it is full, the data ends, or a code is one no encoder makes; gives how many.
  std::size_t decode(std::string_view data, std::vector<std::uint8_t>& out) {
    std::size_t written = 0, at = 0;
    std::uint32_t buffer = 0;
    int bits = 0, previous = -1;
    while (written < out.size()) {
      // Codes are packed from the low bit up and may span bytes. At most 11 bits are waiting when
      // a byte is added, so the buffer never holds more than 19.
      while (bits < width_ && at < data.size()) {
        buffer |= std::uint32_t{static_cast<unsigned char>(data[at++])} << bits;
        bits += 8;
      }
      if (bits < width_) break;
      const int code = static_cast<int>(buffer & ((1u << width_) - 1));
      buffer >>= width_;
      bits -= width_;
      if (code == clear_) {
        reset();
        previous = -1;
        continue;
      }
      if (code == end_) break;
      // The first code after a clear must be a plain one, and it defines no new string, as there
      // is no previous one to extend.
      if (previous < 0) {
        if (code >= clear_) break;
        written += put(code, out, written);
      } else if (code < next_) {
        written += put(code, out, written);
        add(previous, entries_[code].first);
      } else if (code == next_) {
        // The code being defined: the previous string and that string's first byte.
        const std::uint8_t first = entries_[previous].first;
        // The entry has to be added before put, which reads it. The table cannot be full here:
        // next_ would be 4096, and a 12-bit code ends at 4095.
        add(previous, first);
        written += put(code, out, written);
      } else {
        break;
      }
      previous = code;
    }
    return written;
  }

 private:
  // A string is kept as its last byte plus the code of the rest, with -1 ending the chain. `first`
  // and `length` are stored so that add and put need not walk the chain for them.
  struct Entry {
    int prefix;
    std::uint8_t last, first;
    std::uint16_t length;
  };

  // The old strings stay in the table but are out of reach, since decode accepts no code above
  // next_ and writes an entry before using it.
  void reset() {
    width_ = min_code_size_ + 1;
    next_ = clear_ + 2;
  }

  void add(int prefix, std::uint8_t last) {
    if (next_ >= kCodes) return;  // a full table stays as it is until the next clear code
    entries_[next_] = {prefix, last, entries_[prefix].first, static_cast<std::uint16_t>(entries_[prefix].length + 1)};
    ++next_;
    // The width grows as soon as the next free code no longer fits: with 3-bit codes, adding
    // string 7 makes next_ 8, and the next code is read with 4 bits.
    if (next_ == (1 << width_) && width_ < 12) ++width_;
  }

  // The string of `code` at `at`, as far as `out` has room; gives what it wrote.
  std::size_t put(int code, std::vector<std::uint8_t>& out, std::size_t at) const {
    const std::size_t length = entries_[code].length, room = out.size() - at;
    std::size_t i = length;
    for (int c = code; c >= 0; c = entries_[c].prefix) {
      // The chain yields the string from its end, so it is filled backwards and bytes beyond the
      // room are skipped: of 5 bytes with room for 3, only the first 3 are stored.
      if (--i < room) out[at + i] = entries_[c].last;
    }
    return std::min(length, room);
  }

  static constexpr int kCodes = 4096;
  const int min_code_size_, clear_, end_;
  int width_ = 0, next_ = 0;
  Entry entries_[kCodes] = {};
};

// The rows of an interlaced frame in the order they are stored: every eighth from 0, every eighth from 4, every
// fourth from 2, every second from 1.
std::vector<std::uint32_t> interlaced_rows(std::uint32_t height) {
  std::vector<std::uint32_t> rows;
  rows.reserve(height);
  // For a height of 10 this gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
    for (std::uint32_t y = start; y < height; y += step) rows.push_back(y);
  }
  return rows;
}

}  // namespace

std::expected<DecodedImage, std::string> gif(std::string_view bytes, std::size_t max_rgba_bytes) {
  const auto fail = [](const char* cause) { return std::unexpected(decode_failed_text(cause)); };
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // Flag bit 0x80 says a colour table follows, and the low three bits give its size: 0x80 means 2
  // colours in 6 bytes, 0x87 means 256 in 768.
  const auto table_bytes = [](unsigned flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
  if (bytes.size() < 13) return fail("the file ends early");
  auto picture = picture_of(le16(bytes, 6), le16(bytes, 8), max_rgba_bytes);
  if (!picture) return picture;
  // A global table cut short is taken as far as it goes, whereas a local one that is cut short
  // fails the decode.
  std::string_view global = bytes.substr(13, std::min(table_bytes(byte(10)), bytes.size() - 13));
  std::size_t at = 13 + global.size();
  // Walks the sized pieces at `at`, giving each piece to `each`; false when they run past the end.
  const auto pieces = [&](auto&& each) {
    while (at < bytes.size()) {
      // A piece is a length byte and that many bytes; a zero length ends the run and leaves `at`
      // just past it, at the next block.
      const std::size_t piece = byte(at++);
      if (piece == 0) return true;
      if (piece > bytes.size() - at) return false;
      each(bytes.substr(at, piece));
      at += piece;
    }
    return false;
  };
  int transparent = -1;  // the index a graphic control block before the frame makes transparent
  while (at < bytes.size()) {
    const unsigned char block = byte(at++);
    if (block == 0x3B) break;
    if (block == 0x21) {
      if (at >= bytes.size()) return fail("the file ends early");
      const unsigned char label = byte(at++);
      bool first = true;
      const bool whole = pieces([&](std::string_view piece) {
        if (label == 0xF9 && first && piece.size() >= 4) {
          transparent = (piece[0] & 1) ? static_cast<unsigned char>(piece[3]) : -1;
        }
        first = false;
      });
      if (!whole) return fail("the file ends early");
      continue;
    }
    // A byte that starts no block is passed over, as readers of the format have always done.
    if (block != 0x2C) continue;
    // Nine bytes of descriptor and at least the code size byte after them.
    if (bytes.size() - at < 10) return fail("the file ends early");
    const std::uint32_t left = le16(bytes, at), top = le16(bytes, at + 2);
    const std::uint32_t width = le16(bytes, at + 4), height = le16(bytes, at + 6);
    const unsigned flags = byte(at + 8);
    at += 9;
    std::string_view table = global;
    if (const std::size_t local = table_bytes(flags); local > 0) {
      if (local > bytes.size() - at) return fail("the file ends early");
      table = bytes.substr(at, local);
      at += local;
    }
    if (at >= bytes.size()) return fail("the file ends early");
    const int min_code_size = byte(at++);
    if (table.empty()) return fail("the frame has no colour table");
    if (min_code_size > 11) return fail("the frame's codes are of no size the format has");
    // Keeps every pixel write below inside the buffer, and the index buffer no larger than the
    // picture's pixel count. The sums cannot overflow, as each part is at most 65535.
    if (width == 0 || height == 0 || left + width > picture->width || top + height > picture->height) {
      return fail("the frame lies outside the picture");
    }
    std::string data;
    if (!pieces([&](std::string_view piece) { data.append(piece); })) return fail("the file ends early");
    std::vector<std::uint8_t> indices(std::size_t{width} * height);
    const std::size_t decoded = Lzw(min_code_size).decode(data, indices);
    std::vector<std::uint32_t> rows;
    if (flags & 0x40) rows = interlaced_rows(height);
    const std::size_t colours = table.size() / 3;
    // Only the indices that were decoded are drawn, so a frame whose data stops early still gives
    // a picture, with the rest left transparent.
    for (std::size_t i = 0; i < decoded; ++i) {
      const std::uint8_t index = indices[i];
      // With no transparent index this compares against -1, which no byte equals.
      if (index == transparent) continue;
      const std::uint32_t row = rows.empty() ? static_cast<std::uint32_t>(i / width) : rows[i / width];
      char* to = picture->rgba.data() + ((std::size_t{top} + row) * picture->width + left + i % width) * 4;
      // An index beyond the table leaves the colour at zero, so the pixel comes out opaque black.
      if (index < colours) std::memcpy(to, table.data() + std::size_t{index} * 3, 3);
      to[3] = static_cast<char>(0xFF);
    }
    return picture;
  }
  return fail("there is no frame in it");
}

std::expected<DecodedImage, std::string> png(std::string_view bytes, std::size_t max_rgba_bytes) {
  PngRead read;
  read.bytes = bytes;
  read.max_rgba_bytes = max_rgba_bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_fail, png_ignore);
  if (!png) return std::unexpected(decode_failed_text("no memory for the reader"));
  png_infop info = png_create_info_struct(png);
  const bool done = info && png_decode(png, info, read);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!done) return std::unexpected(decode_failed_text(read.error.empty() ? "the reader stopped" : read.error));
  // The move is spelled out because a member is not moved on return by itself; without it the
  // pixels would be copied.
  return std::move(read.image);
}

std::expected<DecodedImage, std::string> jpeg(std::string_view bytes, std::size_t max_rgba_bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  JpegRead read;
  read.bytes = bytes;
  read.max_rgba_bytes = max_rgba_bytes;
  // Catches a failure in jpeg_create_decompress, before jpeg_decode sets its own target.
  // Destroying works even then, because `info` starts zeroed and the library skips a record
  // without a memory manager.
  if (setjmp(error.back)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(decode_failed_text(error.message));
  }
  jpeg_create_decompress(&info);
  const bool done = jpeg_decode(info, error, read);
  jpeg_destroy_decompress(&info);
  if (!done) return std::unexpected(decode_failed_text(error.message));
  return std::move(read.image);
}

std::expected<DecodedImage, std::string> webp(std::string_view bytes, std::size_t max_rgba_bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(decode_failed_text("its header does not read as WebP"));
  }
  if (!features.has_animation) {
    auto picture = picture_of(features.width, features.height, max_rgba_bytes);
    if (!picture) return picture;
    auto* pixels = reinterpret_cast<std::uint8_t*>(picture->rgba.data());
    if (!WebPDecodeRGBAInto(data, bytes.size(), pixels, picture->rgba.size(), static_cast<int>(picture->width) * 4)) {
      return std::unexpected(decode_failed_text("its pixels do not read as WebP"));
    }
    return picture;
  }
  // The animation's own reader composes each frame on the canvas; the first is the picture.
  WebPAnimDecoderOptions options;
  // Fills in the defaults, so it must come before the fields set below; it fails when header and
  // library versions do not match.
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(decode_failed_text("no reader for animations"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only borrows the file's bytes, which must outlive the animation reader.
  const WebPData whole{data, bytes.size()};
  WebPAnimInfo info;
  const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> animation(WebPAnimDecoderNew(&whole, &options),
                                                                                WebPAnimDecoderDelete);
  if (!animation || !WebPAnimDecoderGetInfo(animation.get(), &info)) {
    return std::unexpected(decode_failed_text("its frames do not read as a WebP animation"));
  }
  auto picture = picture_of(info.canvas_width, info.canvas_height, max_rgba_bytes);
  if (!picture) return picture;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(animation.get(), &frame, &timestamp)) {
    return std::unexpected(decode_failed_text("its first frame does not read as WebP"));
  }
  // `frame` belongs to the reader and goes with it, so the pixels are copied out. It covers the
  // whole canvas at four bytes a pixel, the same size as the picture.
  std::memcpy(picture->rgba.data(), frame, picture->rgba.size());
  return picture;
}

}  // namespace kova::framework::decoders
