#include "gateway/file_stamp.h"

#include <sys/stat.h>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv::gateway {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                   static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_present_file(const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  if (!content || !text::is_valid_utf8(*content) || text::trim(*content).empty()) {
    return std::nullopt;
  }
  return std::move(*content);
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto content = read_present_file(path);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

}  // namespace zorv::gateway
