#pragma once
// Runs code in a process whose loader cannot load the HTTP library: this test program started again, with an
// unloadable stand-in for the library first on its library path.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova::test {

// `body` runs in the child; what it returns must match `expected`, a regular expression over the whole text.
inline void expect_without_http_library(const std::function<std::string()>& body, const std::string& expected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::string_view kStandIn = "not a shared library\n";
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  std::filesystem::path dir;
  std::string found;
  if (inherited) std::getline(std::ifstream(std::filesystem::path(inherited) / "libcurl.so.4"), found);
  if (found + "\n" == kStandIn) {
    dir = inherited;  // the child: the parent laid the stand-in out
  } else {
    char pattern[] = "/tmp/kova-no-http-library-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / "libcurl.so.4") << kStandIn;
  }
  const std::optional<std::string> saved = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  EXPECT_EXIT(
      {
        std::fputs(body().c_str(), stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^" + expected + "$");
  if (saved) {
    ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace kova::test
