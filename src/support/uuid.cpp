/*
 * Shapes bytes drawn from the kernel into UUID text, keeping no state between calls.
 */
#include "support/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace kova::support {

void fill_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so each pass continues at `done`.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
  // Only the version nibble and the two variant bits are fixed: 0xFF becomes 0x4F here and 0xBF in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace kova::support
