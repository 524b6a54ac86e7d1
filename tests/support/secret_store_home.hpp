#pragma once

#include <filesystem>

#include "support/age.hpp"
#include "support/secret_store.hpp"
#include "test_helpers.hpp"

namespace kova::support::test {

// A private home ("<root>/home") and data folder ("<root>/data") set in `env`, with encrypted stores written at a
// work factor that costs milliseconds; the default factor is back once it goes.
class SecretStoreHome {
 public:
  explicit SecretStoreHome(ScopedEnv& env) {
    env.set("HOME", (root_.path() / "home").string());
    env.set("XDG_DATA_HOME", (root_.path() / "data").string());
    set_secret_store_work_factor(2);
  }
  SecretStoreHome(const SecretStoreHome&) = delete;
  SecretStoreHome& operator=(const SecretStoreHome&) = delete;
  ~SecretStoreHome() { set_secret_store_work_factor(kAgeDefaultWorkFactor); }

  const std::filesystem::path& path() const { return root_.path(); }

 private:
  TempDir root_;
};

}  // namespace kova::support::test
