/*
 * Splits an image reference into repository and tag or digest, and fills in the registry a short
 * name leaves out. The digest is looked for before the tag, because the ":" inside "sha256:..."
 * would otherwise be taken for the start of a tag.
 */
#include "docker/image_reference.h"

namespace zorv::docker {

std::size_t tag_separator(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return colon;
  const std::size_t slash = name.rfind('/');
  // A colon before the last slash belongs to a registry port: in "localhost:5000/app" the colon is
  // at 9 and the slash at 14, so there is no tag.
  if (slash != std::string_view::npos && colon < slash) return std::string_view::npos;
  return colon;
}

std::size_t tag_separator_before_digest(std::string_view name) {
  const std::size_t colon = tag_separator(name);
  return colon == 0 ? std::string_view::npos : colon;
}

std::size_t digest_separator(std::string_view text) { return text.rfind('@'); }

namespace {

std::string qualify_repository(std::string_view repository) {
  const std::size_t slash = repository.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view first = repository.substr(0, slash);
    // Only a first part with a dot or colon, or "localhost", counts as a registry: "reg.io:5000/x"
    // stays whole, while "team/app" becomes "docker.io/team/app".
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      return std::string(repository);
    }
    return std::string(kDefaultRegistryDomain) + "/" + std::string(repository);
  }
  return std::string(kDefaultRegistryDomain) + "/library/" + std::string(repository);
}

}  // namespace

ImageReference parse_image_reference(std::string_view text) {
  ImageReference out;
  if (const std::size_t at = digest_separator(text); at != std::string_view::npos) {
    std::string_view name = text.substr(0, at);
    if (const std::size_t colon = tag_separator_before_digest(name);
        colon != std::string_view::npos) {
      name = name.substr(0, colon);
    }
    out.repository = qualify_repository(name);
    out.reference = std::string(text.substr(at + 1));
    out.by_digest = true;
    return out;
  }
  if (const std::size_t colon = tag_separator(text); colon != std::string_view::npos) {
    out.repository = qualify_repository(text.substr(0, colon));
    out.reference = std::string(text.substr(colon + 1));
  } else {
    out.repository = qualify_repository(text);
    out.reference = "latest";
  }
  return out;
}

}  // namespace zorv::docker
