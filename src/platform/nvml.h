// Our own declarations of the NVML entry points, constants and structures the worker uses, and
// the run-time loader that opens the library and resolves every entry point by name. Nothing is
// linked at build time: a host without the NVIDIA driver still runs the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorv::nvml {

// Return codes (nvmlReturn_t).
using Return = int;
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorUninitialized = 1;
inline constexpr Return kErrorInvalidArgument = 2;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorNoPermission = 4;
inline constexpr Return kErrorAlreadyInitialized = 5;
inline constexpr Return kErrorNotFound = 6;
inline constexpr Return kErrorInsufficientSize = 7;
inline constexpr Return kErrorInsufficientPower = 8;
inline constexpr Return kErrorDriverNotLoaded = 9;
inline constexpr Return kErrorTimeout = 10;
inline constexpr Return kErrorIrqIssue = 11;
inline constexpr Return kErrorLibraryNotFound = 12;
inline constexpr Return kErrorFunctionNotFound = 13;
inline constexpr Return kErrorCorruptedInforom = 14;
inline constexpr Return kErrorGpuIsLost = 15;
inline constexpr Return kErrorResetRequired = 16;
inline constexpr Return kErrorOperatingSystem = 17;
inline constexpr Return kErrorLibRmVersionMismatch = 18;
inline constexpr Return kErrorInUse = 19;
inline constexpr Return kErrorMemory = 20;
inline constexpr Return kErrorNoData = 21;
inline constexpr Return kErrorVgpuEccNotSupported = 22;
inline constexpr Return kErrorArgumentVersionMismatch = 25;
inline constexpr Return kErrorUnknown = 999;

// Clock types (nvmlClockType_t).
inline constexpr unsigned kClockGraphics = 0;
inline constexpr unsigned kClockSm = 1;
inline constexpr unsigned kClockMem = 2;
// Temperature sensor (nvmlTemperatureSensors_t).
inline constexpr unsigned kTemperatureGpu = 0;
// Memory error types and ECC counter types.
inline constexpr unsigned kMemoryErrorCorrected = 0;
inline constexpr unsigned kMemoryErrorUncorrected = 1;
inline constexpr unsigned kAggregateEcc = 1;
// Page retirement causes.
inline constexpr unsigned kRetiredMultipleSingleBitEcc = 0;
inline constexpr unsigned kRetiredDoubleBitEcc = 1;
// nvmlEnableState_t.
inline constexpr unsigned kDisabled = 0;
inline constexpr unsigned kEnabled = 1;
// Field id read by the live sample (memory temperature).
inline constexpr unsigned kFieldMemoryTemp = 82;
// nvmlValueType_t.
inline constexpr int kValueDouble = 0;
inline constexpr int kValueUnsignedInt = 1;
inline constexpr int kValueUnsignedLong = 2;
inline constexpr int kValueUnsignedLongLong = 3;
inline constexpr int kValueSignedLongLong = 4;

inline constexpr unsigned kMemoryV2Version = 0x02000028;  // structure version 2, 40 bytes
inline constexpr unsigned kNvLinkMaxLinks = 18;
inline constexpr unsigned kDeviceNameBufferSize = 96;
inline constexpr unsigned kDeviceUuidBufferSize = 96;
inline constexpr unsigned kSystemDriverVersionBufferSize = 80;
inline constexpr unsigned kDeviceSerialBufferSize = 30;

struct DeviceOpaque;
using Device = DeviceOpaque*;
struct EventSetOpaque;
using EventSet = EventSetOpaque*;

// Event types (nvmlEventType*): only Xid critical errors are listened to.
inline constexpr unsigned long long kEventTypeXidCriticalError = 0x8;

// nvmlEventData_t.
struct EventData {
  Device device;
  unsigned long long event_type;
  unsigned long long event_data;  // the Xid number for an Xid event (999 when unknown)
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};
static_assert(sizeof(EventData) == 32);

// nvmlPciInfo_t (the layout of the _v3 query).
struct PciInfo {
  char bus_id_legacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pci_device_id;
  unsigned pci_sub_system_id;
  char bus_id[32];
};
static_assert(sizeof(PciInfo) == 68);

// nvmlMemory_v2_t.
struct MemoryV2 {
  unsigned version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
static_assert(sizeof(MemoryV2) == 40);

// nvmlUtilization_t.
struct Utilization {
  unsigned gpu;
  unsigned memory;
};

// nvmlProcessInfo_t as filled by the _v3 process query.
struct ProcessInfo {
  unsigned pid;
  unsigned long long used_gpu_memory;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};
static_assert(sizeof(ProcessInfo) == 24);

// nvmlValue_t.
union Value {
  double d;
  unsigned ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};

// nvmlFieldValue_t.
struct FieldValue {
  unsigned field_id;
  unsigned scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;
  Return nvml_return;
  Value value;
};
static_assert(sizeof(FieldValue) == 40);

// Every entry point (all return nvmlReturn_t): name and parameter list. The loader resolves each
// by this name.
#define ZORV_NVML_ENTRY_POINTS(X)                                                   \
  X(nvmlInit_v2, (void))                                                            \
  X(nvmlShutdown, (void))                                                           \
  X(nvmlEventSetCreate, (EventSet*))                                                \
  X(nvmlEventSetWait_v2, (EventSet, EventData*, unsigned))                          \
  X(nvmlEventSetFree, (EventSet))                                                   \
  X(nvmlDeviceGetSupportedEventTypes, (Device, unsigned long long*))                \
  X(nvmlDeviceRegisterEvents, (Device, unsigned long long, EventSet))               \
  X(nvmlDeviceGetCount_v2, (unsigned*))                                             \
  X(nvmlDeviceGetHandleByIndex_v2, (unsigned, Device*))                             \
  X(nvmlDeviceGetHandleByUUID, (const char*, Device*))                              \
  X(nvmlDeviceGetName, (Device, char*, unsigned))                                   \
  X(nvmlDeviceGetUUID, (Device, char*, unsigned))                                   \
  X(nvmlDeviceGetPciInfo_v3, (Device, PciInfo*))                                    \
  X(nvmlDeviceGetSerial, (Device, char*, unsigned))                                 \
  X(nvmlDeviceGetCudaComputeCapability, (Device, int*, int*))                       \
  X(nvmlDeviceIsMigDeviceHandle, (Device, unsigned*))                               \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, (Device, Device*))                \
  X(nvmlDeviceGetMemoryInfo_v2, (Device, MemoryV2*))                                \
  X(nvmlDeviceGetUtilizationRates, (Device, Utilization*))                          \
  X(nvmlDeviceGetTemperature, (Device, unsigned, unsigned*))                        \
  X(nvmlDeviceGetPowerUsage, (Device, unsigned*))                                   \
  X(nvmlDeviceGetEnforcedPowerLimit, (Device, unsigned*))                           \
  X(nvmlDeviceGetPowerManagementLimit, (Device, unsigned*))                         \
  X(nvmlDeviceGetPowerManagementLimitConstraints, (Device, unsigned*, unsigned*))   \
  X(nvmlDeviceGetFieldValues, (Device, int, FieldValue*))                           \
  X(nvmlDeviceGetFanSpeed_v2, (Device, unsigned, unsigned*))                        \
  X(nvmlDeviceGetClockInfo, (Device, unsigned, unsigned*))                          \
  X(nvmlDeviceGetMaxClockInfo, (Device, unsigned, unsigned*))                       \
  X(nvmlDeviceGetApplicationsClock, (Device, unsigned, unsigned*))                  \
  X(nvmlDeviceGetCurrentClocksThrottleReasons, (Device, unsigned long long*))       \
  X(nvmlDeviceGetCurrPcieLinkGeneration, (Device, unsigned*))                       \
  X(nvmlDeviceGetCurrPcieLinkWidth, (Device, unsigned*))                            \
  X(nvmlDeviceGetMaxPcieLinkGeneration, (Device, unsigned*))                        \
  X(nvmlDeviceGetMaxPcieLinkWidth, (Device, unsigned*))                             \
  X(nvmlDeviceGetPcieReplayCounter, (Device, unsigned*))                            \
  X(nvmlDeviceGetNvLinkState, (Device, unsigned, unsigned*))                        \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2, (Device, unsigned, PciInfo*))              \
  X(nvmlDeviceGetTotalEccErrors, (Device, unsigned, unsigned, unsigned long long*)) \
  X(nvmlDeviceGetRetiredPages_v2,                                                   \
    (Device, unsigned, unsigned*, unsigned long long*, unsigned long long*))        \
  X(nvmlDeviceGetRetiredPages, (Device, unsigned, unsigned*, unsigned long long*))  \
  X(nvmlDeviceGetRetiredPagesPendingStatus, (Device, unsigned*))                    \
  X(nvmlDeviceGetComputeRunningProcesses_v3, (Device, unsigned*, ProcessInfo*))     \
  X(nvmlSystemGetDriverVersion, (char*, unsigned))                                  \
  X(nvmlDeviceSetGpuLockedClocks, (Device, unsigned, unsigned))                     \
  X(nvmlDeviceResetGpuLockedClocks, (Device))                                       \
  X(nvmlDeviceSetPersistenceMode, (Device, unsigned))                               \
  X(nvmlDeviceSetPowerManagementLimit, (Device, unsigned))

// A failed call: the return code (none when the entry point is missing) and its fixed text.
struct Error {
  std::optional<Return> code;
  std::string text;
};

// The fixed description of a return code. `needed` is the size NVML reported with
// kErrorInsufficientSize, when it did.
std::string error_text(Return code, std::optional<unsigned> needed = std::nullopt);

template <class... Args>
struct Entry {
  Return (*fn)(Args...) = nullptr;
  std::string missing;  // "function symbol failed to load: <loader's reason>" when fn is null

  bool present() const { return fn != nullptr; }
  // Calls the entry point; a missing one or a non-success return is an Error.
  std::expected<void, Error> operator()(Args... args) const {
    if (fn == nullptr) return std::unexpected(Error{std::nullopt, missing});
    Return r = fn(args...);
    if (r != kSuccess) return std::unexpected(Error{r, error_text(r)});
    return {};
  }
};

namespace detail {
template <class Sig>
struct EntryOf;
template <class... Args>
struct EntryOf<void(Args...)> {
  using type = Entry<Args...>;
};
}  // namespace detail

// An opened NVML library with its resolved entry points. The handle is closed on destruction.
class Library {
 public:
  // Opens `file` (a bare name is searched on the library path) and resolves every entry point;
  // missing ones are recorded. Fails with the loader's text when the file cannot be opened.
  static std::expected<std::shared_ptr<Library>, std::string> open(const std::string& file);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

#define ZORV_NVML_MEMBER(name, params) detail::EntryOf<void params>::type name;
  ZORV_NVML_ENTRY_POINTS(ZORV_NVML_MEMBER)
#undef ZORV_NVML_MEMBER

 private:
  Library() = default;
  void* handle_ = nullptr;
};

// Opens `file` and initialises NVML. Fails with the reason (the loader's text, the missing
// nvmlInit_v2 text or the init error text); the library is closed again on failure.
std::expected<std::shared_ptr<Library>, std::string> open_and_init(const std::string& file);

// The library file name the worker opens.
inline constexpr const char* kLibraryName = "libnvidia-ml.so.1";

}  // namespace zorv::nvml
