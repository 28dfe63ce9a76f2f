#include "link/session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include "cache/inventory.h"
#include "common/async/child.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/env/env.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/module.h"
#include "core/node_paths.h"
#include "core/ws_message.h"
#include "docker/client.h"
#include "docker/probe.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "engine/engine_stock.h"
#include "engine/images_event.h"
#include "engine/workload_registry.h"
#include "gateway/containerd.h"
#include "gateway/image_store_probe.h"
#include "gpu/backend.h"
#include "handover/environment.h"
#include "handover/store.h"
#include "link/connection.h"
#include "link/log_target.h"
#include "link/registration.h"
#include "link/router.h"
#include "modules/registry.h"
#include "traffic/traffic_gate.h"
#include "trust/csr.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Everything the session started; aborts what is left when the session is dropped midway (the
// orderly teardown has emptied it by then).
struct Spawned {
  std::shared_ptr<ws::Connection> connection;
  async::TaskHandle writer;
  std::shared_ptr<CommandTasks> commands = std::make_shared<CommandTasks>();
  std::vector<async::TaskHandle> background;
  // The start-up's stock-taking parts; all joined before the modules start.
  std::vector<async::TaskHandle> startup;

  ~Spawned() {
    for (auto& t : startup) t.abort();
    writer.abort();
    for (auto& t : commands->take()) t.abort();
    for (auto& t : background) t.abort();
    if (connection) connection->shutdown();
  }
};

WsMessage event(std::string_view type, bj::value payload) {
  return WsMessage{std::string(type), std::nullopt, std::move(payload), now_unix_ms()};
}

asio::awaitable<std::optional<ws::Frame>> read_within(std::shared_ptr<ws::Connection> conn,
                                                      time::Clock::duration limit) {
  co_return co_await async::with_timeout(conn->read_frame(), limit);
}

asio::awaitable<void> reconnect_wait(std::shared_ptr<async::Notify> signal) {
  co_await signal->notified();
}

asio::awaitable<void> join(async::TaskHandle task) { co_await task.join(); }

// When the last frame arrived, as steady-clock ticks; written by the frame loop, read by the
// silence watch.
using LastFrame = std::shared_ptr<std::atomic<time::Clock::rep>>;

// Ends when no frame has arrived for `silence`: one timer, re-armed only when it fires, instead of
// a time limit around every read.
asio::awaitable<void> silence_watch(LastFrame last_frame, time::Clock::duration silence) {
  time::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const time::Clock::time_point deadline =
        time::Clock::time_point(time::Clock::duration(last_frame->load())) + silence;
    if (time::Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// What a frame other than a controller message means for the session: continue, or its end.
std::optional<SessionEnd> on_other_frame(const ws::Frame& frame) {
  switch (frame.kind) {
    case ws::Frame::Kind::kText:
    case ws::Frame::Kind::kBinary:
    case ws::Frame::Kind::kPing:
    case ws::Frame::Kind::kPong:
      return std::nullopt;
    case ws::Frame::Kind::kClose:
      if (frame.close_code == 4412) {
        return SessionEnd::ProtocolMismatch{"unknown", std::string(kProtocolRevision)};
      }
      if (frame.close_code == 4401) {
        return SessionEnd::CertificateRefused{frame.data.empty() ? "client certificate refused"
                                                                 : frame.data};
      }
      return SessionEnd::Disconnected{};
    case ws::Frame::Kind::kEnd:
      return SessionEnd::Disconnected{};
  }
  return SessionEnd::Disconnected{};
}

// Messages up to this size are parsed where they are read; a larger one goes to the blocking
// pool, since parsing megabytes of JSON holds a thread for a long time (a message may reach 64
// MiB).
constexpr std::size_t kInlineParseBytes = std::size_t{256} << 10;

// What a frame means for the session: continue, or its end. Frames are taken one at a time, so a
// message parsed on the pool is still routed in its turn.
asio::awaitable<std::optional<SessionEnd>> on_frame(ws::Frame frame, const RouterInputs& inputs) {
  if (frame.kind != ws::Frame::Kind::kText) co_return on_other_frame(frame);
  if (frame.data.size() <= kInlineParseBytes) {
    co_return route_controller_message(frame.data, inputs);
  }
  auto parsing = async::blocking([text = std::move(frame.data)] { return parse_ws_message(text); });
  auto message = co_await std::move(parsing);
  co_return route_parsed_message(std::move(message), inputs);
}

RegistrationServices registration_services() {
  RegistrationServices services;
  services.parse_controller_url = [](std::string_view url) -> std::optional<ControllerAddress> {
    auto parsed = controller_host_port(url);
    if (!parsed) return std::nullopt;
    return ControllerAddress{parsed->host, parsed->port};
  };
  // The data gateway's key and request: without them the registration carries no dataGatewayCsr
  // and the gateway never receives a certificate to serve with.
  services.generate_key = []() -> std::expected<std::string, std::string> {
    auto key = generate_rsa_key_pem("");
    if (key) return std::move(*key);
    if (const auto* e = std::get_if<StartupError::CertificateGeneration>(&key.error().v)) {
      return std::unexpected(e->text);
    }
    return std::unexpected(key.error().to_string());
  };
  services.build_csr = [](std::string_view key_pem) { return build_csr_pem(key_pem); };
  services.read_handover_record = []() -> std::optional<HandoverRecordFacts> {
    auto record = handover::parse_handover_record(
        handover::handover_record_path(handover::worker_runtime_dir()));
    if (!record) return std::nullopt;
    return HandoverRecordFacts{.generation = record->generation,
                               .token = record->token,
                               .state = std::string(handover::handover_state_name(record->state)),
                               .old_pid = record->old_pid,
                               .old_start_ticks = record->old_start_ticks,
                               .gateway_port = record->gateway_port,
                               .old_gateway_port = record->old_gateway_port,
                               .created_at_ms = record->created_at_ms};
  };
  services.active_handover_generation = [] { return handover::active_handover_generation(); };
  return services;
}

// ---- the phases of a session ----

asio::awaitable<std::expected<std::shared_ptr<ws::Connection>, StartupError>> connect_session(
    const SessionParams& params) {
  auto address = controller_host_port(params.url);
  if (!address) co_return std::unexpected(std::move(address.error()));
  // Decoding the key and certificates is OpenSSL work of milliseconds: it runs on the pool, on a
  // copy of the identity the job owns.
  // Named: GCC 12 relocates an init-capture of a lambda built inside a co_await expression
  // bytewise, which leaves its strings pointing into the coroutine frame.
  auto decode = [identity = params.identity] { return ws::session_client_config(identity); };
  auto tls_config = co_await async::blocking(std::move(decode));
  if (!tls_config) co_return std::unexpected(std::move(tls_config.error()));
  auto connecting = ws::websocket_connect(params.url, address->host, address->port, *tls_config);
  auto connected = co_await async::with_timeout(std::move(connecting), params.connect_timeout);
  if (!connected) {
    co_return std::unexpected(StartupError::Io{
        fs::Error{std::make_error_code(std::errc::timed_out), "controller connection timed out"}});
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  co_return std::move(**connected);
}

struct HostStock {
  docker::DockerProbe probe;
  bool process_runtime = false;
  std::vector<ForwardAllowedHost> forward_allowed_hosts;
  bool containerd_image_store = false;
  // The images listing for the images event; none when Docker is unavailable or it failed.
  std::optional<std::vector<docker::ImageSummary>> images;
  EngineStock engines;
};

using SharedStock = std::shared_ptr<HostStock>;

// The parts of the stock-taking, each a task of its own that owns what it touches (an aborted
// session frees its frame while they may still run). First the daemon's ping, then its images
// listing for the images event.
asio::awaitable<void> probe_docker_into(SharedStock stock, std::filesystem::path socket) {
  auto probing = docker::probe_docker(stock->process_runtime, std::move(socket));
  stock->probe = co_await std::move(probing);
  if (!stock->probe.client) co_return;
  auto listing = stock->probe.client->list_images();
  auto images = co_await std::move(listing);
  if (images) stock->images = std::move(*images);
}

asio::awaitable<void> probe_image_store_into(SharedStock stock, std::filesystem::path docker_socket,
                                             std::vector<std::filesystem::path> containerd_sockets) {
  // Only the verdict is kept: its text is neither sent nor logged.
  auto probing = gateway::probe_containerd_image_store(std::move(docker_socket),
                                                       std::move(containerd_sockets));
  stock->containerd_image_store = (co_await std::move(probing)).has_value();
}

asio::awaitable<void> take_engine_stock_into(docker::Client client, SharedStock stock) {
  auto taking = take_engine_stock(std::move(client));
  stock->engines = co_await std::move(taking);
}

asio::awaitable<void> refresh_cache_inventory_task(std::filesystem::path manifest) {
  // The stored inventory is the base that later models events are computed against; nothing of
  // it is sent here.
  auto resolving = async::blocking(
      [manifest = std::move(manifest)] { return load_manifest_cache_paths(manifest); });
  auto cache_paths = co_await std::move(resolving);
  if (!cache_paths) co_return;  // the manifest's error is warned about where it was read
  auto refreshing = cache::refresh_cache_inventory(std::move(*cache_paths));
  co_await std::move(refreshing);
}

asio::awaitable<void> join_all(std::vector<async::TaskHandle> tasks) {
  for (auto& task : tasks) {
    auto joined = task.join();
    co_await std::move(joined);
  }
}

// The daemon's ping and images listing and the containerd image-store probe, started before a
// session: they only read, and Docker's /info alone takes tens of milliseconds.
struct HostProbes {
  SharedStock stock = std::make_shared<HostStock>();
  async::TaskHandle docker, image_store;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

HostProbes start_host_probes(const asio::any_io_executor& ex) {
  HostProbes probes;
  // The runtime and the daemons named now, though the tasks may start later.
  probes.stock->process_runtime = zorv::process_engine_runtime();
  const std::filesystem::path socket = docker::local_socket_path();
  probes.docker = async::spawn(ex, probe_docker_into(probes.stock, socket), "stock-docker");
  probes.image_store = async::spawn(
      ex, probe_image_store_into(probes.stock, socket, gateway::find_containerd_socket()),
      "stock-image-store");
  return probes;
}

// A session starting later than this after the process's probes takes its own.
constexpr std::chrono::seconds kFirstSessionProbesFreshFor{2};

struct FirstSessionProbes {
  std::mutex mutex;
  std::optional<HostProbes> probes;
};

// Never destroyed: the probes hold Docker connections of the runtime, which may be gone at exit.
FirstSessionProbes& first_session_probes() {
  static auto* slot = new FirstSessionProbes();
  return *slot;
}

// The probes started with the process, once, while they are fresh.
std::optional<HostProbes> take_first_session_probes() {
  auto& slot = first_session_probes();
  std::optional<HostProbes> taken;
  {
    std::lock_guard lock(slot.mutex);
    taken = std::exchange(slot.probes, std::nullopt);
  }
  if (taken && std::chrono::steady_clock::now() - taken->started > kFirstSessionProbesFreshFor) {
    taken->docker.abort();
    taken->image_store.abort();
    return std::nullopt;
  }
  return taken;
}

// The session's stock of Docker and containerd, taken so that the registration waits only for what
// it and the two messages queued with it carry. Nothing is sent or logged until the controller is
// connected.
class StockTaking {
 public:
  // Beside the connect, since they only read: the daemon's ping and its images listing, and the
  // containerd image-store probe; the first session takes over those the process started.
  StockTaking(const asio::any_io_executor& ex, Spawned& spawned) : ex_(ex), spawned_(spawned) {
    auto probes = take_first_session_probes();
    if (!probes) probes = start_host_probes(ex);
    stock_ = probes->stock;
    docker_ = probes->docker;
    image_store_ = probes->image_store;
    spawned_.startup.push_back(docker_);  // aborted with the session
    spawned_.startup.push_back(image_store_);
    stock_->forward_allowed_hosts = forward_allowed_hosts_from_env();
  }

  // Once connected, beside the registration: the engines this node already runs (one listing of
  // the containers, then one inspection per running managed engine, a few at once). A failure is
  // logged and taken as nothing found.
  asio::awaitable<void> connected() {
    auto pinging = docker_.join();
    co_await std::move(pinging);
    if (!stock_->probe.available() && !stock_->process_runtime) {
      log::warn(kConnectionTarget, "Docker is unavailable for this session",
                {{"error", stock_->probe.status}});
    }
    if (stock_->probe.client) {
      engines_ = add(take_engine_stock_into(*stock_->probe.client, stock_), "stock-engines");
    }
  }

  // What the registration and the images event carry.
  asio::awaitable<const HostStock*> for_registration() {
    auto probing = join_all({docker_, image_store_});
    co_await std::move(probing);
    co_return stock_.get();
  }

  // Everything, the engines this node already runs adopted and the cache inventory refreshed:
  // before the modules start. The cache inventory is taken once the registration's own jobs on the
  // blocking pool are done, so that the start-up asks the pool for no more threads than before.
  asio::awaitable<const HostStock*> complete(std::filesystem::path manifest) {
    cache_ = add(refresh_cache_inventory_task(std::move(manifest)), "stock-cache-inventory");
    auto joining = join_all({engines_, cache_});
    co_await std::move(joining);
    apply_engine_stock(stock_->engines, stock_->process_runtime);
    log::debug(kConnectionTarget, "host stock taken",
               {{"docker", stock_->probe.status},
                {"managed_containers", static_cast<std::uint64_t>(stock_->engines.managed.size())},
                {"running_workloads", static_cast<std::uint64_t>(workloads_snapshot().size())},
                {"engine_metrics_targets",
                 static_cast<std::uint64_t>(engine_metrics_targets_snapshot().size())}});
    co_return stock_.get();
  }

 private:
  async::TaskHandle add(asio::awaitable<void> part, std::string name) {
    async::TaskHandle task = async::spawn(ex_, std::move(part), std::move(name));
    spawned_.startup.push_back(task);  // aborted with the session
    return task;
  }

  asio::any_io_executor ex_;
  Spawned& spawned_;
  SharedStock stock_;
  async::TaskHandle docker_, image_store_, engines_, cache_;
};

// What the "registration sent" line tells of the registration.
struct RegistrationSent {
  std::string node_id;
  std::uint32_t gpus = 0;
};

// Queues the registration.
asio::awaitable<std::expected<RegistrationSent, StartupError>> queue_registration(
    const SessionParams& params, const HostStock& stock, const ModuleContext& ctx) {
  // Jobs are built before their co_await (GCC 12 destroys the captures of a lambda created inside
  // the co_await expression twice).
  auto build_record = async::blocking(
      [identity = params.identity, config = params.config, gpu = params.gpu, url = params.url,
       docker = stock.probe.available(), containerd = stock.containerd_image_store] {
        const RegistrationInputs inputs{identity, config, *gpu, url, docker, containerd};
        return build_registration_record(inputs, registration_services());
      });
  auto record = co_await std::move(build_record);
  if (!record) co_return std::unexpected(std::move(record.error()));
  try_queue_worker_event(ctx.events, event(kRegisterMessage, serialize_registration(*record)));
  co_return RegistrationSent{record->node_id, record->capabilities.gpu_count};
}

// "registration sent" at info, once the modules are built: which of them can serve. Their status
// is read on the blocking pool.
asio::awaitable<void> log_registration_sent(std::string controller, RegistrationSent sent,
                                            std::shared_ptr<const ModuleList> modules,
                                            ContextPtr ctx) {
  auto reading = async::blocking([modules, ctx] {
    std::pair<std::string, std::string> names;  // available, unavailable
    for (const auto& module : *modules) {
      const ModuleStatus status = module->status(*ctx);
      std::string& list = status.available ? names.first : names.second;
      if (!list.empty()) list += ",";
      list += module->name();
    }
    return names;
  });
  auto [available, unavailable] = co_await std::move(reading);
  log::info(kConnectionTarget, "registration sent",
            {{"controller", std::move(controller)},
             {"node_id", std::move(sent.node_id)},
             {"gpus", sent.gpus},
             {"modules_available", std::move(available)},
             {"modules_unavailable", std::move(unavailable)}});
}

// Queues the GPU inventory, which follows the registration.
asio::awaitable<void> queue_gpu_inventory(const SessionParams& params, const ModuleContext& ctx) {
  auto read_inventory = async::blocking([gpu = params.gpu] { return gpu->inventory(); });
  auto inventory = co_await std::move(read_inventory);
  std::vector<gpu::GpuInventoryEntry> gpus;
  if (inventory) {
    gpus = std::move(*inventory);
  } else if (const auto* nvml = dynamic_cast<const gpu::NvmlGpuBackend*>(params.gpu.get());
             !nvml || !nvml->load_error()) {
    // Sent as no GPUs, as before; the reason stays here. A library that did not load was said
    // once at start-up ("gpu probe"), not again for every session.
    log::warn(kConnectionTarget, "cannot read the GPU inventory for the controller",
              {{"error", inventory.error()}});
  }
  try_queue_worker_event(ctx.events,
                         event(kGpuInventoryMessage, gpu_inventory_payload(ctx.worker_id, gpus)));
}

// The modules of the session with their background tasks.
std::shared_ptr<const ModuleList> start_modules(Spawned& spawned, const HostStock& stock,
                                                const ContextPtr& ctx,
                                                const asio::any_io_executor& ex) {
  auto modules = std::make_shared<const ModuleList>(modules::build_modules(
      modules::SessionModuleInputs{.docker_status = stock.probe.status,
                                   .docker_client = stock.probe.client,
                                   .process_runtime = stock.process_runtime,
                                   .forward_allowed_hosts = stock.forward_allowed_hosts}));
  for (const auto& module : *modules) {
    auto tasks = module->background_tasks(ctx, ex);
    spawned.background.insert(spawned.background.end(), tasks.begin(), tasks.end());
  }
  return modules;
}

// Reads and routes frames until one ends the session. Empty when the frame loop was told to stop.
asio::awaitable<std::optional<SessionEnd>> route_frames(std::shared_ptr<ws::Connection> conn,
                                                        const RouterInputs& router,
                                                        LastFrame last_frame) {
  for (;;) {
    ws::Frame frame = co_await conn->read_frame();
    last_frame->store(time::Clock::now().time_since_epoch().count());
    auto routing = on_frame(std::move(frame), router);
    if (auto end = co_await std::move(routing)) co_return end;
  }
}

}  // namespace

asio::awaitable<SessionEnd> session_frame_loop(std::shared_ptr<ws::Connection> connection,
                                               async::TaskHandle writer,
                                               std::shared_ptr<async::Notify> reconnect,
                                               const RouterInputs& router,
                                               time::Clock::duration keepalive) {
  auto last_frame = std::make_shared<std::atomic<time::Clock::rep>>(
      time::Clock::now().time_since_epoch().count());
  auto ex = co_await asio::this_coro::executor;
  // The frame loop runs where the connection's reader runs: a buffered frame is routed without a
  // thread hand-over. It is a task there, not a child spawned there: see run_joined.
  auto group = asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, reconnect_wait(reconnect)), async::co_spawn_child(ex, join(writer)),
      async::co_spawn_child(ex, silence_watch(last_frame, 3 * keepalive)),
      async::co_spawn_child(
          ex, async::run_joined(connection->executor(),
                                route_frames(connection, router, last_frame), "route-frames")));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, reconnect_error, writer_error, silence_error, frames_error, routed] =
      co_await std::move(race);
  switch (order[0]) {
    case 0:
      if (reconnect_error) std::rethrow_exception(reconnect_error);
      co_return SessionEnd::Disconnected{};
    case 1: {
      if (writer_error) std::rethrow_exception(writer_error);
      // Nothing can be sent any more: one last frame is still read (a router verdict wins),
      // then the session ends.
      auto last = co_await read_within(connection, keepalive);
      if (last && last->kind == ws::Frame::Kind::kText) {
        auto routing = on_frame(std::move(*last), router);
        if (auto end = co_await std::move(routing)) co_return std::move(*end);
      }
      co_return SessionEnd::Disconnected{};
    }
    case 2:
      if (silence_error) std::rethrow_exception(silence_error);
      log::warn(kConnectionTarget,
                "controller WebSocket silent for three keepalives; reconnecting");
      co_return SessionEnd::Disconnected{};
    default:
      if (frames_error) std::rethrow_exception(frames_error);
      if (routed) co_return std::move(*routed);
      co_return SessionEnd::Disconnected{};
  }
}

namespace {

// The fixed order: the writer, the link, the commands, the modules' session-end hooks, their
// background tasks, the traffic gate.
asio::awaitable<void> tear_down(Spawned& spawned, const ModuleList& modules) {
  spawned.writer.abort();
  co_await spawned.writer.join();
  spawned.connection->shutdown();
  auto commands = spawned.commands->take();
  for (auto& t : commands) t.abort();
  for (auto& t : commands) co_await t.join();
  for (const auto& module : modules) co_await module->on_session_end();
  // Joined as the commands are: a task resumed before its abort took effect could otherwise still
  // log or send after the session has returned.
  for (auto& t : spawned.background) t.abort();
  for (auto& t : spawned.background) co_await t.join();
  spawned.background.clear();
  traffic::set_traffic_gate_controller_managed(false);
}

}  // namespace

void start_first_session_probes(const asio::any_io_executor& ex) {
  auto probes = start_host_probes(ex);
  auto& slot = first_session_probes();
  std::lock_guard lock(slot.mutex);
  slot.probes = std::move(probes);
}

asio::awaitable<SessionResult> controller_session(SessionParams params) {
  const auto ex = co_await asio::this_coro::executor;
  Spawned spawned;
  StockTaking stock_taking(ex, spawned);
  auto connecting = connect_session(params);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  spawned.connection = std::move(*connected);
  log::info(kConnectionTarget, "connected (mTLS)", {{"worker_id", params.identity.meta.worker_id}});

  auto outbound = make_outbound_queue();
  auto ctx = std::make_shared<ModuleContext>();
  ctx->worker_id = params.identity.meta.worker_id;
  ctx->config = params.config;
  ctx->manifest_path = manifest_path();
  ctx->runtime_dir = handover::worker_runtime_dir();
  ctx->session_started = time::Clock::now();
  ctx->gpu = params.gpu;
  ctx->events = outbound.sender;
  ctx->reconnect = std::make_shared<async::Notify>();

  auto rest_of_stock = stock_taking.connected();
  co_await std::move(rest_of_stock);
  auto registration_stock = stock_taking.for_registration();
  const HostStock* stock = co_await std::move(registration_stock);
  auto registering = queue_registration(params, *stock, *ctx);
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto inventory = queue_gpu_inventory(params, *ctx);
  co_await std::move(inventory);
  if (stock->images) {
    write_images_payload(ctx->events, std::string(kImagesEventMessage),
                         images_payload(ctx->worker_id, image_entries(*stock->images)));
  }
  // The writer starts with the registration's three messages queued, and they go out together
  // while the rest of the stock is taken. The modules, which may send too, start after it.
  // Beside the reader on the connection's own executor: each frame is sent without a hop.
  spawned.writer = async::spawn(
      spawned.connection->executor(),
      ws::ws_writer_task(spawned.connection, params.keepalive, std::move(outbound.receiver)),
      "ws-writer");
  auto completing = stock_taking.complete(ctx->manifest_path);
  stock = co_await std::move(completing);
  spawned.startup.clear();
  const ContextPtr shared_ctx = ctx;
  auto modules = start_modules(spawned, *stock, shared_ctx, ex);
  spawned.background.push_back(
      async::spawn(ex, log_registration_sent(params.url, std::move(*registered), modules, shared_ctx),
                   "registration-log"));
  // Commands are dispatched beside the frame loop, and their modules run on the runtime.
  const RouterInputs router{shared_ctx, modules, spawned.commands,
                            async::unstranded(spawned.connection->executor()), ex};
  auto running = session_frame_loop(spawned.connection, spawned.writer, ctx->reconnect, router,
                                    params.keepalive);
  const SessionEnd end = co_await std::move(running);
  auto tearing_down = tear_down(spawned, *modules);
  co_await std::move(tearing_down);
  co_return end;
}

}  // namespace zorv
