#pragma once
// A store root in a fresh temporary directory, and the file helpers the store tests share.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/test_helpers.hpp"

namespace kova::local_store::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes raw bytes, as a damaged or foreign file would hold them.
inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

template <typename R>
std::string error_of(const R& result) {
  return result ? std::string("(no error)") : result.error();
}

// Runs `fn` with writes limited to `bytes` per file: the one way to make a write fail that root's permissions cannot.
template <typename F>
auto with_file_size_limit(rlim_t bytes, F fn) {
  struct rlimit old {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = fn();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, handler);
  return result;
}

class StoreTest : public ::testing::Test {
 protected:
  support::test::TempDir dir;
  fs::path root = dir.path() / "kova-desktop";
  fs::path index = root / "conversations" / "index.json";
  fs::path sessions = root / "conversations" / "sessions";
  fs::path outbox = root / "outbox";
};

}  // namespace kova::local_store::test
