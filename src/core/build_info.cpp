#include "core/build_info.h"

#include <boost/json/serialize.hpp>

#include "build_stamp.h"
#include "common/crypto/crypto.h"
#include "common/json/read.h"
#include "core/process_digest.h"

namespace zorv {

namespace {

constexpr std::size_t kDigestBlock = 64 * 1024;

DigestCell& process_digest() {
  static DigestCell cell;
  return cell;
}

}  // namespace

// Its wire form, found by the record writer.
boost::json::value to_json(BuildProfile profile) {
  return boost::json::string(profile == BuildProfile::kRelease ? "release" : "debug");
}

std::optional<std::string> DigestCell::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::string DigestCell::store(std::string value) {
  std::lock_guard lock(mutex_);
  if (!value_) value_ = std::move(value);
  return *value_;
}

fs::Result<std::string> artifact_digest(DigestCell& cell, const std::filesystem::path& executable) {
  if (auto cached = cell.get()) return *cached;
  // Two first calls may both hash; the first to store wins.
  auto digest = crypto::sha256_file(executable, kDigestBlock);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return cell.store(crypto::hex(*digest));
}

namespace {

BuildInfo build_info_of(std::string digest) {
  return BuildInfo{
      .build_id = std::string(kBuildId),
      .build_profile = ZORV_RELEASE ? BuildProfile::kRelease : BuildProfile::kDebug,
      .built_at = ZORV_BUILT_AT,
      .commit = ZORV_COMMIT,
      .dirty = ZORV_DIRTY,
      .artifact_sha256 = std::move(digest),
      .protocol_revision = std::string(kProtocolRevision),
  };
}

}  // namespace

fs::Result<BuildInfo> build_info() {
  // Opening the process link itself hashes the image this process came from, even when the file
  // at its path has been replaced since.
  auto digest = artifact_digest(process_digest(), "/proc/self/exe");
  if (!digest) return std::unexpected(std::move(digest.error()));
  return build_info_of(std::move(*digest));
}

BuildInfo build_info_with_digest(std::string digest) {
  return build_info_of(process_digest().store(std::move(digest)));
}

boost::json::object serialize_build_info(const BuildInfo& info) {
  static constexpr auto kRecord = json::record<BuildInfo>(
      "BuildInfo", json::Unknown::kIgnore, json::field("buildId", &BuildInfo::build_id),
      json::field("buildProfile", &BuildInfo::build_profile),
      json::field("builtAt", &BuildInfo::built_at), json::field("commit", &BuildInfo::commit),
      json::field("dirty", &BuildInfo::dirty),
      json::field("artifactSha256", &BuildInfo::artifact_sha256),
      json::field("protocolRevision", &BuildInfo::protocol_revision));
  return json::write_record(kRecord, info);
}

void build_info_json(const BuildInfo& info, std::string& out) {
  // Only strings and a boolean: Boost's own compact output is exact here.
  out += boost::json::serialize(serialize_build_info(info));
}

std::string_view build_profile_display(BuildProfile profile) {
  return profile == BuildProfile::kRelease ? "Release" : "Debug";
}

}  // namespace zorv
