// Image references as the Docker daemon reads them: repository, tag or digest, and the repository
// qualified with the registry the daemon would pull an unqualified name from.
#pragma once

#include <string>
#include <string_view>

namespace zorv::docker {

// The registry the daemon uses for names without a registry part.
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";

struct ImageReference {
  std::string repository;  // qualified: "docker.io/library/busybox", "reg.io:5000/x"
  std::string reference;   // the tag, or the digest when by_digest
  bool by_digest = false;
  bool operator==(const ImageReference&) const = default;
};

// Never fails: a reference without a tag or digest is taken with the tag "latest". A digest
// follows the last "@"; a tag in front of it is dropped.
ImageReference parse_image_reference(std::string_view text);

// The position of the ":" that starts a tag in `name` (one after the last "/", or anywhere when
// there is no "/"), npos when there is none.
std::size_t tag_separator(std::string_view name);

// The same for the name in front of a digest, where a ":" at the very first character starts no
// tag (":x@sha256:..." keeps ":x" as its name).
std::size_t tag_separator_before_digest(std::string_view name);

// Where a reference's digest part begins: at its last "@" (npos when there is none).
std::size_t digest_separator(std::string_view text);

}  // namespace zorv::docker
