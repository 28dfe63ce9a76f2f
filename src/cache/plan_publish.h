// Publishing a staged download plan into a repository snapshot: files made durable, renamed into
// place, their directories flushed, and refs/main replaced last.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorv::cache {

struct StagedPublishFile {
  std::string relative_path;
  std::filesystem::path staged;
  std::filesystem::path destination;
};

struct PlannedPublishFile {
  std::string path;
  std::uint64_t size = 0;
};

// The blocking job behind publishing; errors are the operator's texts.
std::expected<void, std::string> publish_staged_files(const std::filesystem::path& repo_dir,
                                                      const std::string& revision,
                                                      const std::vector<StagedPublishFile>& entries);

boost::asio::awaitable<std::expected<void, std::string>> publish_plan_into_cache(
    std::filesystem::path staging_dir, std::filesystem::path repo_dir, std::string revision,
    std::vector<PlannedPublishFile> files);

}  // namespace zorv::cache
