// Helpers shared by the gateway tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "trust/identity.h"

namespace zorv::gateway::test_support {

// Writes a credential file the way the worker does (private, atomic).
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(write_secret_file_atomic(path, text).has_value()) << path;
}

}  // namespace zorv::gateway::test_support
