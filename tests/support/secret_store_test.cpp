/*
 * Drives the encrypted secret store through real files in a temporary folder: loading, saving,
 * updating and get-or-create, with their error texts, file modes and standard error notes. Tests
 * either let a save write the store or encrypt chosen bytes themselves and put them in its place,
 * then load it back and look at the map, the message and the disk. The scrypt work factor is
 * shared state of the process, so the fixture lowers it before each test and puts the default back
 * after. Some tests also change the umask, a resource limit or a signal action, which likewise
 * reach beyond the test.
 */
#include "support/secret_store.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Stores are written and read with this one; files sealed with the other stand for a wrong
// passphrase.
constexpr std::string_view kPassphrase = "olmu-crawbin-tevok-rundy-k9-holme-quivernabt";
constexpr std::string_view kOtherPassphrase = "emba-frowlyn-juvid-tor-q4-balmy-sprodecant";
// The stanza edits in EveryLoadStepHasItsOwnText search for " 2\n", so they must change along with
// this factor.
constexpr int kTestFactor = 2;

// A failed read becomes a marker text, so a comparison with real content fails with a readable
// message instead of touching an empty result.
std::string slurp(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes.value_or("<unreadable>");
}

// Follows links, so the answer is the mode of the target. The mask keeps the sticky, set-user and
// set-group bits beside the nine permission bits, which the 01777 cases need.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives at least four octal digits, so 0755 becomes "0755" and 01777 becomes "1777", the form the
// store's notes use.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Directory iteration has no fixed order; sorting makes the result comparable with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts raw bytes at a path without going through the store. The ASSERT ends only this helper when
// it fails, not the test that called it.
void plant(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(atomic_write(path, bytes, 0600).has_value()); }

// Builds file content without the store's own serializer, so a test can encrypt text that a save
// would never produce, such as a repeated key or broken JSON.
std::string sealed(std::string_view plaintext, std::string_view passphrase = kPassphrase, int factor = kTestFactor) {
  auto file = age_encrypt_passphrase(plaintext, passphrase, factor);
  EXPECT_TRUE(file.has_value());
  return file.value_or("");
}

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override { set_secret_store_work_factor(kTestFactor); }
  void TearDown() override { set_secret_store_work_factor(kAgeDefaultWorkFactor); }

  // Must stay declared before the store path, whose initializer reads it.
  TempDir dir;
  // The parent folder does not exist at first: a save has to create it, and a test that plants a
  // file has to do so itself.
  fs::path store = dir.path() / "sales_agent" / "secrets.age";
};

TEST_F(SecretStore, RoundTripsCompactJsonOfStringsAndAMissingFileReadsEmpty) {
  auto empty = load_secret_map(store, kPassphrase);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(store.parent_path())) << "reading creates nothing";

  // Covers an empty key with an empty value, a two-byte UTF-8 character, and characters JSON must
  // escape.
  const SecretMap map{{"pat", "p-1"}, {"", ""}, {"unicode", "h\xC3\xA9 \"quoted\"\n"}};
  ASSERT_TRUE(save_secret_map(store, map, kPassphrase).has_value());
  // Decrypting by hand checks the stored bytes themselves: no spaces, keys in sorted order with ""
  // first, and the accented letter written raw rather than as an escape. A round trip alone would
  // not notice a change of format.
  auto plain = age_decrypt_passphrase(slurp(store), kPassphrase);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"":"","pat":"p-1","unicode":"hé \"quoted\"\n"})");
  auto back = load_secret_map(store, kPassphrase);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, map);
}

// The JSON is sealed by hand because a SecretMap holds a key only once and so could not produce
// the duplicate.
TEST_F(SecretStore, ARepeatedKeyKeepsItsLastValue) {
  fs::create_directories(store.parent_path());
  plant(store, sealed(R"({"pat":"first","other":"x","pat":"last"})"));
  auto map = load_secret_map(store, kPassphrase);
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(*map, (SecretMap{{"pat", "last"}, {"other", "x"}}));
}

// Each way a load can fail, with the file it is given and the sentence it must begin with.
TEST_F(SecretStore, EveryLoadStepHasItsOwnText) {
  const std::string good = sealed(R"({"pat":"p-secret"})");
  // Changes the first character of the MAC to another valid base64 letter: 'A' becomes 'B',
  // anything else becomes 'A'. The header still parses and only the MAC comparison can fail.
  std::string bad_mac = good;
  const auto mac_at = bad_mac.find("\n--- ") + 5;
  bad_mac[mac_at] = bad_mac[mac_at] == 'A' ? 'B' : 'A';
  // The stanza line is "-> scrypt <salt> 2"; edits of it come before the MAC is checked, so the old MAC stands.
  const auto edited_stanza = [&](std::string_view from, std::string_view to) {
    std::string file = good;
    // If the text is not found, find gives npos and replace throws, so an edit that no longer
    // matches the header cannot pass unnoticed.
    file.replace(file.find(from), from.size(), to);
    return file;
  };
  // The 10 skips "-> scrypt ". A 16-byte salt is 22 characters of unpadded base64; the case below
  // that keeps 20 of them decodes to 15 bytes.
  const std::size_t salt_at = good.find("-> scrypt ") + 10;
  const std::string salt(good.substr(salt_at, 22));
  // Finds the line that starts with "---" and then the newline ending it, so this is the offset of
  // the first payload byte.
  const std::size_t header_end = good.find('\n', good.find("\n--- ") + 1) + 1;
  std::string changed_payload = good;
  // The payload opens with a 16-byte nonce, so offset 20 lies in the first encrypted chunk and the
  // flip breaks that chunk's authentication, not the header.
  changed_payload[header_end + 20] ^= 1;

  // The prefix tells how far a load got: the header did not parse, no file key came out or the MAC
  // was wrong, the payload did not open, or the decrypted text was not a JSON object of strings.
  const struct {
    const char* name;
    std::string file;  // empty: the path is made a directory or a FIFO instead
    const char* prefix;
  } cases[] = {
      {"not an age file", "plain text\n", "Failed to read encrypted secrets file: "},
      {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\n", "Failed to read encrypted secrets file: "},
      {"header cut short", good.substr(0, header_end - 5), "Failed to read encrypted secrets file: "},
      {"a stanza body that is no base64", edited_stanza("\n---", "!\n---"), "Failed to read encrypted secrets file: "},
      // The header reads, but no file key comes out of it.
      {"work factor 30 refused before deriving", edited_stanza(" 2\n", " 30\n"), "Failed to decrypt secrets file: "},
      {"work factor 23 refused before deriving", edited_stanza(" 2\n", " 23\n"), "Failed to decrypt secrets file: "},
      {"a malformed work factor", edited_stanza(" 2\n", " 02\n"), "Failed to decrypt secrets file: "},
      {"a scrypt stanza with an extra argument", edited_stanza(" 2\n", " 2 more\n"),
       "Failed to decrypt secrets file: "},
      {"a salt of 15 bytes", edited_stanza(salt, salt.substr(0, 20)), "Failed to decrypt secrets file: "},
      {"a salt that is no base64", edited_stanza(salt, std::string(22, '*')), "Failed to decrypt secrets file: "},
      {"scrypt beside another stanza", edited_stanza("\n---", "\n-> other\n\n---"), "Failed to decrypt secrets file: "},
      {"no scrypt stanza", edited_stanza("-> scrypt", "-> other"), "Failed to decrypt secrets file: "},
      {"another passphrase", sealed(R"({"pat":"p-secret"})", kOtherPassphrase), "Failed to decrypt secrets file: "},
      {"changed header", bad_mac, "Failed to decrypt secrets file: "},
      // The file key opened and the header is sound; what follows it is not.
      {"cut off after the header", good.substr(0, header_end), "Failed to read decrypted secrets: "},
      {"cut inside the nonce", good.substr(0, header_end + 8), "Failed to read decrypted secrets: "},
      {"a nonce and no chunk", good.substr(0, header_end + 16), "Failed to read decrypted secrets: "},
      {"cut payload", good.substr(0, good.size() - 3), "Failed to read decrypted secrets: "},
      {"a changed payload byte", changed_payload, "Failed to read decrypted secrets: "},
      {"trailing bytes", good + "x", "Failed to read decrypted secrets: "},
      {"a number as a value", sealed(R"({"pat":5})"), "Failed to parse secrets: pat: invalid type: integer `5`"},
      {"not an object", sealed(R"(["pat"])"), "Failed to parse secrets: invalid type: sequence"},
      {"not JSON", sealed("pat=p-secret"), "Failed to parse secrets: "},
      {"a secret cut short", sealed(R"({"pat":"p-secret)"), "Failed to parse secrets: "},
      {"a directory", "", "Failed to read secrets file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that each file or directory is made on an empty
    // place.
    fs::remove_all(store.parent_path());
    fs::create_directories(store.parent_path());
    if (c.file.empty()) {
      fs::create_directory(store);
    } else {
      plant(store, c.file);
    }
    const auto started = std::chrono::steady_clock::now();
    auto map = load_secret_map(store, kPassphrase);
    ASSERT_FALSE(map.has_value());
    EXPECT_TRUE(map.error().starts_with(c.prefix)) << map.error();
    // The closing quote matters: the messages themselves contain "secrets file", which a search
    // for the bare word would hit. The next check looks for the start of the stored value, which
    // also catches a shortened quotation of it.
    EXPECT_EQ(map.error().find("secret\""), std::string::npos) << "no stored text in the message";
    EXPECT_EQ(map.error().find("p-se"), std::string::npos) << "no stored text in the message";
    // The work factor is an exponent, so a load that accepted 30 from the file would run scrypt
    // with a cost of 2^30. The time limit shows that the number is refused before that work
    // begins.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no key was derived";
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
// store that opened the path plainly would hang this test rather than fail it.
TEST_F(SecretStore, AFifoIsRefusedInsteadOfWaitedOn) {
  fs::create_directories(store.parent_path());
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  auto map = load_secret_map(store, kPassphrase);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error(), "Failed to read secrets file: not a regular file");
}

// Each way a save can fail; the store file written before stays byte for byte.
TEST_F(SecretStore, EverySaveStepHasItsOwnTextAndLeavesTheOldFile) {
  ASSERT_TRUE(save_secret_map(store, {{"pat", "old"}}, kPassphrase).has_value());
  // Taken once and compared after the serialization, encryption and write failures, so a change
  // made by any of the three shows.
  const std::string before = slurp(store);

  // A lone 0xFF byte is never valid UTF-8, so the map cannot become JSON and the save fails before
  // encryption.
  auto saved = save_secret_map(store, {{"pat", "\xFF"}}, kPassphrase);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Failed to serialize secrets: invalid UTF-8 byte")) << saved.error();

  // A factor of 0 makes encryption refuse to start. The test factor returns at once because the
  // later saves must get past this step to reach their own failures.
  set_secret_store_work_factor(0);
  saved = save_secret_map(store, {{"pat", "new"}}, kPassphrase);
  set_secret_store_work_factor(kTestFactor);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Failed to start encryption: ")) << saved.error();

  {
    // Root can write anywhere, but not past the process's file size limit.
    struct sigaction ignore {}, old_action {};
    // The default action of SIGXFSZ kills the process. With it ignored, the write that passes the
    // limit returns an error, which is the "File too large" expected below.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit tiny = old_limit;
    // Only the soft limit drops, to 16 bytes, which an encrypted file exceeds. The hard limit
    // stays, so the old value can be restored without privileges, and that happens before the
    // checks since the limit covers every file this process writes.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    saved = save_secret_map(store, {{"pat", "new"}}, kPassphrase);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to write temp file: File too large");
  EXPECT_EQ(slurp(store), before);
  EXPECT_EQ(names_in(store.parent_path()), std::vector<std::string>{"secrets.age"}) << "the temporary file is removed";

  // A regular file stands where the parent folder should be, so creating the folder fails.
  plant(dir.path() / "blocker", "a file");
  saved = save_secret_map(dir.path() / "blocker" / "secrets.age", {{"pat", "new"}}, kPassphrase);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to create parent dir: Not a directory");

  // The target name is a directory, so the temporary file gets written and only the final rename
  // fails. The listing afterwards shows that the temporary file was removed on this path too.
  fs::create_directories(dir.path() / "taken" / "secrets.age" / "inside");
  saved = save_secret_map(dir.path() / "taken" / "secrets.age", {{"pat", "new"}}, kPassphrase);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to rename file: Is a directory");
  EXPECT_EQ(names_in(dir.path() / "taken"), std::vector<std::string>{"secrets.age"});
}

TEST_F(SecretStore, AFailedLoadStopsAnUpdateBeforeAnythingIsWritten) {
  fs::create_directories(store.parent_path());
  plant(store, sealed(R"({"pat":"p"})", kOtherPassphrase));
  const std::string before = slurp(store);
  bool changed = false;
  // The callback returns true, which asks for a save, and records that it ran. Both the flag and
  // the unchanged bytes show that the update ended at the load.
  auto updated = update_secret_map(store, kPassphrase, [&](SecretMap&) { return changed = true; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().starts_with("Failed to decrypt secrets file: ")) << updated.error();
  EXPECT_FALSE(changed);
  EXPECT_EQ(slurp(store), before);
}

TEST_F(SecretStore, FolderIsPrivateAndFileIsOwnerOnlyWhateverTheUmask) {
  // With an umask of 0 nothing is masked away, so private modes can only come from the store
  // itself. The umask belongs to the whole process and is put back before the last checks.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(save_secret_map(store, {{"pat", "p"}}, kPassphrase).has_value());
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(mode_of(store.parent_path()), 0700u);

  const fs::path shared = dir.path() / "wide" / "local_crm";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(save_secret_map(shared / "secrets.age", {{"app_secret", "s"}}, kPassphrase).has_value());
  const fs::path sticky = dir.path() / "shared-tmp";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  ASSERT_TRUE(save_secret_map(sticky / "secrets.age", {}, kPassphrase).has_value());
  ::umask(old_umask);
  EXPECT_EQ(mode_of(shared), 0700u) << "a wider folder is narrowed";
  EXPECT_EQ(mode_of(shared / "secrets.age"), 0600u);
  EXPECT_EQ(mode_of(sticky), 01777u) << "a shared folder such as /tmp is not the store's to narrow";
}

struct Loaded {
  std::expected<SecretMap, std::string> map;
  std::string note;  // what the load wrote to standard error
};

// Standard error is captured around the load alone. The map is held in a variable first, so the
// load has finished by the time the captured text is collected.
Loaded load_noting(const fs::path& path, std::string_view passphrase = kPassphrase) {
  ::testing::internal::CaptureStderr();
  auto map = load_secret_map(path, passphrase);
  return {std::move(map), ::testing::internal::GetCapturedStderr()};
}

// Builds one part of the note, for example "/x/secrets.age narrowed from 0644 to 0600".
std::string narrowed_text(const fs::path& path, std::string_view from, std::string_view to) {
  return path.string() + " narrowed from " + std::string(from) + " to " + std::string(to);
}

// A load narrows a store of ours that others could reach before it reads a secret, and says so on standard error.
TEST_F(SecretStore, ALoadNarrowsAStoreOthersCouldReach) {
  // Serves as both the mode before and the mode after, so the comparison of the two finds no
  // change and adds nothing to the expected note.
  constexpr mode_t kNoFile = 0;
  // In each row the mode after is the mode before without its group and other bits: 0444 becomes
  // 0400 and gains no write bit. The exception is the sticky folder, which keeps 01777 while the
  // file inside it is still narrowed.
  const struct {
    const char* name;
    mode_t folder, file;
    std::string_view passphrase;
    mode_t folder_after, file_after;
  } cases[] = {
      {"readable by everyone", 0755, 0644, kPassphrase, 0700, 0600},
      {"a group-readable file in a private folder", 0700, 0640, kPassphrase, 0700, 0600},
      {"others may pass through the folder", 0711, 0600, kPassphrase, 0700, 0600},
      {"writable by the group", 0770, 0660, kPassphrase, 0700, 0600},
      {"a read-only file stays read-only", 0755, 0444, kPassphrase, 0700, 0400},
      {"no file yet", 0755, kNoFile, kPassphrase, 0700, kNoFile},
      {"narrowed although the passphrase is another", 0755, 0644, kOtherPassphrase, 0700, 0600},
      {"already private", 0700, 0600, kPassphrase, 0700, 0600},
      {"a sticky shared folder is not the store's own", 01777, 0604, kPassphrase, 01777, 0600},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case: the note comes once per store.
    const fs::path folder = dir.path() / ("case-" + std::to_string(index++));
    const fs::path file = folder / "secrets.age";
    fs::create_directories(folder);
    if (c.file != kNoFile) {
      plant(file, sealed(R"({"pat":"p"})", c.passphrase));
      // Modes are set explicitly because creation gives 0600 for the file and an umask-dependent
      // mode for the folder.
      ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);

    const auto loaded = load_noting(file);
    // With the other passphrase the load fails, yet the modes and the note are checked all the
    // same: narrowing does not depend on decryption.
    EXPECT_EQ(loaded.map.has_value(), c.passphrase == kPassphrase) << loaded.note;
    EXPECT_EQ(mode_text(mode_of(folder)), mode_text(c.folder_after));
    if (c.file != kNoFile) {
      EXPECT_EQ(mode_text(mode_of(file)), mode_text(c.file_after));
    }

    // The note names the folder first, then the file, joined by "; ". For 0755 and 0644 it holds
    // both parts; for 0700 and 0640 only the file's.
    std::string expected_note;
    if (c.folder != c.folder_after) {
      expected_note = narrowed_text(folder, mode_text(c.folder), mode_text(c.folder_after));
    }
    if (c.file != c.file_after) {
      if (!expected_note.empty()) expected_note += "; ";
      expected_note += narrowed_text(file, mode_text(c.file), mode_text(c.file_after));
    }
    if (expected_note.empty()) {
      EXPECT_EQ(loaded.note, "");
    } else {
      EXPECT_EQ(loaded.note, "[kova-secrets] the secret store " + file.string() + " was open to other users: " +
                                 expected_note + "\n");
    }
  }
}

TEST_F(SecretStore, TheNoteComesOncePerStoreAndRun) {
  // Saving creates both stores with private modes, so each note below comes from the chmod just
  // before it.
  ASSERT_TRUE(save_secret_map(store, {{"pat", "p"}}, kPassphrase).has_value());
  const fs::path other = dir.path() / "local_crm" / "secrets.age";
  ASSERT_TRUE(save_secret_map(other, {{"app_secret", "s"}}, kPassphrase).has_value());
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  EXPECT_NE(load_noting(store).note.find(narrowed_text(store, "0644", "0600")), std::string::npos);

  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  const auto again = load_noting(store);
  EXPECT_EQ(mode_text(mode_of(store)), "0600") << "narrowed again";
  EXPECT_EQ(again.note, "") << "but not said again";

  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  EXPECT_NE(load_noting(other).note.find(narrowed_text(other, "0640", "0600")), std::string::npos)
      << "another store has a note of its own";
}

// A link is never followed to narrow what it leads to, by a load or by a save; the store is still read through it.
TEST_F(SecretStore, ALinkedFolderOrFileKeepsWhatItLeadsTo) {
  const fs::path real_folder = dir.path() / "real-folder";
  const fs::path real_file = dir.path() / "real-file.age";
  fs::create_directories(real_folder);
  ASSERT_EQ(::chmod(real_folder.c_str(), 0755), 0);
  plant(real_file, sealed(R"({"pat":"linked"})"));
  ASSERT_EQ(::chmod(real_file.c_str(), 0644), 0);
  const fs::path linked_folder = dir.path() / "linked-folder";
  fs::create_directory_symlink(real_folder, linked_folder);
  fs::create_directories(store.parent_path());
  // Makes the real parent folder private, so the linked file is the only thing the load could have
  // a note about.
  ASSERT_EQ(::chmod(store.parent_path().c_str(), 0700), 0);
  fs::create_symlink(real_file, store);

  const auto loaded = load_noting(store);
  ASSERT_TRUE(loaded.map.has_value()) << loaded.map.error();
  EXPECT_EQ(loaded.map->at("pat"), "linked");
  EXPECT_EQ(mode_text(mode_of(real_file)), "0644");
  EXPECT_EQ(loaded.note, "");

  // The folder behind the link holds no store yet, so the load gives an empty map; the save after
  // it creates the file there.
  const fs::path through_link = linked_folder / "secrets.age";
  const auto empty = load_noting(through_link);
  EXPECT_TRUE(empty.map.has_value());
  EXPECT_EQ(empty.note, "");
  EXPECT_EQ(mode_text(mode_of(real_folder)), "0755");
  ASSERT_TRUE(save_secret_map(through_link, {{"pat", "p"}}, kPassphrase).has_value());
  EXPECT_EQ(mode_text(mode_of(real_folder)), "0755") << "a save does not follow the link either";
  EXPECT_EQ(mode_text(mode_of(real_folder / "secrets.age")), "0600");
}

// What belongs to another user is not ours to change, even for root.
TEST_F(SecretStore, ALoadLeavesWhatAnotherUserOwns) {
  constexpr uid_t kOther = 65534;
  const fs::path theirs_file = dir.path() / "their-file" / "secrets.age";
  const fs::path theirs_folder = dir.path() / "their-folder" / "secrets.age";
  // Both stores start equally open; then one loses ownership of its file and the other of its
  // folder. Each load should narrow the half still owned and leave the other as it was.
  for (const auto& file : {theirs_file, theirs_folder}) {
    ASSERT_TRUE(save_secret_map(file, {{"pat", "p"}}, kPassphrase).has_value());
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  }
  if (::chown(theirs_file.c_str(), kOther, kOther) != 0 ||
      ::chown(theirs_folder.parent_path().c_str(), kOther, kOther) != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  EXPECT_NE(load_noting(theirs_file).note.find(narrowed_text(theirs_file.parent_path(), "0755", "0700")),
            std::string::npos);
  EXPECT_EQ(mode_text(mode_of(theirs_file)), "0644");
  EXPECT_NE(load_noting(theirs_folder).note.find(narrowed_text(theirs_folder, "0644", "0600")), std::string::npos);
  EXPECT_EQ(mode_text(mode_of(theirs_folder.parent_path())), "0755");
}

// A mode that cannot be changed is said too, and the load goes on: the secrets were open to others already.
TEST_F(SecretStore, ANarrowingThatFailsIsNotedAndTheLoadGoesOn) {
  // A process's own /proc folder is ours, 0555, and refuses every mode change.
  const fs::path proc_folder = "/proc/" + std::to_string(::getpid());
  // No such file exists in that folder, so the load succeeds with an empty map and the note can
  // only be about the folder.
  const fs::path file = proc_folder / "secrets.age";
  const auto loaded = load_noting(file);
  ASSERT_TRUE(loaded.map.has_value()) << loaded.map.error();
  EXPECT_TRUE(loaded.map->empty());
  EXPECT_EQ(loaded.note, "[kova-secrets] the secret store " + file.string() + " was open to other users: " +
                             proc_folder.string() + " is 0555 and could not be narrowed: Operation not permitted\n");
}

// The store's temporary sibling is "secrets.<unique>.tmp", renamed over "secrets.age".
TEST_F(SecretStore, WritesAUniqueTmpSiblingAndRenamesIt) {
  // The first save creates the folder, because a watch can only be placed on one that exists. The
  // save after the watch is the one observed.
  ASSERT_TRUE(save_secret_map(store, {}, kPassphrase).has_value());
  // Non-blocking, so a save that caused no event makes the read fail instead of hanging the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, store.parent_path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_TRUE(save_secret_map(store, {{"pat", "p"}}, kPassphrase).has_value());

  // The bytes are read in place as inotify_event records, which needs their alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t size = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(size, 0);
  std::vector<std::pair<std::uint32_t, std::string>> events;
  for (char* at = buffer; at < buffer + size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(at);
    // Masking drops extra flag bits. The name is padded with null bytes, and the string stops at
    // the first of them.
    events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), event->name);
    // Records vary in size: the fixed part is followed by len bytes of name and padding.
    at += sizeof(inotify_event) + event->len;
  }
  // One creation and the two halves of one rename: nothing else is created in the folder during
  // the save, and the last two events show the created name turning into "secrets.age".
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, static_cast<std::uint32_t>(IN_CREATE));
  EXPECT_TRUE(std::regex_match(events[0].second, std::regex(R"(secrets\.[0-9]+-[0-9]+-[0-9a-f]{16}\.tmp)")))
      << events[0].second;
  EXPECT_EQ(events[1], std::make_pair(static_cast<std::uint32_t>(IN_MOVED_FROM), events[0].second));
  EXPECT_EQ(events[2], std::make_pair(static_cast<std::uint32_t>(IN_MOVED_TO), std::string("secrets.age")));
  EXPECT_EQ(names_in(store.parent_path()), std::vector<std::string>{"secrets.age"});
}

// Each update loads, changes and saves the whole map, so two that overlapped would each write back
// a map without the other's key. Eight threads with five distinct keys each must leave 40 entries.
TEST_F(SecretStore, ConcurrentUpdatesLoseNoKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs; the rest is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        auto updated = update_secret_map(store, kPassphrase, [&](SecretMap& map) {
          map["key-" + std::to_string(t) + "-" + std::to_string(k)] = "v";
          return true;
        });
        EXPECT_TRUE(updated.has_value()) << updated.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto map = load_secret_map(store, kPassphrase);
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

TEST_F(SecretStore, GetOrCreateMakesAValueOnceAndAFailedSaveDropsIt) {
  int made = 0;
  // Each call yields a new text, so a second "value-1" can only have come from the store, and the
  // counter confirms that nothing was made in vain.
  auto make = [&] { return "value-" + std::to_string(++made); };
  auto first = get_or_create_secret(store, kPassphrase, "app_secret", make);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = get_or_create_secret(store, kPassphrase, "app_secret", make);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*first, "value-1");
  EXPECT_EQ(*again, "value-1");
  EXPECT_EQ(made, 1);

  const fs::path blocked = dir.path() / "blocker" / "secrets.age";
  plant(dir.path() / "blocker", "a file");
  // The value could not be stored, so the caller gets the error and not a value that the next call
  // would not find.
  auto failed = get_or_create_secret(blocked, kPassphrase, "app_secret", make);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to create parent dir: ")) << failed.error();
}

// A save killed at any moment leaves the store as it was before or after that save, never a mix.
TEST_F(SecretStore, KillDuringSavesLeavesTheOldOrTheNewFile) {
  // Large enough that a save spends a while writing.
  const std::string padding(256 * 1024, 'x');
  // A fixed seed, so the sequence of delays does not differ between runs; what the child is doing
  // at the kill still does.
  std::mt19937 random(7);
  // Starts one below the first counter, so the first child begins at 0. Each later child continues
  // from the number last read: after 12 it starts at 13.
  long last_seen = -1;
  for (int round = 0; round < 25; ++round) {
    // The child says when its first save of the round is done, so that a slow machine still sees saves finish; the
    // kill then falls at a random moment of a later one.
    int first_save[2];
    ASSERT_EQ(::pipe(first_save), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until killed and leaves only through _exit, so it never runs the test's
    // teardown or destructors. Code 2 means a save failed, 3 that the pipe write did.
    if (child == 0) {
      ::close(first_save[0]);
      for (long i = last_seen + 1;; ++i) {
        if (!save_secret_map(store, {{"counter", std::to_string(i)}, {"padding", padding}}, kPassphrase)) _exit(2);
        if (i == last_seen + 1 && ::write(first_save[1], "1", 1) != 1) _exit(3);
      }
    }
    ::close(first_save[1]);
    char done = 0;
    // The parent has closed its own write end, so if the child dies before reporting, this read
    // ends with no byte instead of blocking.
    const bool saved = ::read(first_save[0], &done, 1) == 1;
    ::close(first_save[0]);
    if (saved) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(random)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left through _exit was not ended by a signal, so a failed save shows here and
    // is not mistaken for the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";

    auto map = load_secret_map(store, kPassphrase);
    ASSERT_TRUE(map.has_value()) << "round " << round << ": " << map.error();
    ASSERT_FALSE(map->empty()) << "round " << round << ": a finished save left no store";
    // The padding shows a truncated or mixed file that the counter alone might not.
    ASSERT_EQ(map->at("padding"), padding);
    const long counter = std::stol(map->at("counter"));
    EXPECT_GE(counter, last_seen) << "a later round never shows an older store";
    last_seen = counter;
  }
  ASSERT_GE(last_seen, 0) << "no save ever finished";
  // A killed save cannot remove its temporary file, so leftovers with that name pattern are
  // allowed, but no other names.
  for (const auto& name : names_in(store.parent_path())) {
    EXPECT_TRUE(name == "secrets.age" || std::regex_match(name, std::regex(R"(secrets\..+\.tmp)"))) << name;
  }
}

}  // namespace
}  // namespace kova::support
