#include "support/age.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/scrypt.hpp"
#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The two stores' default passphrases serve as realistic test values.
constexpr std::string_view kPassphraseA = "olmu-crawbin-tevok-rundy-k9-holme-quivernabt";
constexpr std::string_view kPassphraseB = "emba-frowlyn-juvid-tor-q4-balmy-sprodecant";
// Low enough that a derive costs microseconds.
constexpr int kTestFactor = 2;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex({reinterpret_cast<const char*>(digest), size});
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

const char* stage_name(AgeStage stage) {
  switch (stage) {
    case AgeStage::Header: return "reading the header";
    case AgeStage::FileKey: return "opening the file key";
    case AgeStage::Payload: return "reading the payload";
  }
  return "?";
}

const char* kind_name(AgeErrorKind kind) {
  switch (kind) {
    case AgeErrorKind::Header: return "header failure";
    case AgeErrorKind::NoMatch: return "no match";
    case AgeErrorKind::Mac: return "HMAC failure";
    case AgeErrorKind::Payload: return "payload failure";
  }
  return "?";
}

// ---- the shared test vectors

struct Vector {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file;

  std::string field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return "";
  }
  std::vector<std::string> all(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : fields) {
      if (k == key) values.push_back(v);
    }
    return values;
  }
};

std::optional<std::string> inflate_all(std::string_view compressed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// Each vector: "key: value" lines, an empty line, then the age file (maybe zlib-compressed).
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = [] {
    std::vector<Vector> out;
    const fs::path dir = KOVA_TESTDATA_DIR "/age";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().filename() != "README.md") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      auto text = read_file(path);
      if (!text) {
        ADD_FAILURE() << path << ": " << text.error();
        continue;
      }
      Vector v;
      v.name = path.filename().string();
      std::string_view rest = *text;
      while (!rest.starts_with("\n")) {
        const std::size_t end = rest.find('\n');
        const std::size_t colon = rest.find(": ");
        if (end == std::string_view::npos || colon > end) {
          ADD_FAILURE() << v.name << ": malformed vector header";
          break;
        }
        v.fields.emplace_back(rest.substr(0, colon), rest.substr(colon + 2, end - colon - 2));
        rest.remove_prefix(end + 1);
      }
      rest.remove_prefix(1);
      if (v.field("compressed") == "zlib") {
        auto inflated = inflate_all(rest);
        if (!inflated) {
          ADD_FAILURE() << v.name << ": does not inflate";
          continue;
        }
        v.file = std::move(*inflated);
      } else {
        v.file = std::string(rest);
      }
      out.push_back(std::move(v));
    }
    return out;
  }();
  return all;
}

#define SKIP_WITHOUT_VECTORS()                                                                   \
  if (vectors().empty())                                                                         \
  GTEST_SKIP() << "age test vectors not found in " KOVA_TESTDATA_DIR "/age; nothing to check against"

// The class this reader must give: it reads the binary form only, so armored text, whatever the
// vector tests inside it, fails as a header.
std::string expected_class(const Vector& v) {
  return v.field("armored") == "yes" ? "header failure" : v.field("expect");
}

// Failures inside one recipient's own arguments or body, or in which recipients stand together:
// only unwrapping that recipient can see them. Below the stanzas, with the file key in hand,
// these headers are sound, their MACs match and their payloads decrypt (the file-key entry skips
// scrypt_long_file_key, whose key is too long for it).
const std::set<std::string_view> kRecipientFailures = {
    // scrypt: its arguments, and that it must stand alone.
    "scrypt_and_x25519", "scrypt_double", "scrypt_extra_argument", "scrypt_long_file_key", "scrypt_not_canonical_salt",
    "scrypt_salt_long", "scrypt_salt_missing", "scrypt_salt_short", "scrypt_work_factor_23", "scrypt_work_factor_hex",
    "scrypt_work_factor_leading_garbage", "scrypt_work_factor_leading_plus", "scrypt_work_factor_leading_zero_decimal",
    "scrypt_work_factor_leading_zero_octal", "scrypt_work_factor_missing", "scrypt_work_factor_negative",
    "scrypt_work_factor_overflow", "scrypt_work_factor_trailing_garbage", "scrypt_work_factor_zero",
    // X25519 and the hybrid recipient: their shares and arguments.
    "x25519_extra_argument", "x25519_identity", "x25519_long_share", "x25519_low_order", "x25519_not_canonical_share",
    "x25519_short_share", "hybrid_extra_argument", "hybrid_identity", "hybrid_long_share", "hybrid_low_order",
    "hybrid_not_canonical_enc", "hybrid_short_share", "hybrid_x25519_arg",
};

// The vectors call a missing or short payload nonce a header failure; it is found after the header, with the payload.
const std::set<std::string_view> kNonceFailures = {"stream_no_nonce", "stream_short_nonce"};

// The step that must find a failure of the class `expect`.
AgeStage expected_stage(const Vector& v, std::string_view expect) {
  if (expect == "payload failure" || kNonceFailures.contains(v.name)) return AgeStage::Payload;
  if (expect == "header failure" && !kRecipientFailures.contains(v.name)) return AgeStage::Header;
  return AgeStage::FileKey;
}

TEST(AgeVectors, PassphraseVectorsGiveTheirClassAndPayload) {
  SKIP_WITHOUT_VECTORS();
  std::map<std::string, int> by_class;
  for (const Vector& v : vectors()) {
    const auto passphrases = v.all("passphrase");
    if (passphrases.empty()) continue;
    SCOPED_TRACE(v.name);
    const std::string expect = expected_class(v);
    for (const auto& passphrase : passphrases) {
      auto plain = age_decrypt_passphrase(v.file, passphrase);
      if (expect == "success") {
        ASSERT_TRUE(plain.has_value()) << kind_name(plain.error().kind) << ": " << plain.error().message;
        EXPECT_EQ(sha256_hex(*plain), v.field("payload"));
      } else {
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(kind_name(plain.error().kind), expect) << plain.error().message;
        EXPECT_STREQ(stage_name(plain.error().stage), stage_name(expected_stage(v, expect))) << plain.error().message;
        EXPECT_FALSE(plain.error().message.empty());
      }
    }
    ++by_class[expect];
  }
  // The set is fixed: fewer means vectors went missing unnoticed.
  EXPECT_EQ(by_class["success"], 1);
  EXPECT_EQ(by_class["header failure"], 21);
  EXPECT_EQ(by_class["no match"], 4);
}

// What the file-key entry must give: a no match is a recipient's verdict, so with the key given it
// becomes a success, as do the recipient failures above.
std::string expected_with_file_key(const Vector& v) {
  const std::string expect = expected_class(v);
  if (expect == "no match" || kRecipientFailures.contains(v.name)) return "success";
  return expect;
}

TEST(AgeVectors, FileKeyVectorsGiveTheirClassAndReleasedPlaintext) {
  SKIP_WITHOUT_VECTORS();
  std::map<std::string, int> by_class;
  for (const Vector& v : vectors()) {
    const std::string key_bytes = unhex(v.field("file key"));
    // A longer key tests a recipient's unwrap, which this entry does not do.
    if (key_bytes.size() != sizeof(AgeFileKey)) continue;
    SCOPED_TRACE(v.name);
    AgeFileKey key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const std::string expect = expected_with_file_key(v);
    std::string plain = "left over";
    auto opened = age_decrypt_file_key(v.file, key, plain);
    if (expect == "success") {
      ASSERT_TRUE(opened.has_value()) << kind_name(opened.error().kind) << ": " << opened.error().message;
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(kind_name(opened.error().kind), expect) << opened.error().message;
      EXPECT_STREQ(stage_name(opened.error().stage), stage_name(expected_stage(v, expect))) << opened.error().message;
      EXPECT_EQ(opened.error().released, plain.size());
      if (expect != "payload failure") {
        EXPECT_EQ(plain, "");
      }
    }
    // The hash is that of the vector's own outcome; one that fails in a recipient gives none,
    // and there the payload's own tags vouch for what came out.
    if (expect == v.field("expect") && (expect == "success" || expect == "payload failure")) {
      EXPECT_EQ(sha256_hex(plain), v.field("payload")) << plain.size() << " bytes released";
    }
    ++by_class[expect];
  }
  EXPECT_EQ(by_class["success"], 62);
  EXPECT_EQ(by_class["header failure"], 59);
  EXPECT_EQ(by_class["HMAC failure"], 1);
  EXPECT_EQ(by_class["payload failure"], 18);
}

// ---- scrypt

std::string derive(std::string_view passphrase, std::string_view salt, int log2_n, std::uint32_t r,
                   std::uint32_t p, std::size_t size) {
  std::string out(size, '\0');
  auto done = scrypt_derive(passphrase, salt, log2_n, r, p,
                            std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(done.has_value()) << done.error();
  return out;
}

// The RFC's fourth vector (N = 2^20, 1 GiB) is left out: the command-line round trips run 2^18.
TEST(Scrypt, MatchesTheRfcVectors) {
  struct Case {
    std::string_view passphrase, salt;
    int log2_n;
    std::uint32_t r, p;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "", 4, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628"
       "cf35e20c38d18906"},
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d"
       "8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40"
       "dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(derive(c.passphrase, c.salt, c.log2_n, c.r, c.p, 64)), c.key) << c.passphrase;
  }
}

// OpenSSL's own scrypt as the oracle for shapes the RFC leaves out: odd r, p > 1, the smallest N,
// a passphrase longer than an HMAC block, short and long outputs.
TEST(Scrypt, AgreesWithOpenSslAcrossParameters) {
  struct Case {
    int log2_n;
    std::uint32_t r, p;
    std::size_t passphrase_size, salt_size, out_size;
  };
  const Case cases[] = {
      {1, 1, 1, 8, 4, 32}, {4, 2, 3, 0, 0, 1}, {8, 3, 2, 100, 33, 100}, {10, 8, 1, 44, 44, 32}, {12, 1, 1, 1, 16, 64},
  };
  for (const auto& c : cases) {
    const std::string passphrase = random_bytes(c.passphrase_size, 1);
    const std::string salt = random_bytes(c.salt_size, 2);
    std::string expected(c.out_size, '\0');
    ASSERT_EQ(EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                             salt.size(), 1ull << c.log2_n, c.r, c.p, 1ull << 30,
                             reinterpret_cast<unsigned char*>(expected.data()), expected.size()),
              1);
    EXPECT_EQ(hex(derive(passphrase, salt, c.log2_n, c.r, c.p, c.out_size)), hex(expected))
        << "log2 N " << c.log2_n << ", r " << c.r << ", p " << c.p;
  }
}

TEST(Scrypt, RefusesParametersOutsideTheRfc) {
  struct Case {
    int log2_n;
    std::uint32_t r, p;
  };
  const Case cases[] = {{0, 8, 1}, {32, 8, 1}, {10, 0, 1}, {10, 8, 0}, {16, 1, 1}, {10, 1u << 15, 1u << 15}};
  std::uint8_t out[32];
  for (const auto& c : cases) {
    EXPECT_FALSE(scrypt_derive("pw", "salt", c.log2_n, c.r, c.p, out).has_value())
        << "log2 N " << c.log2_n << ", r " << c.r << ", p " << c.p;
  }
}

// ---- our own files

std::string encrypt(std::string_view plain, std::string_view passphrase = kPassphraseA, int factor = kTestFactor) {
  auto file = age_encrypt_passphrase(plain, passphrase, factor);
  EXPECT_TRUE(file.has_value()) << file.error();
  return file.value_or("");
}

std::size_t header_size(std::string_view file) {
  const std::size_t mac = file.find("\n--- ");
  return file.find('\n', mac + 1) + 1;
}

TEST(AgeFormat, RoundTripsAtChunkBoundariesWithOneFinalChunk) {
  for (std::size_t size : {0, 1, 65535, 65536, 65537, 131072, 204800}) {
    SCOPED_TRACE(size);
    const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size));
    const std::string file = encrypt(plain);
    EXPECT_TRUE(file.starts_with("age-encryption.org/v1\n-> scrypt ")) << file.substr(0, 40);
    // A multiple of the chunk size ends with a full final chunk, never an empty one after it.
    const std::size_t chunks = std::max<std::size_t>(1, (size + 65535) / 65536);
    EXPECT_EQ(file.size(), header_size(file) + 16 + size + 16 * chunks);
    auto back = age_decrypt_passphrase(file, kPassphraseA);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == plain);
  }
}

TEST(AgeFormat, WritesTheWorkFactorAndFreshRandomness) {
  const std::string first = encrypt("same", kPassphraseA, 5);
  const std::string second = encrypt("same", kPassphraseA, 5);
  const std::size_t start = std::string_view("age-encryption.org/v1\n").size();
  const std::string line = first.substr(start, first.find('\n', start) - start);
  EXPECT_TRUE(line.starts_with("-> scrypt ") && line.ends_with(" 5")) << line;
  EXPECT_EQ(line.size(), std::string_view("-> scrypt  5").size() + 22);  // a 16-byte salt is 22 columns
  EXPECT_NE(first.substr(0, header_size(first)), second.substr(0, header_size(second)));
  EXPECT_NE(first.substr(header_size(first), 16), second.substr(header_size(second), 16));
}

TEST(AgeFormat, RefusesWorkFactorsOutsideOneToTwentyTwo) {
  for (int factor : {0, -1, 23, 30}) {
    EXPECT_FALSE(age_encrypt_passphrase("x", kPassphraseA, factor).has_value()) << factor;
  }
}

// A derive would end in "no match" (or, at 2^23, take 8 GiB and many seconds); a header failure
// shows the factor was refused before any key was derived.
TEST(AgeFormat, RefusesAFactorAboveTheLimitBeforeDeriving) {
  const std::string file = encrypt("secret", kPassphraseA, 10);
  std::string planted = file;
  planted.replace(planted.find(" 10\n"), 4, " 23\n");
  for (int limit : {kAgeMaxWorkFactor, 30}) {
    auto plain = age_decrypt_passphrase(planted, kPassphraseA, limit);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, AgeErrorKind::Header) << plain.error().message;
    EXPECT_EQ(plain.error().stage, AgeStage::FileKey) << plain.error().message;
    EXPECT_NE(plain.error().message.find("23"), std::string::npos) << plain.error().message;
  }
  auto low_limit = age_decrypt_passphrase(file, kPassphraseA, 9);
  ASSERT_FALSE(low_limit.has_value());
  EXPECT_EQ(low_limit.error().kind, AgeErrorKind::Header);
  EXPECT_EQ(low_limit.error().stage, AgeStage::FileKey);
  EXPECT_TRUE(age_decrypt_passphrase(file, kPassphraseA, 10).has_value());
}

TEST(AgeFormat, ClassifiesDamageByWhereItIs) {
  const std::string plain = random_bytes(131073, 7);
  const std::string file = encrypt(plain);
  const std::size_t payload = header_size(file);
  const std::size_t chunks = payload + 16;
  const std::string other_mac = [&] {
    const std::string other = encrypt(plain);
    return other.substr(other.find("\n--- "), 48);
  }();

  struct Case {
    std::string what;
    std::string file;
    AgeErrorKind kind;
    AgeStage stage;
    std::size_t released;
  };
  std::string flipped_second = file;
  flipped_second[chunks + 65552 + 10] ^= 1;
  std::string flipped_first = file;
  flipped_first[chunks + 3] ^= 0x80;
  std::string new_mac = file;
  new_mac.replace(new_mac.find("\n--- "), 48, other_mac);
  const std::vector<Case> cases = {
      {"empty file", "", AgeErrorKind::Header, AgeStage::Header, 0},
      {"header cut short", file.substr(0, payload - 5), AgeErrorKind::Header, AgeStage::Header, 0},
      {"no nonce", file.substr(0, payload), AgeErrorKind::Header, AgeStage::Payload, 0},
      {"half a nonce", file.substr(0, payload + 8), AgeErrorKind::Header, AgeStage::Payload, 0},
      {"another file's MAC", new_mac, AgeErrorKind::Mac, AgeStage::FileKey, 0},
      {"another file's MAC and no nonce", new_mac.substr(0, payload), AgeErrorKind::Mac, AgeStage::FileKey, 0},
      {"no chunks", file.substr(0, chunks), AgeErrorKind::Payload, AgeStage::Payload, 0},
      {"first chunk changed", flipped_first, AgeErrorKind::Payload, AgeStage::Payload, 0},
      {"second chunk changed", flipped_second, AgeErrorKind::Payload, AgeStage::Payload, 65536},
      {"cut after one full chunk", file.substr(0, chunks + 65552), AgeErrorKind::Payload, AgeStage::Payload, 65536},
      {"cut inside the last tag", file.substr(0, file.size() - 1), AgeErrorKind::Payload, AgeStage::Payload, 131072},
      {"one byte appended", file + "x", AgeErrorKind::Payload, AgeStage::Payload, 131072},
      {"a chunk's worth appended", file + std::string(65552, 'x'), AgeErrorKind::Payload, AgeStage::Payload, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = age_decrypt_passphrase(c.file, kPassphraseA);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(kind_name(opened.error().kind), std::string(kind_name(c.kind))) << opened.error().message;
    EXPECT_STREQ(stage_name(opened.error().stage), stage_name(c.stage)) << opened.error().message;
    EXPECT_EQ(opened.error().released, c.released);
  }
  auto wrong = age_decrypt_passphrase(file, kPassphraseB);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, AgeErrorKind::NoMatch);
  EXPECT_EQ(wrong.error().stage, AgeStage::FileKey);
  EXPECT_EQ(wrong.error().message, "incorrect passphrase");
}

TEST(AgeFormat, FileKeyEntryChecksTheMacBeforeThePayload) {
  const std::string file = encrypt(random_bytes(70000, 9));
  std::string out = "stale";
  auto opened = age_decrypt_file_key(file, AgeFileKey{}, out);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, AgeErrorKind::Mac) << opened.error().message;
  EXPECT_EQ(out, "");
}

// ---- the age command line, both ways

const fs::path kPtyHelper = KOVA_SOURCE_DIR "/tests/support/age_pty.py";

// Runs age under the pty helper, which answers its prompts with the passphrase.
ProcessResult run_age(const std::vector<std::string>& args, std::string_view passphrase) {
  std::vector<std::string> argv = {"python3", kPtyHelper.string(), "age"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env_changes.emplace_back("AGE_PTY_PASSPHRASE", std::string(passphrase));
  auto result = run_process(argv, options, 120s);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(ProcessResult{});
}

bool have_age() {
  if (find_on_path("age")) return true;
  ADD_FAILURE() << "the age command line is not installed (scripts/install-deps.sh test installs it)";
  return false;
}

std::string write(const fs::path& path, std::string_view bytes) {
  auto written = atomic_write(path, bytes, 0600);
  EXPECT_TRUE(written.has_value()) << written.error();
  return path.string();
}

struct CliCase {
  std::size_t size;
  std::string_view passphrase;
};

void PrintTo(const CliCase& c, std::ostream* out) {
  *out << c.size << " bytes under passphrase " << (c.passphrase == kPassphraseA ? "A" : "B");
}

class AgeCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(AgeCommandLine, OpensWhatTheCommandLineWrites) {
  if (!have_age()) return;
  const auto [size, passphrase] = GetParam();
  TempDir dir;
  const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
  const std::string input = write(dir.path() / "plain", plain);
  const std::string output = (dir.path() / "plain.age").string();
  const auto run = run_age({"-p", "-o", output, input}, passphrase);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto file = read_file(output);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_NE(file->substr(0, 60).find(" 18\n"), std::string::npos) << "the command line writes work factor 18";
  auto back = age_decrypt_passphrase(*file, passphrase);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(*back == plain);
}

TEST_P(AgeCommandLine, OpensWhatWeWrite) {
  if (!have_age()) return;
  const auto [size, passphrase] = GetParam();
  TempDir dir;
  const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size) + 2);
  // The stores' factor once; a low one elsewhere keeps the command line's derive the only slow step.
  const int factor = size == 65537 ? kAgeDefaultWorkFactor : 10;
  const std::string input = write(dir.path() / "plain.age", encrypt(plain, passphrase, factor));
  const std::string output = (dir.path() / "plain").string();
  const auto run = run_age({"-d", "-o", output, input}, passphrase);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The command line creates its output file at the first byte it writes.
  if (plain.empty() && !fs::exists(output)) return;
  auto back = read_file(output);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == plain);
}

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) {
  return std::to_string(info.param.size) + (info.param.passphrase == kPassphraseA ? "_bytes_A" : "_bytes_B");
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgeCommandLine,
                         ::testing::Values(CliCase{0, kPassphraseA}, CliCase{1, kPassphraseA},
                                           CliCase{65536, kPassphraseA}, CliCase{65537, kPassphraseA},
                                           CliCase{204800, kPassphraseA}, CliCase{0, kPassphraseB},
                                           CliCase{1, kPassphraseB}, CliCase{65536, kPassphraseB},
                                           CliCase{65537, kPassphraseB}, CliCase{204800, kPassphraseB}),
                         case_name);

TEST(AgeCommandLineWrongPassphrase, IsANoMatchBothWays) {
  if (!have_age()) return;
  TempDir dir;
  const std::string ours = write(dir.path() / "ours.age", encrypt("secret", kPassphraseA, 10));
  const auto run = run_age({"-d", "-o", (dir.path() / "out").string(), ours}, kPassphraseB);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("incorrect passphrase"), std::string::npos) << run.err;

  const std::string input = write(dir.path() / "plain", "secret");
  const std::string theirs = (dir.path() / "theirs.age").string();
  ASSERT_EQ(run_age({"-p", "-o", theirs, input}, kPassphraseA).exit_code, 0);
  auto file = read_file(theirs);
  ASSERT_TRUE(file.has_value());
  auto opened = age_decrypt_passphrase(*file, kPassphraseB);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, AgeErrorKind::NoMatch);
}

}  // namespace
}  // namespace kova::support
