// What the running binary is: build id, profile, time, commit, dirty flag, the SHA-256 of the
// executable file and the protocol revision.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs/fs.h"
#include "core/build_identity.h"

namespace zorv {

enum class BuildProfile { kRelease, kDebug };

struct BuildInfo {
  std::string build_id;  // "YYYYMMDDhhmmss-<40 hex commit>"
  BuildProfile build_profile = BuildProfile::kRelease;
  std::string built_at;  // "YYYY-MM-DDThh:mm:ssZ"
  std::string commit;    // 40 lower-case hex digits
  bool dirty = false;
  std::string artifact_sha256;  // of the running executable, 64 lower-case hex digits
  std::string protocol_revision;
};

// The worker-controller protocol revision: SHA-256 of "gpu-zorvane worker-controller protocol 1".
inline constexpr std::string_view kProtocolRevision =
    "a7dcb51148511fa77372fd9f095f2bc5a70b70ce99c0a6ae52d9a3ff8d9d0bb5";

// A text that is set at most once; the first store wins and later stores are ignored.
class DigestCell {
 public:
  std::optional<std::string> get() const;
  // Stores `value` unless a value is already there; returns the value the cell holds.
  std::string store(std::string value);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// The hex SHA-256 of `executable`, hashed in 64 KiB blocks on the first call and taken from `cell`
// afterwards.
fs::Result<std::string> artifact_digest(DigestCell& cell, const std::filesystem::path& executable);

// The record of this binary; the executable (/proc/self/exe) is hashed once per process.
fs::Result<BuildInfo> build_info();

// The seven keys in order; `dirty` is a JSON boolean.
boost::json::object serialize_build_info(const BuildInfo& info);
// Appends the record as compact JSON to `out`.
void build_info_json(const BuildInfo& info, std::string& out);

// "Release" or "Debug", for people.
std::string_view build_profile_display(BuildProfile profile);

}  // namespace zorv
