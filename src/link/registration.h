// The worker's registration with the controller: the values of "worker:register" gathered at the
// start of every session (`build_registration_record`), their JSON form with its fixed key order
// (`serialize_registration`), the data gateway's key and certificate request, and the small
// "worker:gpu_inventory" payload.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_info.h"
#include "common/fs/fs.h"
#include "core/config.h"
#include "link/controller_address.h"
#include "gpu/backend.h"
#include "handover/environment.h"
#include "link/host_facts.h"
#include "trust/identity.h"
#include "core/startup_error.h"

namespace zorv {

inline constexpr std::string_view kRegisterMessage = "worker:register";
inline constexpr std::string_view kGpuInventoryMessage = "worker:gpu_inventory";

struct RegistrationCapabilities {
  bool docker = false;
  std::optional<std::string> engine_runtime;
  std::optional<std::string> fat_image_digest;
  std::optional<std::string> engine_image_digest;
  std::uint32_t gpu_count = 0;
  bool data_gateway = false;  // "dataGateway": true, written only when set
  std::optional<std::uint16_t> data_gateway_port;
  std::uint16_t model_transfer_port = 0;
  bool containerd_image_store = false;  // "containerdImageStore": true, written only when set

  bool operator==(const RegistrationCapabilities&) const = default;
};

// The hand-over values of a registration (all absent outside a hand-over).
struct HandoverRegistration {
  std::optional<std::string> generation;
  std::optional<std::uint16_t> previous_gateway_port;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> abort_generation;
  std::optional<std::uint16_t> replacement_gateway_port;

  bool operator==(const HandoverRegistration&) const = default;
};

struct RegistrationRecord {
  std::string node_id;
  std::string installation_id;
  std::string hostname;
  std::string display_name;
  std::string version;
  BuildInfo build_info;
  RegistrationCapabilities capabilities;
  HostFacts server_info;
  std::vector<std::pair<std::string, std::string>> labels;  // filtered, in key order
  std::optional<std::string> controller_host;
  std::optional<std::uint16_t> controller_port;  // present exactly with controller_host
  std::optional<std::string> data_host;
  std::optional<std::string> data_gateway_csr;
  HandoverRegistration handover;
};

// The "worker:register" payload. Keys in their fixed order; optional values absent are left out
// (never null); the texts of serverInfo are cut to kHostFactLimit whatever the record holds.
boost::json::object serialize_registration(const RegistrationRecord& record);

// The "worker:gpu_inventory" payload: {"nodeId", "gpus"}.
boost::json::object gpu_inventory_payload(std::string_view node_id,
                                          std::span<const gpu::GpuInventoryEntry> gpus);

// ---- the hand-over values ----

// The fields of the hand-over record (worker-handover.json) that registration reads.
struct HandoverRecordFacts {
  std::string generation;
  std::string token;
  std::string state;  // the state's name, e.g. "old_resumed"
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::uint16_t gateway_port = 0;
  std::uint16_t old_gateway_port = 0;
  std::int64_t created_at_ms = 0;
};

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;  // none when /proc/self/stat cannot be read
};
// This process: its id and its start time in clock ticks since boot.
ProcessIdentity current_process_identity();

// `active_generation` is the hand-over generation while this process is a replacement whose
// hand-over has not completed. With a hand-over environment, a record of the same generation and
// token gives the previous gateway port and the start time; without one, a record that names this
// process as its old generation in the state old_resumed gives the abort generation, the
// replacement's gateway port and the start time.
HandoverRegistration handover_registration(
    const std::optional<handover::HandoverEnvironment>& environment,
    const std::optional<std::string>& active_generation,
    const std::optional<HandoverRecordFacts>& record, const ProcessIdentity& self);

// ---- the data gateway's key and certificate request ----

// Makes a new RSA-2048 key as PKCS#8 "PRIVATE KEY" PEM, or says why it could not.
using KeyGenerator = std::function<std::expected<std::string, std::string>()>;
// Builds the certificate signing request (PEM) for a key given as PEM.
using CsrBuilder =
    std::function<std::expected<std::string, StartupError>(std::string_view key_pem)>;

// The request for the key in data_gateway_key.pem of `identity_dir`, generating and storing that
// key (0600) first when there is none. Every failure is logged at ERROR (target
// gpu_zorvane_worker::connection) and gives none.
std::optional<std::string> data_gateway_certificate_request(
    const std::filesystem::path& identity_dir, const KeyGenerator& generate_key,
    const CsrBuilder& build_csr);

// ---- building the record ----

// What the record is built from besides the session's own values. The session wires the
// operations that live elsewhere; the paths and readers default to the process's own.
struct RegistrationServices {
  // The controller-address parser; none when the URL does not parse.
  std::function<std::optional<ControllerAddress>(std::string_view url)> parse_controller_url;
  KeyGenerator generate_key;
  CsrBuilder build_csr;
  // The hand-over record read afresh; none when it cannot be read or parsed.
  std::function<std::optional<HandoverRecordFacts>()> read_handover_record;
  // The generation while this process is a replacement whose hand-over has not completed.
  std::function<std::optional<std::string>()> active_handover_generation;

  std::function<fs::Result<BuildInfo>()> build_info;     // default zorv::build_info
  std::optional<std::filesystem::path> identity_dir;     // default identity_dir()
  std::optional<std::filesystem::path> machine_id_file;  // default machine_id_path()
  HostFactSources host_sources;
};

struct RegistrationInputs {
  const WorkerIdentity& identity;
  const WorkerConfig& config;
  gpu::GpuBackend& gpu;
  std::string_view controller_url;
  bool docker_available = false;        // the session's Docker client answered its ping
  bool containerd_image_store = false;  // the containerd probe found the image store
};

// Gathers every value of one registration. Fails only when the installation id or the build
// information cannot be had. Blocks (files, NVML, key generation): run it on the blocking pool.
std::expected<RegistrationRecord, StartupError> build_registration_record(
    const RegistrationInputs& inputs, const RegistrationServices& services);

}  // namespace zorv
