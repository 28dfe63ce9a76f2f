/*
 * Builds the registration record sent to the controller and turns it into JSON.
 * build_registration_record collects identity, build, host, GPU, gateway and handover facts; only
 * a failing installation id or build info makes it fail, and other missing facts are left out or
 * replaced by defaults. data_gateway_certificate_request and handover_registration supply the two
 * conditional parts, and serialize_registration lays the record out. The services are replaceable
 * functions, and optional ones left empty are skipped.
 */
#include "link/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/json/read.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "engine/engine_runtime.h"
#include "gateway/ports.h"
#include "link/lazy_values.h"
#include "link/log_target.h"

namespace zorv {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

using json::kSkipIfFalse;
using json::kSkipIfNone;

// Fields with a skip rule are left out when empty or false, so a receiver must read a missing
// dataGateway as false. docker, gpuCount and modelTransferPort have no such rule.
constexpr auto kCapabilitiesRecord = json::record<RegistrationCapabilities>(
    "RegistrationCapabilities", json::Unknown::kIgnore,
    json::field("docker", &RegistrationCapabilities::docker),
    json::field("engineRuntime", &RegistrationCapabilities::engine_runtime, kSkipIfNone),
    json::field("fatImageDigest", &RegistrationCapabilities::fat_image_digest, kSkipIfNone),
    json::field("engineImageDigest", &RegistrationCapabilities::engine_image_digest, kSkipIfNone),
    json::field("gpuCount", &RegistrationCapabilities::gpu_count),
    json::field("dataGateway", &RegistrationCapabilities::data_gateway, kSkipIfFalse),
    json::field("dataGatewayPort", &RegistrationCapabilities::data_gateway_port, kSkipIfNone),
    json::field("modelTransferPort", &RegistrationCapabilities::model_transfer_port),
    json::field("containerdImageStore", &RegistrationCapabilities::containerd_image_store,
                kSkipIfFalse));

constexpr auto kHandoverRecord = json::record<HandoverRegistration>(
    "HandoverRegistration", json::Unknown::kIgnore,
    json::field("handoverGeneration", &HandoverRegistration::generation, kSkipIfNone),
    json::field("handoverPreviousGatewayPort", &HandoverRegistration::previous_gateway_port,
                kSkipIfNone),
    json::field("handoverStartedAtMs", &HandoverRegistration::started_at_ms, kSkipIfNone),
    json::field("handoverAbortGeneration", &HandoverRegistration::abort_generation, kSkipIfNone),
    json::field("handoverReplacementGatewayPort",
                &HandoverRegistration::replacement_gateway_port, kSkipIfNone));

// Cuts the texts again although host_identity_facts has done so, which keeps the limit for a
// record filled in some other way. Text within the limit is not changed.
bj::object serialize_server_info(const HostFacts& f) {
  bj::object o;
  o["hostname"] = text::cut_utf16(f.hostname, kHostFactLimit);
  o["os"] = text::cut_utf16(f.os, kHostFactLimit);
  o["arch"] = text::cut_utf16(f.arch, kHostFactLimit);
  o["cpu_model"] = text::cut_utf16(f.cpu_model, kHostFactLimit);
  o["cpu_cores_physical"] = f.cpu_cores_physical;
  o["cpu_cores_logical"] = f.cpu_cores_logical;
  o["ram_total_gb"] = f.ram_total_gb;
  o["ram_used_gb"] = f.ram_used_gb;
  o["ram_free_gb"] = f.ram_free_gb;
  // The vendor is only meaningful next to a driver version.
  if (f.gpu_vendor && f.gpu_driver) o["gpu_vendor"] = text::cut_utf16(*f.gpu_vendor, kHostFactLimit);
  if (f.gpu_driver) o["gpu_driver"] = text::cut_utf16(*f.gpu_driver, kHostFactLimit);
  return o;
}

}  // namespace

bj::object serialize_registration(const RegistrationRecord& r) {
  static constexpr auto kRecord = json::record<RegistrationRecord>(
      "RegistrationRecord", json::Unknown::kIgnore,
      json::field("nodeId", &RegistrationRecord::node_id),
      json::field("installationId", &RegistrationRecord::installation_id),
      json::field("hostname", &RegistrationRecord::hostname),
      json::field("displayName", &RegistrationRecord::display_name),
      json::field("version", &RegistrationRecord::version));
  // The plain top-level fields come from the record table; nested objects and fields with a
  // condition of their own are added by hand below.
  bj::object o = json::write_record(kRecord, r);
  o["buildInfo"] = serialize_build_info(r.build_info);
  o["capabilities"] = json::write_record(kCapabilitiesRecord, r.capabilities);
  o["serverInfo"] = serialize_server_info(r.server_info);
  bj::object labels;
  // A repeated key would keep its last value; labels from filter_labels have unique keys because
  // they come from a map.
  for (const auto& [key, value] : r.labels) labels[key] = value;
  o["labels"] = std::move(labels);
  // Host and port are sent as a pair or not at all.
  if (r.controller_host && r.controller_port) {
    o["controllerHost"] = *r.controller_host;
    o["controllerPort"] = *r.controller_port;
  }
  if (r.data_host) o["dataHost"] = *r.data_host;
  if (r.data_gateway_csr) o["dataGatewayCsr"] = *r.data_gateway_csr;
  // The replacement's port belongs to an abort and is not sent without one.
  HandoverRegistration handover = r.handover;
  // Done on a local copy, so the caller's record keeps its value.
  if (!handover.abort_generation) handover.replacement_gateway_port.reset();
  // Written into the top-level object: the handover fields sit beside nodeId, not in an object of
  // their own.
  json::write_record_into(kHandoverRecord, handover, o);
  return o;
}

bj::object gpu_inventory_payload(std::string_view node_id,
                                 std::span<const gpu::GpuInventoryEntry> gpus) {
  bj::object o;
  o["nodeId"] = node_id;
  o["gpus"] = gpu::inventory_to_json(gpus);
  return o;
}

// Pid and start time together name one process, since a pid alone can be reused. start_ticks stays
// empty if the stat text cannot be read or parsed.
ProcessIdentity current_process_identity() {
  ProcessIdentity self{static_cast<std::uint32_t>(::getpid()), std::nullopt};
  if (auto stat = fs::read_file("/proc/self/stat", kProcStatMaxBytes)) {
    if (auto ticks = parse_proc_stat_start_time(*stat)) {
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(ticks->data(), ticks->data() + ticks->size(), value);
      // The whole field must be digits and fit in 64 bits; "123x" or an overflowing number leaves
      // start_ticks unset.
      if (ec == std::errc() && ptr == ticks->data() + ticks->size()) self.start_ticks = value;
    }
  }
  return self;
}

// Reports one of two roles. With a handover environment, the process is a replacement and names
// its predecessor's gateway port. Without one, it may be the old process that resumed after a
// failed handover, and it then reports the abort. The active generation is passed on in either
// case, even without a record.
HandoverRegistration handover_registration(
    const std::optional<handover::HandoverEnvironment>& environment,
    const std::optional<std::string>& active_generation,
    const std::optional<HandoverRecordFacts>& record, const ProcessIdentity& self) {
  HandoverRegistration out;
  out.generation = active_generation;
  if (!record) return out;
  // A negative creation time becomes 0 before the conversion; otherwise -1 would turn into a huge
  // unsigned value.
  const auto started = static_cast<std::uint64_t>(std::max<std::int64_t>(record->created_at_ms, 0));
  if (environment) {
    // Generation and token must both match, so a record left by another handover adds nothing. On
    // a mismatch the abort branch below is not tried either.
    if (record->generation == environment->generation && record->token == environment->token) {
      out.previous_gateway_port = record->old_gateway_port;
      out.started_at_ms = started;
    }
  } else if (record->old_pid == self.pid && self.start_ticks &&
             record->old_start_ticks == *self.start_ticks && record->state == "old_resumed") {
    // Reached only if pid and start time both name this process and the record's state is
    // "old_resumed"; a process that could not read its own start time therefore never reports an
    // abort.
    out.abort_generation = record->generation;
    out.replacement_gateway_port = record->gateway_port;
    out.started_at_ms = started;
  }
  return out;
}

// Returns a certificate request for the data gateway, creating and storing a key first if none
// exists. Failures are logged and give none, so registration goes on without the gateway; missing
// callbacks give none without a log line.
std::optional<std::string> data_gateway_certificate_request(const stdfs::path& identity_dir,
                                                            const KeyGenerator& generate_key,
                                                            const CsrBuilder& build_csr) {
  if (!generate_key || !build_csr) return std::nullopt;
  std::optional<std::string> key = data_gateway_key_path(identity_dir);
  // The generator runs only when nothing is stored, so later calls build their request from the
  // same key.
  if (!key) {
    auto generated = generate_key();
    if (!generated) {
      StartupError error =
          StartupError::CertificateGeneration{"data-gateway keypair: " + generated.error()};
      log::error(kConnectionTarget, "data-gateway keygen failed", {{"error", error.to_string()}});
      return std::nullopt;
    }
    std::error_code ec;
    // create_directories returns true only if it made the directory, so the chmod below leaves the
    // mode of an existing one alone. An empty path is skipped, which leaves `ec` clear and puts
    // the key file in the working directory.
    const bool created = !identity_dir.empty() && stdfs::create_directories(identity_dir, ec);
    if (ec) {
      StartupError error = StartupError::Io{
          fs::Error::from_errno(ec.value(), "cannot create directory " + identity_dir.string())};
      log::error(kConnectionTarget, "data-gateway key persist failed", {{"error", error.to_string()}});
      return std::nullopt;
    }
    if (created) (void)::chmod(identity_dir.c_str(), 0700);
    // The key is stored before the request is built: a request for a key that was not saved could
    // bring a certificate that is useless after a restart.
    if (auto stored = write_secret_file_atomic(identity_dir / "data_gateway_key.pem", *generated);
        !stored) {
      log::error(kConnectionTarget, "data-gateway key persist failed",
                 {{"error", stored.error().to_string()}});
      return std::nullopt;
    }
    key = std::move(*generated);
  }
  auto csr = build_csr(*key);
  if (!csr) {
    log::error(kConnectionTarget, "data-gateway CSR build failed", {{"error", csr.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

// Reads files and may create the installation id and the gateway key on disk, so a call can block
// and leave new files behind even when it returns an error.
std::expected<RegistrationRecord, StartupError> build_registration_record(
    const RegistrationInputs& in, const RegistrationServices& services) {
  RegistrationRecord r;
  r.node_id = in.identity.meta.worker_id;

  // The id is settled first; if it fails, nothing later runs and no gateway key is written.
  auto machine_id = read_machine_id_at(services.machine_id_file.value_or(machine_id_path()));
  if (!machine_id) return std::unexpected(std::move(machine_id.error()));
  r.installation_id = std::move(*machine_id);

  auto info = services.build_info ? services.build_info() : build_info();
  if (!info) return std::unexpected(StartupError::Io{std::move(info.error())});
  // Copied before `info` is moved from on the next line; the other order could leave the version
  // empty.
  r.version = info->build_id;
  r.build_info = std::move(*info);

  std::optional<std::string> driver = in.gpu.driver_version();
  r.server_info = host_identity_facts(in.gpu.name(), driver, services.host_sources);
  // Cut again to the shorter name limit: a host name of 300 units stays whole in serverInfo but is
  // 253 units long here. An empty display name falls back to the host name.
  r.hostname = text::cut_utf16(r.server_info.hostname, kNameLimit);
  r.display_name = text::cut_utf16(
      in.config.display_name.empty() ? r.server_info.hostname : in.config.display_name, kNameLimit);

  RegistrationCapabilities& caps = r.capabilities;
  caps.docker = in.docker_available;
  if (engine_runtime_kind() == kEngineRuntimeProcess) {
    // Only the kind is reported, not the command. With the process runtime selected but no command
    // set, the field stays empty even if Docker is available.
    if (env_not_blank("ZORV_PROCESS_ENGINE_COMMAND")) caps.engine_runtime = "process";
  } else if (in.docker_available) {
    caps.engine_runtime = "docker";
  }
  caps.fat_image_digest = env_not_blank("ZORV_FAT_IMAGE_DIGEST");
  caps.engine_image_digest = env_not_blank("ZORV_ENGINE_IMAGE_DIGEST");
  // An unknown device count is reported as 0, the same as a host without GPUs.
  caps.gpu_count = in.gpu.device_count().value_or(0);
  caps.model_transfer_port = gateway::model_transfer_port();
  caps.containerd_image_store = in.containerd_image_store;

  if (gateway::data_gateway_enabled()) {
    const stdfs::path dir = services.identity_dir.value_or(identity_dir());
    r.data_gateway_csr =
        data_gateway_certificate_request(dir, services.generate_key, services.build_csr);
    // The gateway is announced only together with a request, so a key or CSR failure leaves
    // dataGateway and its port out of the message.
    if (r.data_gateway_csr) {
      caps.data_gateway = true;
      const std::uint16_t bound = gateway::bound_data_port();
      // The port really bound is preferred; 0 means none is known yet, and the value of
      // data_gateway_port() is sent instead.
      caps.data_gateway_port = bound != 0 ? bound : gateway::data_gateway_port();
    }
  }

  if (services.parse_controller_url) {
    // If the URL cannot be parsed, host and port both stay empty and the registration is still
    // built.
    if (auto address = services.parse_controller_url(in.controller_url)) {
      r.controller_host = std::move(address->host);
      r.controller_port = address->port;
    }
  }
  r.data_host = env_not_blank("ZORV_DATA_HOST");
  r.labels = filter_labels(in.config.node_labels);

  // Both lookups are optional. Without a record, handover_registration reports at most the active
  // generation.
  std::optional<HandoverRecordFacts> record;
  if (services.read_handover_record) record = services.read_handover_record();
  std::optional<std::string> active;
  if (services.active_handover_generation) active = services.active_handover_generation();
  r.handover = handover_registration(handover::read_handover_environment(), active, record,
                                     current_process_identity());
  return r;
}

}  // namespace zorv
