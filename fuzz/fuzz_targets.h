// The fuzz targets linked into the replay program, each under its corpus name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::fuzz {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<Target>& targets();

}  // namespace zorv::fuzz
