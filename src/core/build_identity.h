// What makes one binary of the worker differ from another built from the same sources: its build
// id and the update key compiled into it. Both are defined once per executable (build_identity.cpp
// beside main.cpp), so that a test build can link a variant with its own values.
#pragma once

#include <string_view>

namespace zorv {

// "yyyymmddhhmmss-<40 hex commit>", optionally "-dirty": the build time and commit, or the
// ZORV_BUILD_ID the build was configured with.
extern const std::string_view kBuildId;

// The minisign public key (the base64 line) that self-updates must be signed with, from the
// ZORV_UPDATE_PUBLIC_KEY build option; empty when the build embeds none.
extern const std::string_view kEmbeddedUpdatePublicKey;

}  // namespace zorv
