// A change of the node manifest asked for by the controller: the patch applied under the manifest
// lock, the result written back, and the local models path brought in line with it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>

namespace zorv::hostapps {

// {"ok": true, "manifest": <summary>}, or an operator's text. Blocks (the lock, file I/O).
std::expected<boost::json::object, std::string> apply_manifest(
    const std::filesystem::path& manifest_path, const boost::json::value& patch);

}  // namespace zorv::hostapps
