/*
 * Stamps a file by modification time and size, and reads small credential files as text. The
 * checked readers keep a failed read apart from an absent or blank file; the unchecked ones wrap
 * them and drop that difference.
 */
#include "gateway/file_stamp.h"

#include <sys/stat.h>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv::gateway {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Checked before the casts: a negative value would wrap to a huge unsigned one.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                   static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::optional<std::string>, std::string> read_present_file_checked(
    const std::filesystem::path& path, Secret secret) {
  auto file = fs::read_regular_file(path, kCredentialFileMaxBytes);
  if (!file) {
    if (file.error().not_found()) return std::nullopt;
    return std::unexpected(file.error().to_string());
  }
  if (secret == Secret::kYes) {
    // Runs before the content test, so a secret file that fails the check is an error even when
    // blank.
    if (auto checked = fs::check_secret_file(path, *file); !checked) {
      return std::unexpected(checked.error().to_string());
    }
  }
  std::string& content = file->bytes;
  if (!text::is_valid_utf8(content) || text::trim(content).empty()) return std::nullopt;
  // Trimming served only the blank test; the text goes out with its white space intact.
  return std::optional<std::string>(std::move(content));
}

std::expected<std::optional<std::string>, std::string> read_token_file_checked(
    const std::filesystem::path& path) {
  auto content = read_present_file_checked(path);
  // Passes on both an error and an absent file, so the double dereference below always has a
  // string.
  if (!content || !*content) return content;
  return std::optional<std::string>(std::string(text::trim(**content)));
}

std::optional<std::string> read_present_file(const std::filesystem::path& path) {
  return read_present_file_checked(path).value_or(std::nullopt);
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  return read_token_file_checked(path).value_or(std::nullopt);
}

}  // namespace zorv::gateway
