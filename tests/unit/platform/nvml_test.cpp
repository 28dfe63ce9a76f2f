/*
 * Checks the text side of the NVML wrapper: how a return code becomes a sentence, and how a failed
 * library load reaches the caller. The codes go in as plain values and the load is made to fail on
 * purpose, so neither test calls into a real driver.
 */
#include "platform/nvml.h"

#include <gtest/gtest.h>

namespace zorv::nvml {
namespace {

TEST(NvmlErrorText, FixedDescriptionOfEveryReturnCode) {
  // Descriptions are compared as whole strings, so rewording one in the wrapper fails here.
  const std::pair<Return, const char*> cases[] = {
      {kErrorInvalidArgument, "a supplied argument was invalid"},
      {kErrorNotSupported, "the requested operation is not available on the target device"},
      {kErrorNoPermission, "the current user does not have permission to perform this operation"},
      {kErrorAlreadyInitialized, "NVML was already initialized"},
      {kErrorNotFound, "a query to find an object was unsuccessful"},
      {kErrorInsufficientSize, "an input argument is not large enough"},
      {kErrorInsufficientPower, "device's external power cables are not properly attached"},
      {kErrorDriverNotLoaded, "NVIDIA driver is not loaded"},
      {kErrorTimeout, "the provided timeout was reached"},
      {kErrorIrqIssue, "NVIDIA kernel detected an interrupt issue with a device"},
      {kErrorLibraryNotFound, "a shared library couldn't be found or loaded"},
      {kErrorFunctionNotFound, "a function couldn't be found in a shared library"},
      {kErrorCorruptedInforom, "the infoROM is corrupted"},
      {kErrorGpuIsLost, "device fell off the bus or has otherwise become inacessible"},
      {kErrorResetRequired, "device requires a reset before it can be used again"},
      {kErrorOperatingSystem, "device control has been blocked by the operating system/cgroups"},
      {kErrorLibRmVersionMismatch, "RM detects a driver/library version mismatch"},
      {kErrorInUse, "operation cannot be performed because the GPU is currently in use"},
      {kErrorMemory, "insufficient memory"},
      {kErrorNoData, "no data"},
      {kErrorVgpuEccNotSupported,
       "the requested vgpu operation is not available on the target device because ECC is "
       "enabled"},
      {kErrorUnknown, "an internal driver error occurred"},
      // Codes this worker does not know are reported by number.
      {kErrorArgumentVersionMismatch, "unexpected enum variant value: 25"},
      {23, "unexpected enum variant value: 23"},
      {-1, "unexpected enum variant value: -1"},
  };
  // The code is streamed into the failure message because all rows share this one assertion.
  for (auto [code, text] : cases) EXPECT_EQ(error_text(code), text) << code;
  // The optional size extends the same sentence: without it the text stops at "large enough", with
  // 37 it names the minimum.
  EXPECT_EQ(error_text(kErrorInsufficientSize, 37u),
            "an input argument is not large enough, needs to be at least 37");
  // Not initialised: the text says so.
  EXPECT_NE(error_text(kErrorUninitialized).find("initialized"), std::string::npos);
}

TEST(NvmlLibrary, MissingFileIsTheLoadersText) {
  // A path with slashes is not looked up in the loader's search directories, so an NVML library
  // installed on the test machine cannot be loaded instead.
  auto lib = Library::open("/nonexistent/libnvidia-ml.so.1");
  ASSERT_FALSE(lib);
  // Just the path is looked for, since the rest of the wording belongs to the loader.
  EXPECT_NE(lib.error().find("/nonexistent/libnvidia-ml.so.1"), std::string::npos) << lib.error();
  auto init = open_and_init("/nonexistent/libnvidia-ml.so.1");
  ASSERT_FALSE(init);
  // The error must pass through open_and_init unchanged, with no prefix added.
  EXPECT_EQ(init.error(), lib.error());
}

}  // namespace
}  // namespace zorv::nvml
