// How the credential reloaders notice a changed file, and how they read the files they watch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv::gateway {

// A file's modification time and size. A missing stamp (std::nullopt) equals only another
// missing stamp.
struct FileStamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// None when the metadata cannot be read or the modification time lies before 1970.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The file's text exactly as read, when it is valid UTF-8 and not blank after trimming Unicode
// white space; none otherwise (also when unreadable).
std::optional<std::string> read_present_file(const std::filesystem::path& path);

// A present file's text without leading and trailing white space.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// The same two, telling a file that is there but cannot be read (permissions, I/O, not a regular
// file, larger than the cap) from an absent one: the error names the file and the cause. Missing,
// not UTF-8 or blank is none. Every file these read is a PEM or a token: 1 MiB is ample.
inline constexpr std::size_t kCredentialFileMaxBytes = 1024 * 1024;
enum class Secret { kNo, kYes };
// A secret (a private key) must also pass the private-file checks: another owner is an error,
// access by group or others a warning.
std::expected<std::optional<std::string>, std::string> read_present_file_checked(
    const std::filesystem::path& path, Secret secret = Secret::kNo);
std::expected<std::optional<std::string>, std::string> read_token_file_checked(
    const std::filesystem::path& path);

}  // namespace zorv::gateway
