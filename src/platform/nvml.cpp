/*
 * Loads the NVML shared library at run time and turns its failures into readable text.
 * open_and_init calls Library::open, which takes the loader lock, opens the file and fills each
 * Entry through resolve, and then runs nvmlInit_v2 through its Entry. A symbol that is not found
 * does not stop loading: its Entry keeps the reason and returns it when called. Failed calls
 * through an Entry get their text from error_text.
 */
#include "platform/nvml.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace zorv::nvml {

// Meant for failures: kSuccess has no case, so 0 would come out as "unexpected enum variant value:
// 0".
std::string error_text(Return code, std::optional<unsigned> needed) {
  switch (code) {
    case kErrorUninitialized:
      return "NVML was not first initialized with nvmlInit()";
    case kErrorInvalidArgument:
      return "a supplied argument was invalid";
    case kErrorNotSupported:
      return "the requested operation is not available on the target device";
    case kErrorNoPermission:
      return "the current user does not have permission to perform this operation";
    case kErrorAlreadyInitialized:
      return "NVML was already initialized";
    case kErrorNotFound:
      return "a query to find an object was unsuccessful";
    case kErrorInsufficientSize:
      // With needed = 12 the text ends in "at least 12"; Entry passes no size, so its errors use
      // the plain text below.
      if (needed)
        return fmt::format("an input argument is not large enough, needs to be at least {}",
                           *needed);
      return "an input argument is not large enough";
    case kErrorInsufficientPower:
      return "device's external power cables are not properly attached";
    case kErrorDriverNotLoaded:
      return "NVIDIA driver is not loaded";
    case kErrorTimeout:
      return "the provided timeout was reached";
    case kErrorIrqIssue:
      return "NVIDIA kernel detected an interrupt issue with a device";
    case kErrorLibraryNotFound:
      return "a shared library couldn't be found or loaded";
    case kErrorFunctionNotFound:
      return "a function couldn't be found in a shared library";
    case kErrorCorruptedInforom:
      return "the infoROM is corrupted";
    case kErrorGpuIsLost:
      return "device fell off the bus or has otherwise become inacessible";
    case kErrorResetRequired:
      return "device requires a reset before it can be used again";
    case kErrorOperatingSystem:
      return "device control has been blocked by the operating system/cgroups";
    case kErrorLibRmVersionMismatch:
      return "RM detects a driver/library version mismatch";
    case kErrorInUse:
      return "operation cannot be performed because the GPU is currently in use";
    case kErrorMemory:
      return "insufficient memory";
    case kErrorNoData:
      return "no data";
    case kErrorVgpuEccNotSupported:
      return "the requested vgpu operation is not available on the target device because ECC is "
             "enabled";
    case kErrorUnknown:
      return "an internal driver error occurred";
    default:
      // A code newer than this worker (or garbage from a broken library).
      return fmt::format("unexpected enum variant value: {}", code);
  }
}

namespace {

// dlerror() keeps one message per thread; loading is rare, so one lock keeps the pairing of
// dlsym and dlerror simple to reason about.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

// The caller must hold loader_mutex(). Args come from the entry's own type, so the pointer cast
// below follows the signature declared in the entry point table.
template <class... Args>
void resolve(void* handle, const char* name, Entry<Args...>& entry) {
  // Clears any older message, so the one read after a failed dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char* why = dlerror();
    entry.fn = nullptr;
    entry.missing = fmt::format("function symbol failed to load: {}",
                                why != nullptr ? why : fmt::format("{}: undefined symbol", name));
    return;
  }
  entry.fn = reinterpret_cast<Return (*)(Args...)>(sym);
}

}  // namespace

std::expected<std::shared_ptr<Library>, std::string> Library::open(const std::string& file) {
  std::lock_guard lock(loader_mutex());
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here, not in a later call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why)
                                          : fmt::format("{}: cannot open shared object", file));
  }
  std::shared_ptr<Library> lib(new Library());
  // Stored before resolving: if that throws, the destructor still closes the handle.
  lib->handle_ = handle;
// Name and member come from one token: nvmlShutdown expands to resolve(handle, "nvmlShutdown",
// lib->nvmlShutdown).
#define ZORV_NVML_RESOLVE(name, params) resolve(handle, #name, lib->name);
  ZORV_NVML_ENTRY_POINTS(ZORV_NVML_RESOLVE)
#undef ZORV_NVML_RESOLVE
  return lib;
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::expected<std::shared_ptr<Library>, std::string> open_and_init(const std::string& file) {
  auto lib = Library::open(file);
  if (!lib) return std::unexpected(lib.error());
  auto init = (*lib)->nvmlInit_v2();
  // lib holds the sole reference, so returning here closes the library. The text is filled for a
  // missing entry point as well as for a failing call.
  if (!init) return std::unexpected(init.error().text);
  return lib;
}

}  // namespace zorv::nvml
