#include "support/scrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kova::support {
namespace {

// Four 32-bit words worked on together. Salsa20's 4x4 state is kept by diagonals (see kLaneOrder),
// so that each quarter of a round is one operation on four lanes.
#if defined(__SSE2__)
struct Lanes {
  __m128i v;
};
inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_epi32(a.v, b.v)}; }
inline Lanes operator^(Lanes a, Lanes b) { return {_mm_xor_si128(a.v, b.v)}; }
template <int kBits>
inline Lanes rotl(Lanes a) {
  return {_mm_or_si128(_mm_slli_epi32(a.v, kBits), _mm_srli_epi32(a.v, 32 - kBits))};
}
template <int kOrder>
inline Lanes shuffle(Lanes a) {
  return {_mm_shuffle_epi32(a.v, kOrder)};
}
inline Lanes make_lanes(const std::uint32_t w[4]) {
  return {_mm_set_epi32(static_cast<int>(w[3]), static_cast<int>(w[2]), static_cast<int>(w[1]),
                        static_cast<int>(w[0]))};
}
inline void store_lanes(Lanes a, std::uint32_t w[4]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a.v);
}
inline std::uint32_t first_lane(Lanes a) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(a.v)); }
#else
struct Lanes {
  std::uint32_t w[4];
};
inline Lanes operator+(Lanes a, Lanes b) {
  return {{a.w[0] + b.w[0], a.w[1] + b.w[1], a.w[2] + b.w[2], a.w[3] + b.w[3]}};
}
inline Lanes operator^(Lanes a, Lanes b) {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}
template <int kBits>
inline Lanes rotl(Lanes a) {
  for (auto& w : a.w) w = (w << kBits) | (w >> (32 - kBits));
  return a;
}
template <int kOrder>
inline Lanes shuffle(Lanes a) {
  return {{a.w[kOrder & 3], a.w[(kOrder >> 2) & 3], a.w[(kOrder >> 4) & 3], a.w[(kOrder >> 6) & 3]}};
}
inline Lanes make_lanes(const std::uint32_t w[4]) { return {{w[0], w[1], w[2], w[3]}}; }
inline void store_lanes(Lanes a, std::uint32_t w[4]) { std::memcpy(w, a.w, sizeof a.w); }
inline std::uint32_t first_lane(Lanes a) { return a.w[0]; }
#endif

// Which word of a Salsa20 block each lane holds: the diagonals (0 5 10 15), (12 1 6 11),
// (8 13 2 7), (4 9 14 3). Word 0 stays first, so Integerify reads lane 0 of the last block.
constexpr int kLaneOrder[16] = {0, 5, 10, 15, 12, 1, 6, 11, 8, 13, 2, 7, 4, 9, 14, 3};

// Salsa20/8 with its feed-forward, in place. Forced inline so the state stays in registers: a call
// through references makes the compiler keep it in memory and costs twice the time.
[[gnu::always_inline]] inline void salsa20_8(Lanes& x0, Lanes& x1, Lanes& x2, Lanes& x3) {
  const Lanes t0 = x0, t1 = x1, t2 = x2, t3 = x3;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    // Columns.
    x3 = x3 ^ rotl<7>(x0 + x1);
    x2 = x2 ^ rotl<9>(x3 + x0);
    x1 = x1 ^ rotl<13>(x2 + x3);
    x0 = x0 ^ rotl<18>(x1 + x2);
    // Rows: the same steps once the other three vectors are turned to line up with x0.
    x1 = shuffle<0x39>(x1);
    x2 = shuffle<0x4E>(x2);
    x3 = shuffle<0x93>(x3);
    x1 = x1 ^ rotl<7>(x0 + x3);
    x2 = x2 ^ rotl<9>(x1 + x0);
    x3 = x3 ^ rotl<13>(x2 + x1);
    x0 = x0 ^ rotl<18>(x3 + x2);
    x1 = shuffle<0x93>(x1);
    x2 = shuffle<0x4E>(x2);
    x3 = shuffle<0x39>(x3);
  }
  x0 = x0 + t0;
  x1 = x1 + t1;
  x2 = x2 + t2;
  x3 = x3 + t3;
}

// out = BlockMix(in ^ mix), or BlockMix(in) without kXor; 2r blocks of four Lanes each.
// Fusing the XOR saves ROMix's second loop a pass over every block it reads.
template <bool kXor>
inline void block_mix(const Lanes* in, const Lanes* mix, Lanes* out, std::size_t r) {
  const std::size_t last = (2 * r - 1) * 4;
  Lanes x0 = in[last], x1 = in[last + 1], x2 = in[last + 2], x3 = in[last + 3];
  if constexpr (kXor) {
    x0 = x0 ^ mix[last];
    x1 = x1 ^ mix[last + 1];
    x2 = x2 ^ mix[last + 2];
    x3 = x3 ^ mix[last + 3];
  }
  for (std::size_t i = 0; i < 2 * r; ++i) {
    const Lanes* b = in + 4 * i;
    x0 = x0 ^ b[0];
    x1 = x1 ^ b[1];
    x2 = x2 ^ b[2];
    x3 = x3 ^ b[3];
    if constexpr (kXor) {
      const Lanes* m = mix + 4 * i;
      x0 = x0 ^ m[0];
      x1 = x1 ^ m[1];
      x2 = x2 ^ m[2];
      x3 = x3 ^ m[3];
    }
    salsa20_8(x0, x1, x2, x3);
    Lanes* y = out + 4 * (i / 2 + (i & 1) * r);
    y[0] = x0;
    y[1] = x1;
    y[2] = x2;
    y[3] = x3;
  }
}

// ROMix over x (8r Lanes) with v holding n elements; y is scratch of x's size.
void romix(Lanes* x, Lanes* y, Lanes* v, std::uint64_t n, std::size_t r) {
  const std::size_t s = 8 * r;
  std::memcpy(static_cast<void*>(v), x, s * sizeof(Lanes));
  for (std::uint64_t i = 0; i + 1 < n; ++i) block_mix<false>(v + i * s, nullptr, v + (i + 1) * s, r);
  block_mix<false>(v + (n - 1) * s, nullptr, x, r);
  Lanes* a = x;
  Lanes* b = y;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t j = first_lane(a[s - 4]) & (n - 1);
    block_mix<true>(a, v + j * s, b, r);
    std::swap(a, b);
  }
  if (a != x) std::memcpy(static_cast<void*>(x), a, s * sizeof(Lanes));
}

void bytes_to_lanes(const std::uint8_t* bytes, Lanes* out, std::size_t blocks) {
  for (std::size_t blk = 0; blk < blocks; ++blk, bytes += 64, out += 4) {
    std::uint32_t words[16];
    for (int k = 0; k < 16; ++k) {
      const std::uint8_t* p = bytes + 4 * kLaneOrder[k];
      words[k] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    for (int q = 0; q < 4; ++q) out[q] = make_lanes(words + 4 * q);
    OPENSSL_cleanse(words, sizeof words);
  }
}

void lanes_to_bytes(const Lanes* in, std::uint8_t* bytes, std::size_t blocks) {
  for (std::size_t blk = 0; blk < blocks; ++blk, bytes += 64, in += 4) {
    std::uint32_t words[16];
    for (int q = 0; q < 4; ++q) store_lanes(in[q], words + 4 * q);
    for (int k = 0; k < 16; ++k) {
      std::uint8_t* p = bytes + 4 * kLaneOrder[k];
      p[0] = static_cast<std::uint8_t>(words[k]);
      p[1] = static_cast<std::uint8_t>(words[k] >> 8);
      p[2] = static_cast<std::uint8_t>(words[k] >> 16);
      p[3] = static_cast<std::uint8_t>(words[k] >> 24);
    }
    OPENSSL_cleanse(words, sizeof words);
  }
}

// ROMix's table, mapped straight from the kernel: the pages go back to it whole on unmapping and
// it zeroes them before any other use, so the intermediate states need no wiping pass. A large
// table is aligned to huge pages, which spare the TLB on the second loop's random reads.
class Scratch {
 public:
  explicit Scratch(std::size_t bytes) : bytes_(bytes >= kHugePage ? bytes + kHugePage : bytes) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = p;
    aligned_ = p;
    if (bytes >= kHugePage) {
      const auto address = reinterpret_cast<std::uintptr_t>(p);
      aligned_ = reinterpret_cast<void*>((address + kHugePage - 1) & ~(kHugePage - 1));
      ::madvise(aligned_, bytes, MADV_HUGEPAGE);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (base_ != nullptr) ::munmap(base_, bytes_);
  }
  Lanes* lanes() const { return static_cast<Lanes*>(aligned_); }

 private:
  static constexpr std::size_t kHugePage = 2u << 20;
  std::size_t bytes_;
  void* base_ = nullptr;
  void* aligned_ = nullptr;
};

bool pbkdf2_sha256(std::string_view passphrase, const std::uint8_t* salt, std::size_t salt_size,
                   std::uint8_t* out, std::size_t out_size) {
  return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, static_cast<int>(salt_size),
                           1, EVP_sha256(), static_cast<int>(out_size), out) == 1;
}

}  // namespace

std::expected<void, std::string> scrypt_derive(std::string_view passphrase, std::string_view salt, int log2_n,
                                               std::uint32_t r, std::uint32_t p, std::span<std::uint8_t> out) {
  // RFC 7914 bounds: N < 2^(16r) and p * r < 2^30; the 31 keeps Integerify within one word.
  if (log2_n < 1 || log2_n > 31 || r == 0 || p == 0 || static_cast<std::uint64_t>(log2_n) >= 16ull * r ||
      static_cast<std::uint64_t>(r) * p >= (1ull << 30)) {
    return std::unexpected("unsupported scrypt parameters");
  }
  if (passphrase.size() > INT_MAX || salt.size() > INT_MAX || out.empty() || out.size() > INT_MAX) {
    return std::unexpected("unsupported scrypt input size");
  }
  const std::uint64_t n = 1ull << log2_n;
  const std::size_t element = 128 * static_cast<std::size_t>(r);
  if (n > (SIZE_MAX / 2) / element || p > INT_MAX / element) {
    return std::unexpected("not enough memory for scrypt");
  }
  Scratch table(static_cast<std::size_t>(n) * element);
  if (table.lanes() == nullptr) return std::unexpected("not enough memory for scrypt");

  const std::size_t lanes_per_element = element / sizeof(std::uint32_t[4]);
  std::vector<std::uint8_t> b(element * p);
  std::vector<Lanes> x(lanes_per_element), y(lanes_per_element);
  bool ok = pbkdf2_sha256(passphrase, reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size(), b.data(),
                          b.size());
  for (std::uint32_t i = 0; ok && i < p; ++i) {
    std::uint8_t* chunk = b.data() + i * element;
    bytes_to_lanes(chunk, x.data(), 2 * r);
    romix(x.data(), y.data(), table.lanes(), n, r);
    lanes_to_bytes(x.data(), chunk, 2 * r);
  }
  ok = ok && pbkdf2_sha256(passphrase, b.data(), b.size(), out.data(), out.size());
  OPENSSL_cleanse(b.data(), b.size());
  OPENSSL_cleanse(x.data(), x.size() * sizeof(Lanes));
  OPENSSL_cleanse(y.data(), y.size() * sizeof(Lanes));
  if (!ok) return std::unexpected("key derivation failed");
  return {};
}

}  // namespace kova::support
