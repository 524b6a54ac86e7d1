#include "support/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "support/unicode.hpp"

namespace kova::support {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Makes a rename in `dir` durable; a file system that cannot sync a folder is no failure.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closing can report a delayed write error (NFS), so the writer checks it.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// What every hidden temporary name of `target` starts with; the rest is "<pid>-<counter>-<16 hex>".
std::string temp_prefix(const std::filesystem::path& target) {
  // Keep the name within NAME_MAX even when the target's own name is long.
  return "." + target.filename().string().substr(0, 128) + ".tmp-";
}

std::string unique_part() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char text[64];
  std::snprintf(text, sizeof text, "%d-%u-%016llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng()));
  return text;
}

std::string temp_name_for(const std::filesystem::path& target, std::string_view ending) {
  if (ending.empty()) return temp_prefix(target) + unique_part();
  const std::string tail = "." + unique_part() + std::string(ending);
  constexpr std::size_t kNameMax = 255;
  const std::size_t room = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
  return target.stem().string().substr(0, room) + tail;
}

// The writer's pid in a unique part "<pid>-<counter>-<16 hex>" that is the whole of `unique`, or nothing when
// unique_part could not have made it.
std::optional<pid_t> maker_of_unique_part(std::string_view unique) {
  auto take = [&](auto accepts, std::size_t min, std::size_t max) -> std::string_view {
    std::size_t n = 0;
    while (n < unique.size() && n < max + 1 && accepts(unique[n])) ++n;
    if (n < min || n > max) return {};
    const std::string_view taken = unique.substr(0, n);
    unique.remove_prefix(n);
    return taken;
  };
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto dash = [&] {
    if (!unique.starts_with('-')) return false;
    unique.remove_prefix(1);
    return true;
  };
  const std::string_view pid_text = take(decimal, 1, 9);
  if (pid_text.empty() || !dash() || take(decimal, 1, 10).empty() || !dash() ||
      take(hex, 16, 16).empty() || !unique.empty()) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (const char c : pid_text) pid = pid * 10 + (c - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

// The process that made a temporary of `target` named `name`, or nothing when no call of
// temp_name_for could have made that name.
std::optional<pid_t> temp_maker(std::string_view name, const std::filesystem::path& target) {
  const std::string prefix = temp_prefix(target);
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  return maker_of_unique_part(name);
}

// The same for a temporary of any target that was given `ending`: "<stem>.<unique part><ending>".
std::optional<pid_t> temp_maker_with_ending(std::string_view name, std::string_view ending) {
  if (!name.ends_with(ending)) return std::nullopt;
  name.remove_suffix(ending.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return maker_of_unique_part(name.substr(dot + 1));
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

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

constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kOtherOwner = "It belongs to another user";

// Opens without waiting (a FIFO would block until its other end opens) and keeps only a
// regular file, so no reader hangs on a FIFO or reads an endless device.
std::expected<int, std::string> open_regular(const std::filesystem::path& path, int flags,
                                             struct stat& st, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    // A FIFO without a reader, a socket or a device with nothing behind it, opened for writing.
    return std::unexpected(errno == ENXIO ? std::string(kNotRegular) : errno_text(errno));
  }
  Fd owned(fd);
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(errno_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(kNotRegular);
  }
  return owned.release();
}

// Removes the regular files of this user in `dir` that `maker` names as made by a process that has ended, or by this
// one when `ours_too` (the caller knows no write of ours is under way there).
template <typename Maker>
void remove_temporaries_of_dead_writers(const std::filesystem::path& dir, bool ours_too, Maker maker) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const auto pid = maker(path.filename().native());
    if (!pid || (*pid == ::getpid() ? !ours_too : process_exists(*pid))) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    ::unlink(path.c_str());
  }
}

// Temporaries with an ending are named after no single target, so what a writer that died left in a folder is
// swept once a run, at this process's first write there with that ending. Our own are left alone: another thread
// may be writing one.
void sweep_folder_once(const std::filesystem::path& dir, std::string_view ending) {
  static std::mutex mutex;
  static std::set<std::pair<std::filesystem::path, std::string>> swept;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(dir, ec);
  if (ec) key = dir;
  std::lock_guard lock(mutex);
  if (!swept.emplace(key.lexically_normal(), std::string(ending)).second) return;
  remove_temporaries_of_dead_writers(dir, false,
                                     [&](std::string_view name) { return temp_maker_with_ending(name, ending); });
}

}  // namespace

std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode, OnSymlink links) {
  auto written = atomic_write(target, content, AtomicWriteOptions{.mode = mode, .links = links});
  if (!written) return std::unexpected(std::move(written.error().cause));
  return {};
}

std::string atomic_write_step_text(const AtomicWriteError& error) {
  return (error.stage == AtomicWriteStage::TempFile ? "Failed to write temp file: " : "Failed to rename file: ") +
         error.cause;
}

std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& given,
                                                   std::string_view content,
                                                   const AtomicWriteOptions& options) {
  using Stage = AtomicWriteStage;
  const mode_t mode = options.mode & 07777;
  auto error = [](Stage stage, int err) { return std::unexpected(AtomicWriteError{stage, errno_text(err)}); };
  if (given.filename().empty()) {
    return error(Stage::TempFile, EISDIR);
  }
  std::filesystem::path target = given;
  if (options.links == OnSymlink::Follow) {
    auto resolved = resolve_symlinks(given);
    if (!resolved) return std::unexpected(AtomicWriteError{Stage::TempFile, resolved.error()});
    target = std::move(*resolved);
  }
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  if (!options.temp_ending.empty()) sweep_folder_once(dir, options.temp_ending);

  std::filesystem::path temp;
  int raw = -1;
  // O_EXCL makes a clash with a stale or foreign file an error, so try a few fresh names.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temp_name_for(target, options.temp_ending);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) {
      return error(Stage::TempFile, errno);
    }
  }
  if (raw < 0) {
    return error(Stage::TempFile, EEXIST);
  }
  Fd fd(raw);
  auto fail = [&](Stage stage, int err) {
    ::unlink(temp.c_str());
    return error(stage, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(Stage::TempFile, errno);
  if (!write_all(fd.get(), content)) return fail(Stage::TempFile, errno);
  if (::fsync(fd.get()) != 0) return fail(Stage::TempFile, errno);
  if (fd.close() != 0) return fail(Stage::TempFile, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Stage::Rename, errno);

  // The rename is durable only once the directory entry is on disk.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    return error(Stage::DirectorySync, errno);
  }
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    // Some file systems cannot sync a directory (EINVAL); that is no failure of ours.
    return error(Stage::DirectorySync, errno);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> resolve_symlinks(
    const std::filesystem::path& path) {
  // The kernel's own limit for a path lookup.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return std::unexpected(ec.message());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(errno_text(ELOOP));
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The caller holds the target's lock, so no write of ours is under way: a leftover of this process is stale too.
  remove_temporaries_of_dead_writers(dir, true, [&](std::string_view name) { return temp_maker(name, target); });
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
                                                  std::size_t max_bytes, std::optional<uid_t> owner) {
  struct stat st {};
  auto opened = open_regular(path, O_RDONLY, st);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  Fd fd(*opened);
  if (owner && st.st_uid != *owner) {
    return std::unexpected(kOtherOwner);
  }
  std::string out;
  if (st.st_size > 0) {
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

std::expected<int, std::string> open_for_append(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st, mode);
}

std::expected<void, std::string> copy_regular_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination) {
  struct stat st {};
  auto in = open_regular(source, O_RDONLY, st);
  if (!in) {
    return std::unexpected(in.error());
  }
  Fd in_fd(*in);
  const mode_t mode = st.st_mode & 07777;
  struct stat out_st {};
  auto out = open_regular(destination, O_WRONLY | O_CREAT | O_TRUNC, out_st, mode);
  if (!out) {
    return std::unexpected(out.error());
  }
  Fd out_fd(*out);
  if (::fchmod(out_fd.get(), mode) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // Stopping at the size seen at open keeps a file that is appended to meanwhile from
  // making the copy endless.
  auto left = static_cast<std::uintmax_t>(st.st_size);
  char buf[65536];
  while (left > 0) {
    const std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
    const ssize_t n = ::read(in_fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    if (!write_all(out_fd.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      return std::unexpected(errno_text(errno));
    }
    left -= static_cast<std::uintmax_t>(n);
  }
  if (out_fd.close() != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::string lossy_path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::expected<void, std::string> change_mode_unfollowed(const std::filesystem::path& path, const struct stat& seen,
                                                        mode_t mode) {
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0));
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat opened {};
  std::expected<void, std::string> changed;
  if (::fstat(fd, &opened) != 0) {
    changed = std::unexpected(errno_text(errno));
  } else if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || opened.st_uid != seen.st_uid) {
    changed = std::unexpected(std::string("it was replaced while being narrowed"));
  } else if (::fchmod(fd, mode) != 0) {
    changed = std::unexpected(errno_text(errno));
  }
  ::close(fd);
  return changed;
}

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errno_text(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(errno_text(errno));
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another writer may have made it in the meantime.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view label,
                                                            std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().native() + "." + std::string(label) + "-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    const std::filesystem::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      sync_directory(path.parent_path());
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_text(errno));
    // A file system without a rename that refuses to replace: look first, which leaves only a narrow race.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) return std::unexpected(errno_text(errno));
    sync_directory(path.parent_path());
    return candidate;
  }
  return std::unexpected(errno_text(EEXIST));
}

std::expected<std::optional<LockFile>, std::string> LockFile::try_take(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno == ELOOP ? std::string("It is a symbolic link") : errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string(kOtherOwner));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<LockFile>();
    return std::unexpected(errno_text(errno));
  }
  return std::optional<LockFile>(LockFile(fd.release()));
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Narrowing> narrow_if_ours(const std::filesystem::path& path, NarrowKind kind, mode_t keep,
                                        mode_t open_bits) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const bool right_kind = kind == NarrowKind::Folder ? S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) == 0
                                                     : S_ISREG(st.st_mode) != 0;
  if (!right_kind || st.st_uid != ::geteuid() || (st.st_mode & open_bits & 077) == 0) return std::nullopt;

  Narrowing narrowing{path, st.st_mode & 07777, st.st_mode & keep, {}};
  if (auto changed = change_mode_unfollowed(path, st, narrowing.to); !changed) narrowing.failure = changed.error();
  return narrowing;
}

std::string narrowing_text(const std::vector<Narrowing>& narrowed) {
  auto mode_text = [](mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string(text);
  };
  std::string text;
  for (const auto& n : narrowed) {
    if (!text.empty()) text += "; ";
    text += lossy_path_text(n.path);
    text += n.failure.empty() ? " narrowed from " + mode_text(n.from) + " to " + mode_text(n.to)
                              : " is " + mode_text(n.from) + " and could not be narrowed: " + n.failure;
  }
  return text;
}

}  // namespace kova::support
