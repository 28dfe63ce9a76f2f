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

struct PlannedPublishFile {
  std::string path;
  std::uint64_t size = 0;
};

// Publishes the staged files of `files` from `staging_dir` into the snapshot of `revision` in
// `repo_dir`: each staged file made durable and renamed into place, their folders flushed, then
// refs/main replaced. Both folders are walked from their cache root without following a link;
// errors are the operator's texts.
boost::asio::awaitable<std::expected<void, std::string>> publish_plan_into_cache(
    std::filesystem::path staging_dir, std::filesystem::path repo_dir, std::string revision,
    std::vector<PlannedPublishFile> files);

}  // namespace zorv::cache
