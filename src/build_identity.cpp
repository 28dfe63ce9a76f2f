// This binary's build id and update key (see core/build_identity.h). The defaults come with
// libzorv_build_identity; a variant executable compiles this file itself with other values, and
// the linker then never takes the library's copy.
#include "core/build_identity.h"

#include "build_stamp.h"

namespace zorv {

#ifdef ZORV_BUILD_ID_VALUE
const std::string_view kBuildId = ZORV_BUILD_ID_VALUE;
#else
const std::string_view kBuildId = ZORV_BUILD_ID;
#endif

const std::string_view kEmbeddedUpdatePublicKey = ZORV_UPDATE_PUBLIC_KEY_VALUE;

}  // namespace zorv
