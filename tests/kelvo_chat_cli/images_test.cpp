/*
 * Turns base64 image inputs into files through prepare_kelvo_images and checks what lands on disk,
 * together with the helpers that pick file names. Each successful call yields a job folder below
 * images_root(), owned by the returned PreparedKelvoImages and deleted on release or replacement.
 * Refusals have to leave the disk untouched, and a failed write has to take its folder with it.
 * Several tests change process-wide state (umask, working folder, signal handling, a resource
 * limit) and restore it before their first assertion on the result, so a failing check cannot leak
 * it into later tests.
 */
#include "kelvo_chat_cli/images.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "chat_env.hpp"
#include "support/base64.hpp"

namespace kova::kelvo_chat_cli {
namespace {

namespace fs = std::filesystem;
using Images = test::ChatEnv;
using test::mode_of;

// The declared type is fixed and the bytes are free text. Calls with such bytes are expected to
// succeed, so the content is not compared with the declared type.
KelvoImageInput png(std::string file_id, std::string_view bytes = "PNGDATA") {
  return {std::move(file_id), support::base64_encode(bytes), "image/png"};
}

// Success maps to an empty string, so one table column can hold both expected errors and expected
// successes.
std::string error_of(const std::expected<PreparedKelvoImages, std::string>& r) { return r ? "" : r.error(); }

TEST_F(Images, NoImagesGiveNoFolder) {
  // An absent list and a present but empty one must behave alike: a successful result that owns no
  // folder.
  for (const auto& images : {std::optional<std::vector<KelvoImageInput>>(), std::optional(std::vector<KelvoImageInput>())}) {
    auto prepared = prepare_kelvo_images(images);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(prepared->dir());
    EXPECT_TRUE(prepared->paths().empty());
  }
  EXPECT_FALSE(fs::exists(images_root()));
}

TEST_F(Images, RefusalsComeBeforeAnythingIsWritten) {
  // The limit counts decoded bytes. Base64 makes this string about a third longer than the limit,
  // yet the exact-size case at the end must still pass.
  const std::string ten_mib(kMaxKelvoImageBytes, 'x');
  const struct {
    const char* name;
    std::vector<KelvoImageInput> images;
    const char* error;
  } cases[] = {
      {"five images, the fifth broken", {png("a"), png("b"), png("c"), png("d"), {"e", "!", "image/bmp"}},
       "Kelvo chat supports at most 4 images."},
      {"image/jpg", {{"a", support::base64_encode("x"), "image/jpg"}}, "Kelvo chat received an unsupported image type."},
      {"capitals", {{"a", support::base64_encode("x"), "IMAGE/PNG"}}, "Kelvo chat received an unsupported image type."},
      {"parameters", {{"a", support::base64_encode("x"), "image/png; q=1"}},
       "Kelvo chat received an unsupported image type."},
      {"the second image's type", {png("a"), {"b", "!", "image/tiff"}}, "Kelvo chat received an unsupported image type."},
      {"line break", {{"a", "QUJD\nREVG", "image/png"}}, "Kelvo chat received invalid image data."},
      {"no padding", {{"a", "QUI", "image/png"}}, "Kelvo chat received invalid image data."},
      {"data URL", {{"a", "data:image/png;base64,QUJD", "image/png"}}, "Kelvo chat received invalid image data."},
      {"leftover bits", {{"a", "QUJ=", "image/png"}}, "Kelvo chat received invalid image data."},
      {"one byte over 10 MiB", {{"a", support::base64_encode(ten_mib + "x"), "image/png"}},
       "Kelvo chat image exceeds the 10 MB limit."},
  };
  // The order of checks shows in the table. Five images report the count although the fifth also
  // has a bad type and bad data, and a bad type wins over the bad data "!" beside it. "QUJ=" is
  // refused because its three characters carry 18 bits for two bytes, and the last two bits of "J"
  // (001001) are 01 instead of zero.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(prepare_kelvo_images(c.images)), c.error) << c.name;
    EXPECT_FALSE(fs::exists(images_root())) << c.name;
  }
  auto exact = prepare_kelvo_images(std::vector{KelvoImageInput{"a", support::base64_encode(ten_mib), "image/webp"}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(exact->paths().at(0)), kMaxKelvoImageBytes);
}

// A stem keeps ASCII letters, digits, "-" and "_" and is cut at 80 characters, so no dot or slash
// from a file id can reach the path. When nothing is left, the image's position gives the name, as
// in "image-3".
TEST(ImageNames, StemsAndExtensions) {
  EXPECT_EQ(image_file_stem("../../etc/pass.wd", 0), "etcpasswd");
  EXPECT_EQ(image_file_stem("photo.png", 0), "photopng");
  EXPECT_EQ(image_file_stem("a-b_C9 é", 0), "a-b_C9");
  EXPECT_EQ(image_file_stem(std::string(100, 'q'), 0), std::string(80, 'q'));
  EXPECT_EQ(image_file_stem("..!/", 0), "image-0");
  EXPECT_EQ(image_file_stem("", 3), "image-3");
  EXPECT_EQ(image_extension("image/png"), "png");
  EXPECT_EQ(image_extension("image/jpeg"), "jpg");
  EXPECT_EQ(image_extension("image/gif"), "gif");
  EXPECT_EQ(image_extension("image/webp"), "webp");
  EXPECT_EQ(image_extension("image/svg+xml"), std::nullopt);
}

TEST_F(Images, WrittenPrivatelyInInputOrderAndRemovedOnRelease) {
  // With a umask of 0 the kernel strips no bits, so anything created with wider permissions would
  // keep them and fail the mode checks below.
  const mode_t old_umask = ::umask(0);  // the modes must not depend on it
  std::vector<KelvoImageInput> images = {png("photo.png", "first"), {"shot", support::base64_encode("second"), "image/jpeg"},
                                         png("photo.png", "third"), png("!!", "fourth")};
  auto prepared = prepare_kelvo_images(images);
  ::umask(old_umask);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->dir());
  const fs::path dir = *prepared->dir();
  EXPECT_EQ(dir.parent_path(), images_root());
  EXPECT_EQ(dir.filename().native().size(), 36u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(images_root()), 0700u);
  // Equal names are kept apart by the later image's position.
  const std::vector<fs::path> expected = {dir / "photopng.png", dir / "shot.jpg", dir / "photopng-2.png",
                                          dir / "image-3.png"};
  // The third image repeats the name of the first and sits at index 2, which gives
  // "photopng-2.png". "!!" has no usable character and sits at index 3, which gives "image-3.png".
  EXPECT_EQ(prepared->paths(), expected);
  const char* contents[] = {"first", "second", "third", "fourth"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(test::read_text(expected[i]), contents[i]);
    EXPECT_EQ(mode_of(expected[i]), 0600u);
  }

  PreparedKelvoImages moved = std::move(*prepared);
  // Replacing a value deletes the folder it owns. Had the move left the path behind in the source,
  // this assignment would delete files that moved still holds.
  prepared = PreparedKelvoImages();  // the moved-from value owns nothing
  EXPECT_TRUE(fs::exists(dir));
  moved.release();
  EXPECT_FALSE(fs::exists(dir));
  // Release removes the job's own folder and leaves the shared parent in place.
  EXPECT_TRUE(fs::exists(images_root()));
}

TEST_F(Images, TheSharedFolderMustBeOursAndPrivate) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<KelvoImageInput> one = {png("a")};
  const std::string refused = "Could not create the temporary kelvo image directory: \"" + images_root().native() + "\" ";
  const struct {
    const char* name;
    std::function<void()> make;  // what stands at the folder's place before the job
    std::string error;           // empty: the job's images are written
    mode_t mode_after;           // of the folder, once the job is over
  } cases[] = {
      {"missing", [] {}, "", 0700},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, images_root()); },
       refused + "is a symbolic link.", 0777},
      {"a dangling link", [&] { fs::create_directory_symlink(root_ / "nowhere", images_root()); },
       refused + "is a symbolic link.", 0777},
      {"a file", [&] { test::write_text(images_root(), "x"); }, refused + "is not a directory.", 0644},
      // Ours but writable by others: narrowed, not refused.
      {"ours, 0777", [&] { fs::create_directory(images_root()); fs::permissions(images_root(), fs::perms(0777)); }, "",
       0700},
      {"ours, 0770", [&] { fs::create_directory(images_root()); fs::permissions(images_root(), fs::perms(0770)); }, "",
       0700},
      {"ours, 0755", [&] { fs::create_directory(images_root()); fs::permissions(images_root(), fs::perms(0755)); }, "",
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed umask makes the plain file's mode predictable: 0666 without 022 is 0644. The folder
    // cases set their modes explicitly afterwards, so it does not affect them.
    const mode_t old_umask = ::umask(022);
    c.make();
    ::umask(old_umask);
    auto prepared = prepare_kelvo_images(one);
    EXPECT_EQ(error_of(prepared), c.error);
    if (prepared) {
      EXPECT_EQ(prepared->dir()->parent_path(), images_root());
    }
    // Dropping the job folder here empties the shared one, which fs::remove below needs, since it
    // throws on a folder that still has entries.
    prepared = PreparedKelvoImages();
    // Only write access for others causes narrowing: 0777 and 0770 become 0700, while 0755 stays.
    // The links read 0777, the mode of the link itself and not of its target.
    EXPECT_EQ(mode_of(images_root()), c.mode_after);
    // Nothing may be created through the link, even though its target is a usable folder.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(images_root());
  }

  // Giving a folder away needs root. Root could write into it regardless of its mode, so the
  // refusal has to come from a check of the owner.
  if (::geteuid() == 0) {
    fs::create_directory(images_root());
    ASSERT_EQ(::chown(images_root().c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(prepare_kelvo_images(one)), refused + "belongs to another user.");
    fs::remove(images_root());
  }
}

TEST_F(Images, ATemporaryFolderThatIsMissingIsMadeWithItsParents) {
  const fs::path temp = root_ / "no-such-folder" / "tmp";
  env_.set("TMPDIR", temp.native());
  auto prepared = prepare_kelvo_images(std::vector{png("a", "bytes")});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->dir()->parent_path(), temp / kKelvoImagesFolder);
  EXPECT_EQ(test::read_text(prepared->paths().at(0)), "bytes");
  for (const fs::path& made : {root_ / "no-such-folder", temp, temp / kKelvoImagesFolder}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }

  // A relative name is taken from the working folder, and the paths handed on hold it whole.
  const fs::path cwd = fs::current_path();
  // The working folder is switched only around the call. The returned paths must be absolute to
  // stay valid after it is switched back, and canonical() is needed because the current folder is
  // reported with links resolved.
  fs::current_path(root_);
  env_.set("TMPDIR", "relative-tmp");
  prepared = prepare_kelvo_images(std::vector{png("a")});
  fs::current_path(cwd);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->dir()->parent_path(), fs::canonical(root_) / "relative-tmp" / kKelvoImagesFolder);

  // Something other than a folder in the way is a plain failure.
  test::write_text(root_ / "a-file", "x");
  // A regular file in the middle of the path makes creation impossible, and the message carries no
  // reason, unlike the refusals of the shared folder.
  env_.set("TMPDIR", (root_ / "a-file" / "tmp").native());
  EXPECT_EQ(error_of(prepare_kelvo_images(std::vector{png("a")})),
            "Could not create the temporary kelvo image directory.");
}

TEST_F(Images, AFailedWriteRemovesTheWholeFolder) {
  // A file-size limit lets the first image through and stops the second one.
  struct sigaction ignore {}, old_action {};
  // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write returns an error that the code can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 5 bytes of
  // the first image fit into 1000, the 5000 of the second do not.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto prepared = prepare_kelvo_images(std::vector{png("a", "small"), png("b", std::string(5000, 'x'))});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(error_of(prepared), "Could not write a temporary kelvo image.");
  // The first image was already written, so this also shows that finished files go with the failed
  // one.
  EXPECT_EQ(image_folders(), 0u);
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
