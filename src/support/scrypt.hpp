#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kova::support {

// scrypt (RFC 7914) with N = 2^log2_n: PBKDF2-HMAC-SHA256 from OpenSSL around our own
// vectorised ROMix, since OpenSSL's portable one alone takes longer than the age command
// line's whole open (bench/age_bench.cpp). The memory it takes is 128 * r * N bytes, given
// back before it returns. Fails on parameters outside the RFC's bounds or when that memory
// cannot be had; the error is the cause alone.
std::expected<void, std::string> scrypt_derive(std::string_view passphrase, std::string_view salt,
                                               int log2_n, std::uint32_t r, std::uint32_t p,
                                               std::span<std::uint8_t> out);

}  // namespace kova::support
