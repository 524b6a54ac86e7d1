#include "support/secret_store.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace kova::support {
namespace {

// The stores hold a handful of short texts; a file far larger was not written by us and is refused before it is
// read into memory.
constexpr std::size_t kMaxStoreFileBytes = 16u << 20;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::atomic<int> g_work_factor{kAgeDefaultWorkFactor};

// A plaintext buffer that is wiped when it goes out of scope.
class Plaintext {
 public:
  Plaintext() = default;
  explicit Plaintext(std::string text) : text_(std::move(text)) {}
  Plaintext(const Plaintext&) = delete;
  Plaintext& operator=(const Plaintext&) = delete;
  ~Plaintext() { OPENSSL_cleanse(text_.data(), text_.size()); }
  std::string& operator*() { return text_; }

 private:
  std::string text_;
};

// Says on standard error what was found open to others and what became of it, once per store file and run: a store
// widened again later is narrowed again without a word.
void note_narrowed(const std::filesystem::path& store, const std::vector<Narrowing>& narrowed) {
  if (narrowed.empty()) return;
  static std::mutex noted_lock;
  static std::set<std::filesystem::path> noted;
  {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(store, ec).lexically_normal();
    std::lock_guard lock(noted_lock);
    if (!noted.insert(ec ? store : std::move(key)).second) return;
  }
  const std::string line = "[kova-secrets] the secret store " + lossy_path_text(store) + " was open to other users: " +
                           narrowing_text(narrowed) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The store's own folder (the file's parent) and the file itself are narrowed; the data directory above them is
// shared with other stores and left as it is, and a private folder of the store's already keeps others from the file.
std::vector<Narrowing> narrow_store(const std::filesystem::path& path) {
  std::vector<Narrowing> narrowed;
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto n = narrow_if_ours(dir, NarrowKind::Folder, kFolderMode)) narrowed.push_back(std::move(*n));
  }
  if (auto n = narrow_if_ours(path, NarrowKind::File, kFileMode)) narrowed.push_back(std::move(*n));
  return narrowed;
}

// The store's own folder is private; ancestors it has to make are made private too, existing ones stay as they are.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& store) {
  const std::filesystem::path dir = store.parent_path();
  if (dir.empty()) return {};
  if (auto made = make_private_dirs(dir); !made) return made;
  auto narrowed = narrow_if_ours(dir, NarrowKind::Folder, kFolderMode);
  if (!narrowed) return {};
  if (!narrowed->failure.empty()) return std::unexpected(narrowed->failure);
  note_narrowed(store, {*narrowed});
  return {};
}

std::expected<void, std::string> save_unlocked(const std::filesystem::path& path, const SecretMap& map,
                                               std::string_view passphrase) {
  Plaintext json;
  {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : map) object[key] = value;
    std::string failure;
    try {
      *json = object.dump();
    } catch (const nlohmann::json::exception& e) {
      // Drop the "[json.exception.type_error.316] " tag; the rest reads as a sentence.
      failure = e.what();
      if (auto tag_end = failure.find("] "); tag_end != std::string::npos) failure.erase(0, tag_end + 2);
    }
    // The JSON value holds a copy of every secret too.
    for (auto& [key, value] : object.items()) {
      auto& text = value.get_ref<std::string&>();
      OPENSSL_cleanse(text.data(), text.size());
    }
    if (!failure.empty()) return std::unexpected("Failed to serialize secrets: " + failure);
  }
  auto file = age_encrypt_passphrase(*json, passphrase, g_work_factor.load());
  if (!file) return std::unexpected("Failed to start encryption: " + file.error());

  if (auto folder = make_private_folder(path); !folder) {
    return std::unexpected("Failed to create parent dir: " + folder.error());
  }
  auto written = atomic_write(path, *file, AtomicWriteOptions{.mode = kFileMode, .temp_ending = ".tmp"});
  if (!written) return std::unexpected(atomic_write_step_text(written.error()));
  return {};
}

}  // namespace

std::expected<SecretMap, std::string> load_secret_map(const std::filesystem::path& path, std::string_view passphrase) {
  // Before a secret is read: the passphrase is a build setting anyone can look up, so a file that others can read
  // gives its secrets away.
  note_narrowed(path, narrow_store(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SecretMap{};
  // Opening a FIFO or a device would wait for a writer that never comes.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected("Failed to read secrets file: not a regular file");
  }
  auto file = read_file(path, kMaxStoreFileBytes);
  if (!file) return std::unexpected("Failed to read secrets file: " + file.error());

  auto opened = age_decrypt_passphrase(*file, passphrase);
  if (!opened) {
    // The sentence names the step that failed: reading the header, getting the file key out of it (a stanza the
    // passphrase cannot use, a wrong passphrase, a changed header), or reading the payload after it.
    const std::string& cause = opened.error().message;
    switch (opened.error().stage) {
      case AgeStage::Header: return std::unexpected("Failed to read encrypted secrets file: " + cause);
      case AgeStage::FileKey: return std::unexpected("Failed to decrypt secrets file: " + cause);
      case AgeStage::Payload: return std::unexpected("Failed to read decrypted secrets: " + cause);
    }
    return std::unexpected("Failed to decrypt secrets file: " + cause);
  }
  Plaintext plaintext(std::move(*opened));
  auto parsed = parse_text_map(*plaintext);
  if (!parsed) return std::unexpected("Failed to parse secrets: " + parsed.error().describe());
  SecretMap map;
  map.reserve(parsed->size());
  for (auto& [key, value] : *parsed) map.emplace(key, std::move(value));
  return map;
}

std::expected<void, std::string> save_secret_map(const std::filesystem::path& path, const SecretMap& map,
                                                 std::string_view passphrase) {
  std::lock_guard lock(path_lock(path));
  return save_unlocked(path, map, passphrase);
}

std::expected<void, std::string> update_secret_map(const std::filesystem::path& path, std::string_view passphrase,
                                                   const std::function<bool(SecretMap&)>& change) {
  std::lock_guard lock(path_lock(path));
  auto map = load_secret_map(path, passphrase);
  if (!map) return std::unexpected(map.error());
  if (!change(*map)) return {};
  return save_unlocked(path, *map, passphrase);
}

std::expected<std::string, std::string> get_or_create_secret(const std::filesystem::path& path,
                                                             std::string_view passphrase, std::string_view key,
                                                             const std::function<std::string()>& make) {
  std::string value;
  auto updated = update_secret_map(path, passphrase, [&](SecretMap& map) {
    if (auto it = map.find(std::string(key)); it != map.end()) {
      value = it->second;
      return false;
    }
    value = make();
    map.insert_or_assign(std::string(key), value);
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  return value;
}

void set_secret_store_work_factor(int factor) { g_work_factor.store(factor); }

}  // namespace kova::support
