#pragma once
// The images of a chat job, written into a private folder that lives as long as the job needs it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::kelvo_chat_cli {

inline constexpr std::size_t kMaxKelvoImages = 4;
inline constexpr std::size_t kMaxKelvoImageBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxImageStemLength = 80;
inline constexpr std::string_view kKelvoImagesFolder = "kova-kelvo-images";

struct KelvoImageInput {
  std::string file_id;
  std::string data_base64;
  std::string mime_type;
};

// The written images of one job; dropping it (or release()) removes the folder with everything in it.
class PreparedKelvoImages {
 public:
  PreparedKelvoImages() = default;
  PreparedKelvoImages(std::filesystem::path dir, std::vector<std::filesystem::path> paths);
  PreparedKelvoImages(PreparedKelvoImages&& other) noexcept;
  PreparedKelvoImages& operator=(PreparedKelvoImages&& other) noexcept;
  PreparedKelvoImages(const PreparedKelvoImages&) = delete;
  PreparedKelvoImages& operator=(const PreparedKelvoImages&) = delete;
  ~PreparedKelvoImages();

  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  void release();

 private:
  std::optional<std::filesystem::path> dir_;
  std::vector<std::filesystem::path> paths_;
};

// The file extension of an accepted image type, compared exactly.
std::optional<std::string_view> image_extension(std::string_view mime_type);

// The file-name stem made of a page-chosen id: its ASCII letters, digits, "-" and "_", at most 80 of them, else
// "image-<position>".
std::string image_file_stem(std::string_view file_id, std::size_t position);

// Checks and decodes every image, then writes them under <temporary directory>/kova-kelvo-images/<uuid>/ (files of
// mode 0600), making the folders that are missing with mode 0700. The shared "kova-kelvo-images" folder must be our
// own directory, not a link; one of ours that others may write into is narrowed to 0700, and one that is unfit
// otherwise fails the job with a text naming it and why. No images give no folder.
std::expected<PreparedKelvoImages, std::string> prepare_kelvo_images(
    const std::optional<std::vector<KelvoImageInput>>& images);

}  // namespace kova::kelvo_chat_cli
