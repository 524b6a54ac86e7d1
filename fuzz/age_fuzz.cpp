// The age reader on any bytes: a classified error or plaintext, never a crash, hang or huge
// allocation. The work factor is capped at 3 so a derive costs microseconds: the reader's own
// cap of 22 is 4 GiB and seconds per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "support/age.hpp"

namespace {

using namespace kova::support;

constexpr std::string_view kPassphrase = "password";
constexpr int kFuzzWorkFactor = 3;

// A sound two-chunk file under kPassphrase, so that edits of it reach the MAC and the payload,
// which random bytes almost never do.
const std::string& sound_file() {
  static const std::string file = [] {
    std::string plain(70000, 'p');
    auto encrypted = age_encrypt_passphrase(plain, kPassphrase, 2);
    if (!encrypted) std::abort();
    return *encrypted;
  }();
  return file;
}

// Inputs starting with 0 are edits of the sound file: a length to cut it to, then (offset, byte)
// pairs XORed in. Others are the file itself.
std::string file_from(std::string_view data) {
  if (data.empty() || data[0] != 0) return std::string(data);
  std::string file = sound_file();
  data.remove_prefix(1);
  if (data.size() >= 3) {
    const std::size_t keep = static_cast<std::uint8_t>(data[0]) | static_cast<std::uint8_t>(data[1]) << 8 |
                             static_cast<std::uint8_t>(data[2]) << 16;
    if (keep < file.size()) file.resize(keep);
    data.remove_prefix(3);
  }
  for (; data.size() >= 4 && !file.empty(); data.remove_prefix(4)) {
    const std::size_t at = static_cast<std::uint8_t>(data[0]) | static_cast<std::uint8_t>(data[1]) << 8 |
                           static_cast<std::uint8_t>(data[2]) << 16;
    file[at % file.size()] ^= data[3];
  }
  return file;
}

// A no match and a MAC failure come from opening the file key, a payload failure from reading the payload, and
// plaintext is released only there.
bool stage_fits_kind(const AgeError& error) {
  switch (error.kind) {
    case AgeErrorKind::NoMatch:
    case AgeErrorKind::Mac: return error.stage == AgeStage::FileKey && error.released == 0;
    case AgeErrorKind::Payload: return error.stage == AgeStage::Payload;
    case AgeErrorKind::Header: return error.released == 0;
  }
  return false;
}

template <typename T>
bool header_unreadable(const std::expected<T, AgeError>& result) {
  return !result && result.error().stage == AgeStage::Header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = file_from({reinterpret_cast<const char*>(data), size});

  auto plain = age_decrypt_passphrase(file, kPassphrase, kFuzzWorkFactor);
  if (plain && plain->size() > file.size()) std::abort();
  if (!plain && plain.error().message.empty()) std::abort();
  if (!plain && !stage_fits_kind(plain.error())) std::abort();

  std::string out;
  auto opened = age_decrypt_file_key(file, AgeFileKey{}, out);
  if (!opened) {
    if (opened.error().released != out.size()) std::abort();
    if (opened.error().kind != AgeErrorKind::Payload && !out.empty()) std::abort();
    if (!stage_fits_kind(opened.error())) std::abort();
    // This entry opens no stanza: the only failure of its file-key step is the MAC.
    if (opened.error().stage == AgeStage::FileKey && opened.error().kind != AgeErrorKind::Mac) std::abort();
  }
  // Both entries read the header alike, so a header one of them cannot read the other cannot either.
  if (header_unreadable(plain) != header_unreadable(opened)) std::abort();
  return 0;
}
