// Derived views of the node manifest: a partial change applied as a JSON object, and the summary
// shown to the controller and the operator (no secret references, no environment values).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>

#include "core/manifest.h"

namespace zorv {

// Merges `patch` into `manifest`: a top-level key replaces the current value, except that an
// object patched into an object is merged one level deep (a null member removes that key). The
// result is read back with the manifest's own rules. `secretsRef` cannot be patched. Writes
// nothing; the error is a text for the operator.
std::expected<Manifest, std::string> manifest_apply_patch(const Manifest& manifest,
                                                          const boost::json::value& patch);

// The fourteen summary keys, in fixed order.
boost::json::object manifest_summary(const Manifest& manifest);

}  // namespace zorv
