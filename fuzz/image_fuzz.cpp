#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/images.hpp"

namespace {

// Small enough that every picture the fuzzer finds is decoded quickly, large enough for a frame of any shape.
constexpr std::size_t kLimit = 4u << 20;

}  // namespace

// Any bytes give a picture or an error; a picture holds exactly its pixels, at the size its headers declare.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto checked = kova::framework::check_image(bytes, kLimit);
  const auto image = kova::framework::decode_image(bytes, kLimit);
  if (image) {
    if (!checked || checked->width != image->width || checked->height != image->height) std::abort();
    if (image->rgba.size() != std::size_t{image->width} * image->height * 4) std::abort();
  }
  return 0;
}
