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
// errors are the operator's texts. An existing repository folder is written only when it has its
// ownership marker or, with `node_id` given, the claim that node left before creating it (a
// publication it could not finish). A link in the snapshot that leads nowhere (its blob gone),
// and a file of the wrong size or a link to one, is replaced by the planned file.
boost::asio::awaitable<std::expected<void, std::string>> publish_plan_into_cache(
    std::filesystem::path staging_dir, std::filesystem::path repo_dir, std::string revision,
    std::vector<PlannedPublishFile> files, std::string node_id = {});

}  // namespace zorv::cache
