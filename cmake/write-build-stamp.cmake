# Writes OUT with the commit, dirty flag and build time of the tree at SRC (script mode).
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
                OUTPUT_VARIABLE status ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0 AND status STREQUAL "")
  set(dirty false)
else()
  set(dirty true)
endif()
set(key "${commit} ${dirty} ${PROFILE}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old_key REGEX "^// key: ")
  if(old_key STREQUAL "// key: ${key}")
    return()
  endif()
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP stamp_id "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP stamp_at "%Y-%m-%dT%H:%M:%SZ" UTC)
if(PROFILE STREQUAL "release")
  set(release true)
else()
  set(release false)
endif()
file(WRITE ${OUT}.tmp "// key: ${key}
#pragma once
#define ZORV_BUILD_ID \"${stamp_id}-${commit}\"
#define ZORV_BUILT_AT \"${stamp_at}\"
#define ZORV_COMMIT \"${commit}\"
#define ZORV_DIRTY ${dirty}
#define ZORV_RELEASE ${release}
")
file(RENAME ${OUT}.tmp ${OUT})
