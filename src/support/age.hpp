#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kova::support {

// The age v1 file format, binary form only (armored text fails as a malformed header), with the
// scrypt passphrase recipient.

// The highest scrypt work factor a file may ask for: 2^22 costs 4 GiB and seconds; a planted
// larger one would make every start hang or run out of memory.
inline constexpr int kAgeMaxWorkFactor = 22;
// What new files are written with.
inline constexpr int kAgeDefaultWorkFactor = 18;

// The failure classes of the format's shared test vectors.
enum class AgeErrorKind {
  Header,   // not an age file, a malformed header or recipient stanza, or no payload nonce after the header
  NoMatch,  // no stanza opens with the passphrase (a wrong one, or no scrypt stanza)
  Mac,      // the file key opened but the header was changed
  Payload,  // the encrypted payload is damaged, truncated or followed by data
};

// Which step of a read found the failure, in the order a reader takes them. The classes above do not tell the steps
// apart: a stanza the passphrase cannot use and a missing nonce are both header failures there.
enum class AgeStage {
  Header,   // reading the header's lines: the version, the stanzas' grammar, the MAC line
  FileKey,  // opening the file key: the passphrase stanza's own arguments and body, the passphrase, the header MAC
  Payload,  // reading what follows the header: the payload nonce and the chunks
};

struct AgeError {
  AgeErrorKind kind;
  AgeStage stage;
  std::string message;
  // Plaintext bytes that authenticated before a payload failure.
  std::size_t released = 0;
};

using AgeFileKey = std::array<std::uint8_t, 16>;

// Decrypts a file written to a passphrase. A work factor above max_work_factor (never above
// kAgeMaxWorkFactor) is a header failure of the file-key step, found before any key is derived.
std::expected<std::string, AgeError> age_decrypt_passphrase(std::string_view file, std::string_view passphrase,
                                                            int max_work_factor = kAgeMaxWorkFactor);

// Checks the header's grammar and MAC against a known file key and decrypts the payload into
// `plaintext` (replaced). Stanzas are not opened. After a payload failure `plaintext` holds the
// chunks that authenticated before it; after any other failure it is empty.
std::expected<void, AgeError> age_decrypt_file_key(std::string_view file, const AgeFileKey& file_key,
                                                   std::string& plaintext);

// A new file holding `plaintext` under the passphrase, with a fresh file key, salt and nonce.
// work_factor is 1..kAgeMaxWorkFactor. The error is the cause alone.
std::expected<std::string, std::string> age_encrypt_passphrase(std::string_view plaintext,
                                                               std::string_view passphrase,
                                                               int work_factor = kAgeDefaultWorkFactor);

}  // namespace kova::support
