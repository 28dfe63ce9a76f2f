# Options every target of ours compiles with.
add_library(zorv_options INTERFACE)
# GCC 12 reports Asio's recycled coroutine-frame deallocation as a mismatched delete once a frame is
# large enough to be allocated with aligned_alloc; the pairing is correct. Its flow-based warnings
# on code inlined from libstdc++ (std::string and std::optional copies) depend on the optimisation
# level and the translation unit: -Wmaybe-uninitialized, -Warray-bounds, -Wstringop-overflow and
# -Wrestrict stopped the -O1 and -O3 builds on correct code while the sanitized build passed.
# They stay warnings, not errors.
target_compile_options(zorv_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
  -Wno-mismatched-new-delete -Wno-error=maybe-uninitialized -Wno-error=array-bounds
  -Wno-error=stringop-overflow -Wno-error=restrict)
target_compile_definitions(zorv_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)
target_include_directories(zorv_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(zorv_options INTERFACE Boost::headers Threads::Threads fmt::fmt)
