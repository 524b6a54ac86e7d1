#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "support/unicode.hpp"

namespace kova::support {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a delayed write error (NFS), so the writer checks it.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string unique_part() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char text[64];
  std::snprintf(text, sizeof text, "%d-%u-%016llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng()));
  return text;
}

std::string temp_name_for(const std::filesystem::path& target, std::string_view ending) {
  if (ending.empty()) {
    // Keep the name within NAME_MAX even when the target's own name is long.
    return "." + target.filename().string().substr(0, 128) + ".tmp-" + unique_part();
  }
  const std::string tail = "." + unique_part() + std::string(ending);
  constexpr std::size_t kNameMax = 255;
  const std::size_t room = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
  return target.stem().string().substr(0, room) + tail;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode,
                                              const AtomicWriteOptions& options) {
  auto temp_failure = [&](int err) -> std::expected<void, std::string> {
    return std::unexpected((options.step_texts ? "Failed to write temp file: " : "") + errno_text(err));
  };
  auto rename_failure = [&](int err) -> std::expected<void, std::string> {
    return std::unexpected((options.step_texts ? "Failed to rename file: " : "") + errno_text(err));
  };
  if (target.filename().empty()) {
    return temp_failure(EISDIR);
  }
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::filesystem::path temp;
  int raw = -1;
  // O_EXCL makes a clash with a stale or foreign file an error, so try a few fresh names.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temp_name_for(target, options.temp_ending);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (raw < 0 && errno != EEXIST) {
      return temp_failure(errno);
    }
  }
  if (raw < 0) {
    return temp_failure(EEXIST);
  }
  Fd fd(raw);
  auto fail = [&](int err, bool renaming) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return renaming ? rename_failure(err) : temp_failure(err);
  };
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(errno, false);
  if (!write_all(fd.get(), content)) return fail(errno, false);
  if (::fsync(fd.get()) != 0) return fail(errno, false);
  if (fd.close() != 0) return fail(errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, true);

  // The rename is durable only once the directory entry is on disk.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    return rename_failure(errno);
  }
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    // Some file systems cannot sync a directory (EINVAL); that is no failure of ours.
    return rename_failure(errno);
  }
  return {};
}

std::mutex& path_lock(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::mutex> registry;

  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  // "/a/b/" and "/a/b" name the same file.
  if (key.filename().empty() && key.has_parent_path() && key != key.root_path()) {
    key = key.parent_path();
  }
  std::lock_guard lock(registry_mutex);
  return registry.try_emplace(std::move(key)).first->second;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(errno_text(EISDIR));
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is a hint only (files in /proc report 0, a file can grow while read).
    out.reserve(static_cast<std::size_t>(st.st_size) < max_bytes
                    ? static_cast<std::size_t>(st.st_size)
                    : max_bytes);
  }
  char buf[65536];
  while (true) {
    const std::size_t room = max_bytes - out.size();
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return std::unexpected("The file is larger than " + std::to_string(max_bytes) +
                             " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string lossy_path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace kova::support
