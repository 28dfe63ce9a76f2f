# The build id, time, commit and dirty flag go into one generated header that only build_info.cpp
# includes. The header is rewritten only when the commit or the dirty flag changes, so ccache keeps
# hitting everywhere else and an unchanged tree does not relink.
set(ZORV_STAMP_HEADER ${PROJECT_BINARY_DIR}/generated/build_stamp.h)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(ZORV_BUILD_PROFILE release)
else()
  set(ZORV_BUILD_PROFILE debug)
endif()
add_custom_target(zorv_build_stamp
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZORV_STAMP_HEADER} -DSRC=${PROJECT_SOURCE_DIR}
          -DPROFILE=${ZORV_BUILD_PROFILE} -P ${PROJECT_SOURCE_DIR}/cmake/write-build-stamp.cmake
  BYPRODUCTS ${ZORV_STAMP_HEADER}
  COMMENT "Checking build stamp")
