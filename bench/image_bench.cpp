// What a page's image costs before a decoder sees it: the header check that refuses a tiny file declaring a huge
// canvas, and the same file through the whole decode call, beside the decode of a small picture of the same format.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "framework/images.hpp"

namespace {

std::string le(std::uint32_t value, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string chunk(const std::string& type, const std::string& data) {
  return type + le(static_cast<std::uint32_t>(data.size()), 4) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

std::string webp(const std::string& chunks) { return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WEBP" + chunks; }

// A 2x2 lossless bitstream.
const std::string kFrame = chunk(
    "VP8L", std::string("\x2f\x01\x40\x00\x00\x1f\x20\x10\x48\xde\x1f\x3a\x8d\xf9\x17\x10\x14\xfc\x1f\xdd\xfc\x47\x64\x0f"
                        "\xe0\x06\x0c\x11\xfd\x0f\x01",
                        31));

// Three 2x2 frames on a canvas of `side` x `side`.
std::string animation(std::uint32_t side) {
  std::string chunks = chunk("VP8X", std::string("\x12\0\0\0", 4) + le(side - 1, 3) + le(side - 1, 3));
  chunks += chunk("ANIM", std::string(6, '\0'));
  for (int i = 0; i < 3; ++i) chunks += chunk("ANMF", std::string(6, '\0') + le(1, 3) + le(1, 3) + le(100, 3) + '\0' + kFrame);
  return webp(chunks);
}

void BM_CheckHugeCanvas(benchmark::State& state) {
  const std::string bytes = animation(16384);
  for (auto _ : state) benchmark::DoNotOptimize(kova::framework::check_image(bytes));
}
BENCHMARK(BM_CheckHugeCanvas);

void BM_DecodeRefusesHugeCanvas(benchmark::State& state) {
  const std::string bytes = animation(16384);
  for (auto _ : state) benchmark::DoNotOptimize(kova::framework::decode_image(bytes));
}
BENCHMARK(BM_DecodeRefusesHugeCanvas);

// The yardstick: the same three frames on a canvas of their own size, decoded.
void BM_DecodeSmallAnimation(benchmark::State& state) {
  const std::string bytes = animation(2);
  for (auto _ : state) benchmark::DoNotOptimize(kova::framework::decode_image(bytes));
}
BENCHMARK(BM_DecodeSmallAnimation);

}  // namespace
