/*
 * Reads and writes binary age v1 files, either with a passphrase or, for reading, with a file key
 * already in hand. Decryption parses the header into views of the input, obtains the file key,
 * checks the header MAC with it and only then opens the payload chunk by chunk under a key derived
 * from the file key and the payload nonce. Encryption runs the same steps forward, and the order
 * matters because the MAC covers the exact header bytes written so far. Secret keys live in
 * wrappers that wipe themselves, and errors carry the stage reached and how much authenticated
 * plaintext was produced.
 */
#include "support/age.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/base64.hpp"
#include "support/scrypt.hpp"

namespace kova::support {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kBodyColumns = 64;
// Plaintext bytes per chunk; sealed, a full chunk takes 65552 bytes with its tag.
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMacSize = 32;
// The 16-byte file key plus its tag: 32 bytes.
constexpr std::size_t kWrappedKeySize = sizeof(AgeFileKey) + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// Wipes a key or buffer when it goes out of scope, whichever way the function is left.
template <typename T>
class Wiped {
 public:
  Wiped() = default;
  // Copying is forbidden so that a secret is not duplicated by accident; functions take the inner
  // value by reference instead.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(value_.data(), value_.size() * sizeof(*value_.data())); }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_{};
};

// released counts the plaintext bytes that had passed authentication when the error occurred; it
// stays 0 for failures before the payload.
std::unexpected<AgeError> fail(AgeErrorKind kind, AgeStage stage, std::string message, std::size_t released = 0) {
  return std::unexpected(AgeError{kind, stage, std::move(message), released});
}

// The header's own grammar is broken.
std::unexpected<AgeError> malformed(std::string message) {
  return fail(AgeErrorKind::Header, AgeStage::Header, std::move(message));
}

// The header reads, but its passphrase stanza cannot give a file key.
std::unexpected<AgeError> unusable_stanza(std::string message) {
  return fail(AgeErrorKind::Header, AgeStage::FileKey, std::move(message));
}

// No stanza gives a file key with the passphrase.
std::unexpected<AgeError> no_match(std::string message) {
  return fail(AgeErrorKind::NoMatch, AgeStage::FileKey, std::move(message));
}

// A file key opened, but the header it vouches for was changed.
std::unexpected<AgeError> mac_failure(std::string message) {
  return fail(AgeErrorKind::Mac, AgeStage::FileKey, std::move(message));
}

std::unexpected<AgeError> payload_failure(std::string message, std::size_t released) {
  return fail(AgeErrorKind::Payload, AgeStage::Payload, std::move(message), released);
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
// Only a view: the bytes must outlive it, and wiping them changes what it shows.
std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The format's base64: standard alphabet, no padding, unused low bits zero.
std::optional<std::string> decode_unpadded(std::string_view text) {
  // Padding is added below, so any in the input is refused first. A remainder of 1 is impossible,
  // since a single character carries 6 bits and cannot complete a byte.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // A 22-character salt gets two signs, a 43-character key one. The outer modulo keeps a length
  // that is already a multiple of 4 from getting four.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto decoded = base64_decode(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string encode_unpadded(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

struct Stanza {
  // Views into the file text, so the input has to outlive the stanza; the decoded body is owned.
  std::vector<std::string_view> args;  // the first is the type
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view mac_input;  // from the version line up to and including "---"
  std::string mac;
  std::string_view payload;  // nonce and chunks
};

// Visible ASCII only. Excluding the space and control characters is what makes a single space an
// unambiguous separator.
bool is_argument(std::string_view arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// "scrypt abc 18" gives three arguments. A leading, trailing or doubled space yields an empty
// argument and fails the whole line. A successful result therefore has at least one element, which
// lets age_decrypt_passphrase read args[0] unchecked.
std::optional<std::vector<std::string_view>> split_arguments(std::string_view text) {
  std::vector<std::string_view> args;
  while (true) {
    const std::size_t space = text.find(' ');
    const std::string_view arg = text.substr(0, space);
    if (!is_argument(arg)) return std::nullopt;
    args.push_back(arg);
    if (space == std::string_view::npos) return args;
    text.remove_prefix(space + 1);
  }
}

std::expected<Header, AgeError> parse_header(std::string_view file) {
  if (!file.starts_with(kVersionLine)) {
    return malformed("not a binary age v1 file");
  }
  std::size_t pos = kVersionLine.size();
  auto next_line = [&]() -> std::optional<std::string_view> {
    // A line counts only with its newline, so a file that stops in the middle of one is reported
    // as truncated.
    const std::size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    return line;
  };

  Header header;
  while (true) {
    // Remembered because next_line moves pos past the line, and the MAC input has to be cut
    // relative to its start.
    const std::size_t line_start = pos;
    const auto line = next_line();
    if (!line) return malformed("the header is truncated");
    if (line->starts_with("---")) {
      if (!line->starts_with("--- ")) return malformed("malformed header MAC line");
      auto mac = decode_unpadded(line->substr(4));
      if (!mac || mac->size() != kMacSize) return malformed("malformed header MAC");
      // The three dashes are covered, the space and the MAC after them are not.
      // age_encrypt_passphrase computes its MAC at the same point.
      header.mac_input = file.substr(0, line_start + 3);
      header.mac = std::move(*mac);
      break;
    }
    if (!line->starts_with("-> ")) return malformed("malformed header line");
    auto args = split_arguments(line->substr(3));
    if (!args) return malformed("malformed stanza arguments");

    // Full lines continue the body; the first shorter one, maybe empty, ends it.
    std::string body_text;
    while (true) {
      const auto body_line = next_line();
      if (!body_line) return malformed("the header is truncated");
      if (body_line->size() > kBodyColumns) return malformed("stanza body line too long");
      body_text.append(*body_line);
      // A 32-byte body is one line of 43 columns and ends here at once. A 48-byte body fills
      // exactly 64 columns, so an empty line must follow to end it.
      if (body_line->size() < kBodyColumns) break;
    }
    auto body = decode_unpadded(body_text);
    if (!body) return malformed("malformed stanza body");
    header.stanzas.push_back(Stanza{std::move(*args), std::move(*body)});
  }
  if (header.stanzas.empty()) return malformed("the header has no recipient stanza");
  // Everything after the MAC line, possibly nothing; decrypt_payload checks the length.
  header.payload = file.substr(pos);
  return header;
}

// ---- OpenSSL primitives

bool hkdf_sha256(const AgeFileKey& ikm, std::string_view salt, std::string_view info, Key& out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return false;
  // Room for digest, key, salt, info and the end marker. Without a salt the end marker simply
  // moves up one slot.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // An empty salt means the hash-length zero salt, which is also what OpenSSL uses when none is
  // given; it refuses an empty one outright.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// The MAC key is derived from the file key with no salt and the label "header", which keeps it
// distinct from the payload key. On false, the contents of mac must not be used.
bool header_mac(const AgeFileKey& file_key, std::string_view mac_input, std::uint8_t (&mac)[kMacSize]) {
  Wiped<Key> mac_key;
  if (!hkdf_sha256(file_key, {}, "header", *mac_key)) return false;
  unsigned int size = 0;
  return HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()), bytes_of(mac_input),
              mac_input.size(), mac, &size) != nullptr &&
         size == kMacSize;
}

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data; a sealed text carries its tag last.
class Aead {
 public:
  // Allocation may fail here; open and seal test for null, so a caller sees an ordinary failure.
  // Each call sets key and nonce anew, so one object can serve many chunks.
  Aead() : ctx_(EVP_CIPHER_CTX_new()) {}
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }

  // Writes sealed.size() - kTagSize bytes to out; on failure they are unauthenticated and the
  // caller wipes them.
  bool open(const Key& key, const std::uint8_t* nonce, std::string_view sealed, std::uint8_t* out) {
    // Without the length test the subtraction below would wrap around to a huge size.
    if (ctx_ == nullptr || sealed.size() < kTagSize) return false;
    const std::size_t size = sealed.size() - kTagSize;
    int written = 0;
    int tail = 0;
    // The expected tag has to be set before the final step, which compares it; until then the
    // output is unverified. An empty text has no data to feed, so the update is skipped. The cast
    // to int holds because callers pass at most one chunk.
    return EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                               const_cast<char*>(sealed.data() + size)) == 1 &&
           (size == 0 ||
            EVP_DecryptUpdate(ctx_, out, &written, bytes_of(sealed), static_cast<int>(size)) == 1) &&
           EVP_DecryptFinal_ex(ctx_, out + written, &tail) == 1;
  }

  // Appends ciphertext and tag to out, leaving what is already there. The plain text must not be a
  // view into out, since the resize can move the buffer. On failure the added bytes remain, so the
  // caller has to discard out.
  bool seal(const Key& key, const std::uint8_t* nonce, std::string_view plain, std::string& out) {
    if (ctx_ == nullptr) return false;
    const std::size_t start = out.size();
    out.resize(start + plain.size() + kTagSize);
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data() + start);
    int written = 0;
    int tail = 0;
    return EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
           (plain.empty() ||
            EVP_EncryptUpdate(ctx_, dest, &written, bytes_of(plain), static_cast<int>(plain.size())) == 1) &&
           EVP_EncryptFinal_ex(ctx_, dest + written, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dest + plain.size()) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// STREAM nonce: an 11-byte big-endian chunk counter and the last-chunk flag.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  // The 64-bit counter fills bytes 3 to 10 and the first three stay zero. Counter 256 on the last
  // chunk gives byte 9 = 1, byte 10 = 0 and byte 11 = 1.
  for (int i = 10; i >= 3; --i, counter >>= 8) nonce[i] = static_cast<std::uint8_t>(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The label ties the derived key to this use, so the same passphrase and salt elsewhere give
// another key. Both directions must build the salt this way.
std::string scrypt_salt(std::string_view salt) {
  std::string labelled(kScryptLabel);
  labelled.append(salt);
  return labelled;
}

// ---- payload

std::expected<void, AgeError> decrypt_payload(std::string_view payload, const AgeFileKey& file_key,
                                              std::string& out) {
  // The shared vectors count a missing nonce as a header failure; it is found while reading the payload all the same.
  if (payload.size() < kNonceSize) {
    return fail(AgeErrorKind::Header, AgeStage::Payload, "the file ends before the payload nonce");
  }
  // The nonce acts as the HKDF salt, so each file's chunks get a key of their own and the counter
  // can start at 0 every time.
  Wiped<Key> key;
  if (!hkdf_sha256(file_key, payload.substr(0, kNonceSize), "payload", *key)) {
    return payload_failure("payload key derivation failed", 0);
  }
  std::string_view rest = payload.substr(kNonceSize);
  if (rest.empty()) return payload_failure("the payload has no chunks", 0);

  // Plaintext is never longer than the ciphertext: one reservation, so no growth leaves copies behind.
  out.reserve(rest.size());
  Aead aead;
  constexpr std::size_t kSealedChunk = kChunkSize + kTagSize;
  auto append_opened = [&](std::string_view sealed, std::uint64_t counter, bool last) {
    const std::size_t start = out.size();
    // Callers make sure that sealed holds at least a tag, otherwise this size would be wrong.
    out.resize(start + sealed.size() - kTagSize);
    const auto nonce = chunk_nonce(counter, last);
    if (aead.open(*key, nonce.data(), sealed, reinterpret_cast<std::uint8_t*>(out.data() + start))) return true;
    // A failed attempt leaves no trace: the unverified bytes are wiped and out returns to its old
    // length, so the same chunk can be tried again with the other flag.
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
    return false;
  };

  // The counter is part of the nonce, so reordered, dropped or repeated chunks fail to open. For
  // 65636 bytes of plaintext the loop sees a sealed chunk of 65552 bytes, then a final one of 116.
  for (std::uint64_t counter = 0;; ++counter) {
    const std::string_view sealed = rest.substr(0, kSealedChunk);
    rest.remove_prefix(sealed.size());
    if (sealed.size() < kTagSize) return payload_failure("truncated payload chunk", out.size());
    if (!rest.empty()) {
      // More data follows, so this must be a non-final chunk. The second attempt only finds the
      // cause: if it opens as final, something was appended after the real end, and that chunk's
      // plaintext stays in out and is counted as released.
      if (append_opened(sealed, counter, false)) continue;
      if (append_opened(sealed, counter, true)) {
        return payload_failure("data follows the final chunk", out.size());
      }
      return payload_failure("payload chunk failed authentication", out.size());
    }
    if (append_opened(sealed, counter, true)) {
      // An empty final chunk is valid only as the sole chunk, which is how an empty plaintext is
      // stored.
      if (sealed.size() == kTagSize && counter != 0) {
        return payload_failure("empty final chunk after other chunks", out.size());
      }
      return {};
    }
    // Non-final chunks are always full, so only a full one can show that the file was cut at a
    // chunk boundary. Its plaintext is genuine and stays in out, but the result is still an error.
    if (sealed.size() == kSealedChunk && append_opened(sealed, counter, false)) {
      return payload_failure("the payload ends without a final chunk", out.size());
    }
    return payload_failure("payload chunk failed authentication", out.size());
  }
}

// The header is authenticated before any payload is opened, so on a MAC error plaintext is left as
// it was.
std::expected<void, AgeError> open_with_file_key(const Header& header, const AgeFileKey& file_key,
                                                 std::string& plaintext) {
  std::uint8_t mac[kMacSize];
  if (!header_mac(file_key, header.mac_input, mac)) return mac_failure("header MAC computation failed");
  // Compares in constant time, so the duration does not tell how many bytes matched. parse_header
  // has already made sure that the stored MAC has this length.
  if (CRYPTO_memcmp(mac, header.mac.data(), kMacSize) != 0) {
    return mac_failure("the header MAC does not match");
  }
  return decrypt_payload(header.payload, file_key, plaintext);
}

// A work factor is decimal with no sign or leading zero.
bool is_decimal(std::string_view text) {
  return !text.empty() && text[0] != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Plaintext is returned only when the whole payload has verified. All checks on the stanza come
// before scrypt, so a malformed file or too high a work factor costs no key derivation.
std::expected<std::string, AgeError> age_decrypt_passphrase(std::string_view file, std::string_view passphrase,
                                                            int max_work_factor) {
  auto header = parse_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto& stanzas = header->stanzas;
  const bool has_scrypt =
      std::any_of(stanzas.begin(), stanzas.end(), [](const Stanza& s) { return s.args[0] == "scrypt"; });
  if (!has_scrypt) return no_match("the file is not encrypted to a passphrase");
  // With other recipients beside it, a passphrase would not prove the file came from its holder.
  if (stanzas.size() != 1) return unusable_stanza("a scrypt stanza must be the only one");

  const Stanza& stanza = stanzas.front();
  if (stanza.args.size() != 3) return unusable_stanza("malformed scrypt stanza");
  const auto salt = decode_unpadded(stanza.args[1]);
  if (!salt || salt->size() != kSaltSize) return unusable_stanza("malformed scrypt salt");
  // A caller can lower the limit but not raise it above the built-in one.
  const int limit = std::min(max_work_factor, kAgeMaxWorkFactor);
  const std::string_view factor_text = stanza.args[2];
  if (!is_decimal(factor_text)) return unusable_stanza("malformed scrypt work factor");
  // Two digits already pass every limit; longer ones would only overflow.
  const int factor = factor_text.size() > 2 ? INT_MAX : std::stoi(std::string(factor_text));
  if (factor > limit) {
    return unusable_stanza("scrypt work factor " + std::string(factor_text) + " is above the limit of " +
                           std::to_string(limit));
  }
  // This also guarantees that opening the body writes exactly the 16 bytes file_key has room for.
  if (stanza.body.size() != kWrappedKeySize) return unusable_stanza("malformed scrypt stanza body");

  Wiped<Key> wrap_key;
  auto derived = scrypt_derive(passphrase, scrypt_salt(*salt), factor, 8, 1, *wrap_key);
  if (!derived) return no_match(derived.error());
  Wiped<AgeFileKey> file_key;
  const std::array<std::uint8_t, 12> zero_nonce{};
  if (!Aead().open(*wrap_key, zero_nonce.data(), stanza.body, file_key->data())) {
    return no_match("incorrect passphrase");
  }

  std::string plaintext;
  auto opened = open_with_file_key(*header, *file_key, plaintext);
  if (!opened) {
    // The partial plaintext is dropped here, although the error still tells how many bytes had
    // been authenticated.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::move(opened.error()));
  }
  return plaintext;
}

// Ignores which stanzas the header holds and needs only the matching key. On a payload error the
// chunks verified so far stay in plaintext, and the error's released gives their length.
std::expected<void, AgeError> age_decrypt_file_key(std::string_view file, const AgeFileKey& file_key,
                                                   std::string& plaintext) {
  // Wiped first because clear() only resets the length. It happens before parsing, so file must
  // not be a view into plaintext.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  plaintext.clear();
  auto header = parse_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  return open_with_file_key(*header, file_key, plaintext);
}

std::expected<std::string, std::string> age_encrypt_passphrase(std::string_view plaintext,
                                                               std::string_view passphrase, int work_factor) {
  // Zero is refused here just as is_decimal refuses it on reading.
  if (work_factor < 1 || work_factor > kAgeMaxWorkFactor) {
    return std::unexpected("the scrypt work factor must be 1 to " + std::to_string(kAgeMaxWorkFactor));
  }
  Wiped<AgeFileKey> file_key;
  // Salt and nonce are written to the file in the clear, so they need no wiping.
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(file_key->data(), static_cast<int>(file_key->size())) != 1 ||
      RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("no random bytes available");
  }

  Wiped<Key> wrap_key;
  auto derived = scrypt_derive(passphrase, scrypt_salt(text_of(salt)), work_factor, 8, 1, *wrap_key);
  if (!derived) return std::unexpected(derived.error());
  Aead aead;
  std::string wrapped;
  // A fixed nonce is acceptable because the wrap key comes from a fresh random salt and seals just
  // this one message.
  const std::array<std::uint8_t, 12> zero_nonce{};
  if (!aead.seal(*wrap_key, zero_nonce.data(), text_of(*file_key), wrapped)) {
    return std::unexpected("wrapping the file key failed");
  }

  // An upper bound for the reservation: 65535 bytes give 1 chunk, which is exact, while 65536 give
  // 2 although the loop below writes one.
  const std::size_t chunks = plaintext.size() / kChunkSize + 1;
  std::string file;
  file.reserve(256 + kNonceSize + plaintext.size() + chunks * kTagSize);
  file.append(kVersionLine);
  file.append("-> scrypt ").append(encode_unpadded(text_of(salt))).append(" ").append(std::to_string(work_factor));
  // The wrapped key is 43 columns: one short body line.
  file.append("\n").append(encode_unpadded(wrapped)).append("\n---");
  std::uint8_t mac[kMacSize];
  // At this moment file ends in "---", exactly what parse_header takes as MAC input, so nothing
  // may be appended between the two steps.
  if (!header_mac(*file_key, file, mac)) return std::unexpected("computing the header MAC failed");
  file.append(" ").append(encode_unpadded(text_of(mac))).append("\n");
  file.append(text_of(nonce));

  Wiped<Key> payload_key;
  if (!hkdf_sha256(*file_key, text_of(nonce), "payload", *payload_key)) {
    return std::unexpected("payload key derivation failed");
  }
  std::uint64_t counter = 0;
  std::string_view rest = plaintext;
  // Runs at least once, so an empty plaintext still produces a final chunk consisting of a tag
  // alone.
  do {
    const std::string_view chunk = rest.substr(0, kChunkSize);
    rest.remove_prefix(chunk.size());
    // rest has already been advanced, so its being empty marks this chunk as the last. A plaintext
    // of exactly 65536 bytes thus ends with a full final chunk and no empty one, as
    // decrypt_payload demands.
    const auto chunk_iv = chunk_nonce(counter++, rest.empty());
    if (!aead.seal(*payload_key, chunk_iv.data(), chunk, file)) return std::unexpected("encrypting the payload failed");
  } while (!rest.empty());
  return file;
}

}  // namespace kova::support
