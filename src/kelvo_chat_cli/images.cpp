#include "kelvo_chat_cli/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "support/base64.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace kova::kelvo_chat_cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCannotCreateDir = "Could not create the temporary kelvo image directory.";
constexpr std::string_view kCannotSecureDir = "Could not secure the temporary kelvo image directory.";
constexpr std::string_view kCannotWrite = "Could not write a temporary kelvo image.";
constexpr std::string_view kCannotSecure = "Could not secure a temporary kelvo image.";

struct DecodedImage {
  std::string stem;
  std::string_view extension;
  std::string bytes;
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The system's temporary folder as the environment names it, whether or not it exists yet.
fs::path temporary_folder() {
  fs::path folder = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      folder = value;
      break;
    }
  }
  // The programs that read the images run in another folder.
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder : absolute;
}

// A shared folder that is there but unfit: the text says which folder and why.
std::unexpected<std::string> refuse(const fs::path& root, std::string_view cause) {
  return std::unexpected("Could not create the temporary kelvo image directory: \"" + support::lossy_path_text(root) +
                         "\" " + std::string(cause) + ".");
}

// The shared parent of every job folder, made with every missing parent. Others could swap a job folder for a link
// in a parent they may write to, so it must be our own plain folder that nobody else writes into. One of ours that
// others may write into is narrowed to 0700 rather than refused: made with default permissions under a umask that
// keeps group write, it would otherwise block every job with images for good.
std::expected<fs::path, std::string> images_root() {
  const fs::path temp = temporary_folder();
  if (!support::make_private_dirs(temp)) return fail(kCannotCreateDir);
  const fs::path root = temp / kKelvoImagesFolder;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(kCannotCreateDir);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(kCannotCreateDir);
  if (S_ISLNK(st.st_mode)) return refuse(root, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse(root, "is not a directory");
  if (st.st_uid != ::geteuid()) return refuse(root, "belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !support::change_mode_unfollowed(root, st, 0700)) {
    return refuse(root, "is writable by other users");
  }
  return root;
}

std::expected<void, std::string> write_image(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kCannotWrite);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(kCannotWrite);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The umask may have taken bits away; the mode must be exactly 0600 either way.
  const bool secured = ::fchmod(fd, 0600) == 0;
  if (::close(fd) != 0) return fail(kCannotWrite);
  if (!secured) return fail(kCannotSecure);
  return {};
}

}  // namespace

PreparedKelvoImages::PreparedKelvoImages(fs::path dir, std::vector<fs::path> paths)
    : dir_(std::move(dir)), paths_(std::move(paths)) {}

PreparedKelvoImages::PreparedKelvoImages(PreparedKelvoImages&& other) noexcept
    : dir_(std::exchange(other.dir_, std::nullopt)), paths_(std::move(other.paths_)) {}

PreparedKelvoImages& PreparedKelvoImages::operator=(PreparedKelvoImages&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, std::nullopt);
    paths_ = std::move(other.paths_);
  }
  return *this;
}

PreparedKelvoImages::~PreparedKelvoImages() { release(); }

void PreparedKelvoImages::release() {
  if (dir_) {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }
  dir_.reset();
  paths_.clear();
}

std::optional<std::string_view> image_extension(std::string_view mime_type) {
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/jpeg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  return std::nullopt;
}

std::string image_file_stem(std::string_view file_id, std::size_t position) {
  std::string stem;
  for (char c : file_id) {
    if (stem.size() == kMaxImageStemLength) break;
    if (is_stem_char(c)) stem.push_back(c);
  }
  if (stem.empty()) stem = "image-" + std::to_string(position);
  return stem;
}

std::expected<PreparedKelvoImages, std::string> prepare_kelvo_images(
    const std::optional<std::vector<KelvoImageInput>>& images) {
  if (!images || images->empty()) return PreparedKelvoImages();
  if (images->size() > kMaxKelvoImages) {
    return std::unexpected("Kelvo chat supports at most " + std::to_string(kMaxKelvoImages) + " images.");
  }

  std::vector<DecodedImage> decoded;
  for (std::size_t i = 0; i < images->size(); ++i) {
    const KelvoImageInput& image = (*images)[i];
    const auto extension = image_extension(image.mime_type);
    if (!extension) return fail("Kelvo chat received an unsupported image type.");
    auto bytes = support::base64_decode(image.data_base64);
    if (!bytes) return fail("Kelvo chat received invalid image data.");
    if (bytes->size() > kMaxKelvoImageBytes) return fail("Kelvo chat image exceeds the 10 MB limit.");
    decoded.push_back({image_file_stem(image.file_id, i), *extension, std::move(*bytes)});
  }

  auto root = images_root();
  if (!root) return std::unexpected(root.error());
  const fs::path dir = *root / support::uuid_v4();
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(kCannotCreateDir);
  // From here on every way out but success removes the folder.
  struct RemoveUnlessKept {
    const fs::path& dir;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } guard{dir};
  if (::chmod(dir.c_str(), 0700) != 0) return fail(kCannotSecureDir);

  std::vector<fs::path> paths;
  std::set<std::string> used;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const DecodedImage& image = decoded[i];
    // Two ids that come out alike would otherwise share one file.
    std::string stem = image.stem;
    while (used.contains(stem + "." + std::string(image.extension))) stem += "-" + std::to_string(i);
    const std::string name = stem + "." + std::string(image.extension);
    used.insert(name);
    auto written = write_image(dir / name, image.bytes);
    if (!written) return std::unexpected(written.error());
    paths.push_back(dir / name);
  }
  guard.keep = true;
  return PreparedKelvoImages(dir, std::move(paths));
}

}  // namespace kova::kelvo_chat_cli
