/*
 * Records the use of an image by rewriting a small file whose name is a hash of the reference, so
 * repeated uses land on the same file.
 */
#include "engine/image_use.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/crypto/fnv1a.h"
#include "common/fs/fs.h"

namespace zorv::engine {

std::filesystem::path image_use_marker_path(const std::filesystem::path& state_dir,
                                            std::string_view image_ref) {
  return state_dir / "image-use" / crypto::fnv1a64_hex(image_ref);
}

void touch_image_use_marker(const std::filesystem::path& state_dir, std::string_view image_ref) {
  const auto path = image_use_marker_path(state_dir, image_ref);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Truncating and writing again renews the modification time even when the content is unchanged;
  // O_NOFOLLOW refuses a marker that is a symbolic link.
  const int fd = fs::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                0644);
  if (fd < 0) return;
  (void)fs::write_all(fd, image_ref);
  ::close(fd);
}

}  // namespace zorv::engine
