// One planned model file fetched into the run's staging directory from its assigned sources in
// order (the shared origin, LAN peers under transfer grants, upstream URLs) until one delivers
// bytes whose size and digest match the plan. Partial data stays in the destination between
// sources and between runs; only a failed verification removes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/activity.h"
#include "cache/source_plan.h"
#include "cache/stage_operation.h"
#include "common/http/stream.h"
#include "core/error_report.h"
#include "core/module.h"
#include "core/node_paths.h"
#include "staging/chunked.h"
#include "staging/peer_grant.h"

namespace zorv::staging {

inline constexpr std::string_view kPeerFileTarget =
    "gpu_zorvane_worker::modules::staging::peer::file";

// The shared origin as this fetch reads it: a directory of this host or an NFSv3 export, and the
// revision its refs name for the run's repository.
struct FetchOrigin {
  std::variant<std::filesystem::path, ResolvedNfsOrigin> location;
  std::string revision;
};

struct SourceFailure;

struct PlannedFileError {
  enum class Kind {
    kInvalidSource,
    kLocalFailure,
    kClientFailure,
    kOriginCopy,
    kOriginUnavailable,
    kTransferFailed,
    kIntegrityFailed,
    kGrantFailed,
    kWorkRefused,
    kCancelled,
    kHashTaskFailed,
    kAllSourcesFailed,
  };
  Kind kind = Kind::kTransferFailed;
  std::string text;                        // the carried text (the relPath for kAllSourcesFailed)
  std::optional<ErrorReportTag> copy_tag;  // kOriginCopy only
  std::vector<SourceFailure> failures;     // kAllSourcesFailed only

  static PlannedFileError of(Kind kind, std::string text = {}) {
    PlannedFileError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  std::string display() const;
  std::optional<ErrorReportTag> tag() const;
};

struct SourceFailure {
  std::string label;  // "origin", "peer", "upstream"
  bool integrity = false;
  PlannedFileError error;
};

enum class FetchedSourceKind { kOrigin, kPeer, kUpstream };

struct FetchedFile {
  std::uint64_t size_bytes = 0;
  FetchedSourceKind kind = FetchedSourceKind::kUpstream;
};

using SharedGrants = std::map<std::string, std::shared_ptr<PeerGrantState>>;

struct PlannedFileFetch {
  ModelSourcePlanFile file;
  DownloadTarget destination;  // the file in the run's staging directory, below the cache root
  std::string repo_id;
  std::shared_ptr<const http::StreamClient> client;
  std::optional<std::string> upstream_token;
  std::shared_ptr<const SharedGrants> grants;
  std::optional<FetchOrigin> origin;
  StageOperationPtr operation;
  std::shared_ptr<FileActivityTracker> tracker;
  ContextPtr context;
  DownloadFloors floors;  // of every download from a peer or upstream
};

boost::asio::awaitable<std::expected<FetchedFile, PlannedFileError>> fetch_planned_model_file(
    PlannedFileFetch fetch);

// baseUrl without trailing slashes, then each component of relPath percent-encoded.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

// Hashes the destination (blocking); nothing or the failure text.
std::expected<void, std::string> verify_file_integrity(const DownloadTarget& destination,
                                                       const ModelFileIntegrity& integrity,
                                                       std::uint64_t size_bytes,
                                                       std::shared_ptr<FileActivityTracker> tracker,
                                                       const std::string& rel_path);

}  // namespace zorv::staging
