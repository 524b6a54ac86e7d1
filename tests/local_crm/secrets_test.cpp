/*
 * Checks how local secrets are generated, kept and protected in one encrypted file under the XDG
 * data directory. The fixture points that directory at a temporary folder and lowers the store's
 * work factor, which is shared state and so is put back after each test. One test creates secrets
 * and reads them back through the support layer; the other plants a file that cannot be opened and
 * checks that it stays unchanged.
 */
#include "local_crm/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "local_crm/settings.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"
#include "../support/test_helpers.hpp"

namespace kova::local_crm {
namespace {

namespace fs = std::filesystem;

class LocalCrmSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_DATA_HOME", home.path().string());
    // Passphrase encryption is slow by design, and each call pays that cost again, so a small
    // factor keeps the tests quick.
    support::set_secret_store_work_factor(2);
  }
  void TearDown() override { support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor); }

  // Members are destroyed in reverse order, so env goes before the directory that its variable
  // names.
  support::test::TempDir home;
  support::test::ScopedEnv env;
};

TEST_F(LocalCrmSecrets, ANewSecretIsTwoSimpleUuidsAndStaysTheSame) {
  auto path = secrets::secrets_file_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.path() / "kova-desktop" / "local_crm" / "secrets.age");

  auto secret = secrets::get_or_create_secret_in(*path, "app_secret");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
  // A simple UUID is 32 hex digits without hyphens. Its version digit is at index 12 and its
  // variant digit at 16, so the second UUID has them at 32 + 12 = 44 and 32 + 16 = 48.
  for (std::size_t version_at : {12u, 44u}) EXPECT_EQ((*secret)[version_at], '4') << *secret;
  for (std::size_t variant_at : {16u, 48u}) {
    EXPECT_NE(std::string_view("89ab").find((*secret)[variant_at]), std::string_view::npos) << *secret;
  }

  auto again = secrets::get_or_create_secret_in(*path, "app_secret");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *secret);
  auto other = secrets::get_or_create_secret_in(*path, "postgres_password");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(*other, *secret);

  // Encrypted under the store's own passphrase, both secrets in one file.
  auto map = support::load_secret_map(*path, kSecretsPassphrase);
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(*map, (support::SecretMap{{"app_secret", *secret}, {"postgres_password", *other}}));
}

TEST_F(LocalCrmSecrets, AStoreThatDoesNotOpenIsLeftAloneAndNoSecretIsMade) {
  auto path = secrets::secrets_file_path();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(path->parent_path());
  // Written under the other store's passphrase.
  auto foreign =
      support::age_encrypt_passphrase(R"({"app_secret":"x"})", "olmu-crawbin-tevok-rundy-k9-holme-quivernabt", 2);
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(support::atomic_write(*path, *foreign, 0600).has_value());

  auto secret = secrets::get_or_create_secret_in(*path, "postgres_password");
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().starts_with("Failed to decrypt secrets file: ")) << secret.error();
  // Comparing the bytes shows that the failed call did not replace the file with a new store,
  // which would have lost the secret already in it.
  EXPECT_EQ(support::read_file(*path).value_or(""), *foreign);
}

}  // namespace
}  // namespace kova::local_crm
