// Image use markers: one small file per engine image under the worker's state directory, touched
// whenever the image is used; its modification time is the image's last use for image eviction.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorv::engine {

// <state dir>/image-use/<FNV-1a 64 of the reference, 16 hex digits>.
std::filesystem::path image_use_marker_path(const std::filesystem::path& state_dir,
                                            std::string_view image_ref);
// Writes the reference as the marker's whole content, creating the folders first. Blocks; every
// failure is ignored (a missing marker only makes the image look unused).
void touch_image_use_marker(const std::filesystem::path& state_dir, std::string_view image_ref);

}  // namespace zorv::engine
