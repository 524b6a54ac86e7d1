#pragma once
// The native folder picker as features wait on it, and folder attachments.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/host.hpp"

namespace kova::shell {

// Shows a folder dialog and answers through the callback, or drops the callback when no answer will come.
using FolderDialogFn =
    std::function<void(const std::string& title, std::function<void(framework::FolderDialogAnswer)> on_answer)>;

// The chosen folder (as the dialog gave it, not canonicalised), none when cancelled, or an error text.
using FolderPickResult = std::expected<std::optional<std::filesystem::path>, std::string>;
using FolderPicker = std::function<FolderPickResult(const std::string& title)>;

// The framework's chooser over the window "main", opened from the main thread.
FolderDialogFn native_folder_dialog(framework::Host& host);
FolderPicker native_folder_picker(framework::Host& host);

// Opens the dialog and waits for its answer; never call it on the main thread, which the dialog needs.
FolderPickResult pick_folder_with_native_dialog(const FolderDialogFn& dialog, const std::string& title);

// The last component of a path (".", a trailing "/" and repeated slashes ignored); none for the root and for a
// path that ends in "..".
std::optional<std::string> path_last_component(const std::filesystem::path& path);

struct LocalFolderAttachmentFile {
  std::string name;
  std::string relative_path;
  std::string content_base64;
};

struct LocalFolderAttachment {
  std::string folder_name;
  std::vector<LocalFolderAttachmentFile> files;
  bool truncated = false;
};

nlohmann::ordered_json to_json(const LocalFolderAttachment& attachment);

struct AttachmentLimits {
  std::size_t max_files = 200;
  std::uint64_t max_bytes = 52'428'800;
};

// Walks `folder` depth first, appending regular files; true when a limit stopped the walk. `total` is the sum of
// the sizes of the files taken so far.
std::expected<bool, std::string> collect_folder_attachment_files(const std::filesystem::path& root,
                                                                 const std::filesystem::path& folder,
                                                                 std::vector<LocalFolderAttachmentFile>& files,
                                                                 std::uint64_t& total,
                                                                 const AttachmentLimits& limits = {});

std::string attachment_folder_name(const std::filesystem::path& folder);

// None when the picker was cancelled.
std::expected<std::optional<LocalFolderAttachment>, std::string> pick_and_attach_local_folder(
    const FolderPicker& picker, const AttachmentLimits& limits = {});

}  // namespace kova::shell
