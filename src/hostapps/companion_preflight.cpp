/*
 * Checks whether this node could host an application and answers with a list of verdicts, without
 * installing anything. Docker is asked first, then one blocking job gathers the disk, port, memory
 * and kernel facts, which app_preflight turns into entries; the proxy is tried over the network
 * after that. A failed or impossible measurement becomes a "fail" or "unknown" entry, so the other
 * checks still get reported. Only a bad data subfolder or a failed manifest read ends the whole
 * request with an error. The parsers at the end work on plain text and touch no system state.
 */
#include "hostapps/companion_preflight.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "cache/disk_reservation.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "docker/client.h"
#include "docker/network.h"
#include "host/path_policy.h"
#include "hostapps/companion.h"

namespace zorv::hostapps {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

// Covers the name lookup and the connection attempts together, because the timeout wraps
// connect_once as a whole.
constexpr auto kProxyConnectLimit = std::chrono::seconds(3);

// The verdict is "pass", "fail" or "unknown". The "fix" key is present even when there is no
// advice, as an empty string.
bj::object app_check(std::string_view id, std::string_view verdict, std::string detail,
                     std::string fix = {}) {
  bj::object check;
  check.emplace("id", id);
  check.emplace("verdict", verdict);
  check.emplace("detail", std::move(detail));
  check.emplace("fix", std::move(fix));
  return check;
}

// What the node offers, read in one blocking job.
struct NodeFacts {
  // Holds an empty path when the manifest names no data root, and an error when the manifest could
  // not be read; the two lead to different answers.
  std::expected<stdfs::path, ModuleError> data_root = stdfs::path();
  std::optional<std::uint64_t> free_bytes;
  int port_error = 0;  // errno of the bind, 0 when it bound
  std::optional<std::uint64_t> available_memory;
  // The trimmed release text or the errno of the read; it stays an empty string when no kernel
  // check was asked for.
  std::expected<std::string, int> kernel_release = std::string();
};

// Tests the port by really binding it. The socket closes on return and frees the port again, so
// the answer describes this moment and reserves nothing.
int probe_port(std::uint16_t port) {
  fs::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return errno;
  // Lets the bind succeed while old connections on the port linger in TIME_WAIT; a socket
  // listening there still makes it fail.
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The return value is taken from errno before the socket's destructor runs, so closing it cannot
  // change the reported error.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return 0;
}

NodeFacts read_node_facts(const stdfs::path& manifest_path, std::uint16_t port, bool kernel) {
  NodeFacts facts;
  facts.data_root = read_data_root(manifest_path);
  // The caller turns this failure into the answer to the whole request, so the remaining facts
  // would go unused.
  if (!facts.data_root) return facts;
  // An empty root leaves free_bytes unset, just like a failed measurement; app_preflight tells
  // them apart by testing the root first.
  if (!facts.data_root->empty()) facts.free_bytes = cache::usable_disk_bytes(*facts.data_root);
  facts.port_error = probe_port(port);
  if (auto meminfo = fs::read_file("/proc/meminfo")) {
    facts.available_memory = parse_mem_available(*meminfo);
  }
  if (kernel) {
    // The kernel's own release string, the one uname -r prints; it ends in a newline, hence the
    // trim.
    auto release = fs::read_file("/proc/sys/kernel/osrelease");
    if (release) {
      facts.kernel_release = std::string(text::trim(*release));
    } else {
      facts.kernel_release = std::unexpected(release.error().code.value());
    }
  }
  return facts;
}

// kNoAddress means a lookup that succeeded with no results and leads to "unknown". A lookup that
// reports an error is kFailed, like a refused connection, and leads to "fail".
enum class Reach { kConnected, kNoAddress, kFailed };

// as_tuple hands errors back as values, so an unreachable host ends in a Reach rather than an
// exception.
asio::awaitable<Reach> connect_once(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto resolving =
      resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  auto [resolve_error, results] = co_await std::move(resolving);
  if (resolve_error) co_return Reach::kFailed;
  if (results.empty()) co_return Reach::kNoAddress;
  asio::ip::tcp::socket socket(ex);
  // Tries the resolved addresses one after another until one accepts, so a name with several
  // addresses passes if any of them answers.
  auto connecting = asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  auto [connect_error, endpoint] = co_await std::move(connecting);
  (void)endpoint;
  co_return connect_error ? Reach::kFailed : Reach::kConnected;
}

// Connecting to the socket and getting a reply are tested apart, because the advice differs:
// install Docker in the first case, start it in the second.
asio::awaitable<bj::object> docker_check() {
  auto client = docker::docker_connect();
  if (!client) {
    co_return app_check(
        "docker", "fail",
        "no Docker socket on this node: " + ModuleError::unavailable(client.error()).to_string(),
        "Install Docker on this node, or pick another one.");
  }
  auto pinging = client->ping();
  auto pong = co_await std::move(pinging);
  if (!pong) {
    co_return app_check("docker", "fail",
                        "the Docker daemon did not answer: " + pong.error().message,
                        "Start Docker on this node, then try again.");
  }
  co_return app_check("docker", "pass", "the Docker daemon answers");
}

// The bridge's gateway as containers reach the Docker host; the detail of an "unknown" otherwise.
asio::awaitable<std::expected<std::string, std::string>> host_gateway_address() {
  auto client = docker::docker_connect();
  if (!client) {
    co_return std::unexpected("the host gateway could not be resolved without Docker: " +
                              ModuleError::unavailable(client.error()).to_string());
  }
  // Docker's default network is named "bridge"; its gateway is the host's own address on that
  // network.
  auto inspecting = docker::inspect_network(*client, "bridge");
  auto bridge = co_await std::move(inspecting);
  const std::string unknown =
      fmt::format("the address {} resolves to on this node is unknown", kHostGatewayName);
  if (!bridge) co_return std::unexpected(unknown);
  for (const auto& gateway : bridge->ipam_gateways) {
    if (!gateway) continue;
    if (gateway->empty()) break;
    co_return *gateway;
  }
  co_return std::unexpected(unknown);
}

// Opens a TCP connection from the node and sends no request, so "pass" means that something
// accepts connections there, not that it works as a proxy.
asio::awaitable<bj::object> proxy_check(std::string url) {
  auto address = split_proxy_url(url);
  if (!address) {
    co_return app_check("proxy", "unknown",
                        fmt::format("{} is not an address this check can parse", url));
  }
  std::string host = address->host;
  std::string label = fmt::format("{}:{}", address->host, address->port);
  if (address->host == kHostGatewayName) {
    auto resolving = host_gateway_address();
    auto gateway = co_await std::move(resolving);
    if (!gateway) co_return app_check("proxy", "unknown", std::move(gateway.error()));
    host = *gateway;
    label = fmt::format("{} ({}:{})", kHostGatewayName, host, address->port);
  }
  auto connecting = async::with_timeout(connect_once(host, address->port), kProxyConnectLimit);
  auto reached = co_await std::move(connecting);
  if (reached && *reached == Reach::kConnected) {
    co_return app_check("proxy", "pass", "the proxy answers at " + label);
  }
  if (reached && *reached == Reach::kNoAddress) {
    co_return app_check("proxy", "unknown", label + " could not be resolved from this node");
  }
  // Reached on a connect or lookup error and also when the time limit passed, in which case
  // `reached` holds no value.
  co_return app_check(
      "proxy", "fail", "the application would not reach the proxy at " + label,
      "Publish the proxy port on an address this node can reach, or the application will start "
      "and serve nothing.");
}

// `from` is the first refused version, so an equal one fails too. `reason` is placed after "and"
// in the detail and has to read as a clause.
bj::object kernel_check(const std::expected<std::string, int>& release, const std::string& from,
                        const std::string& reason) {
  if (!release) {
    return app_check("kernel", "unknown",
                     "cannot read the kernel version: " + host::os_error_text(release.error()));
  }
  const auto node = parse_kernel_version(*release);
  const auto threshold = parse_kernel_version(from);
  if (!node || !threshold) {
    return app_check("kernel", "unknown",
                     fmt::format("cannot compare kernel {} with {}", *release, from));
  }
  // Pairs compare by major, then minor, as numbers: 6.12 is at or above 6.9 and fails, where a
  // text comparison would put it below; 5.15 passes.
  if (*node >= *threshold) {
    return app_check(
        "kernel", "fail",
        fmt::format("this node runs Linux {}.{}, and {}", node->first, node->second, reason),
        "Install this application on a node with an older kernel, or wait for a "
        "compatible image upstream.");
  }
  return app_check("kernel", "pass",
                   fmt::format("Linux {}.{} is below the {} this install refuses", node->first,
                               node->second, from));
}

}  // namespace

// For display only: 1610612736 bytes give "1.5 GiB". Verdicts compare exact bytes, so a narrow
// shortfall can show the same rounded figure on both sides.
std::string format_gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

// Takes the first two runs of digits and ignores everything else: "6.8.0-45-generic" gives 6 and
// 8, "6" gives 6 and 0, and text without digits gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
  text = text::trim(text);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Moves `at` past the run it returns, so a second call finds the next number.
  auto next_run = [&](std::size_t& at) -> std::optional<std::string_view> {
    while (at < text.size() && !is_digit(text[at])) ++at;
    if (at == text.size()) return std::nullopt;
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return text.substr(start, at - start);
  };
  // A run too large for 32 bits yields nothing instead of a wrapped value.
  auto number = [](std::string_view run) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
    return value;
  };
  std::size_t at = 0;
  const auto first = next_run(at);
  if (!first) return std::nullopt;
  const auto major = number(*first);
  if (!major) return std::nullopt;
  const auto second = next_run(at);
  const auto minor = second ? number(*second) : std::nullopt;
  // A major number is required, but a missing or out-of-range minor counts as 0.
  return std::pair{*major, minor.value_or(0)};
}

// The kernel gives this figure in kibibytes: "MemAvailable:    2048 kB" becomes 2048 * 1024 =
// 2097152 bytes. Without that line the result is empty and the memory check says "unknown".
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  while (!meminfo.empty()) {
    const auto nl = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, nl);
    // A last line without a newline is still examined; the remainder then becomes empty and ends
    // the loop.
    meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    const std::string_view rest = text::trim(line.substr(kKey.size()));
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, kib);
    if (digits == 0) return std::nullopt;
    // A figure too big to represent is certainly enough memory, so it is capped at the maximum
    // rather than reported as unreadable.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
    // Tested before multiplying, since the unsigned product would otherwise wrap round to a small
    // number.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<ProxyAddress> split_proxy_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  // Without a slash, find returns npos and substr keeps the whole rest.
  authority = authority.substr(0, authority.find('/'));
  ProxyAddress out;
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = url.starts_with("https") ? 443 : 80;
  } else {
    out.host = std::string(authority.substr(0, colon));
    const std::string_view port = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The entries keep a fixed order: docker, disk, port, memory, proxy and, if asked for, kernel.
boost::asio::awaitable<HandlerResult> app_preflight(PreflightPayload payload, ContextPtr ctx) {
  if (auto subdir = check_app_data_subdir(payload.data_subdir); !subdir) {
    co_return std::unexpected(std::move(subdir.error()));
  }
  bj::array checks;
  auto docker_checking = docker_check();
  checks.emplace_back(co_await std::move(docker_checking));

  // Both fields are needed, one to compare with and one to explain a failure. The same flag
  // decides whether the release is read and guards the dereferences in the last check.
  const bool kernel = payload.kernel_incompatible_from && payload.kernel_incompatible_reason;
  auto reading = async::blocking([path = ctx->manifest_path, port = payload.host_port, kernel] {
    return read_node_facts(path, port, kernel);
  });
  NodeFacts facts = co_await std::move(reading);
  // The Docker entry collected so far is dropped here, as the answer is either a list or an error.
  if (!facts.data_root) co_return std::unexpected(std::move(facts.data_root.error()));

  const std::string root = text::lossy_utf8(facts.data_root->string());
  const std::string needed_disk = format_gib(payload.min_free_bytes);
  // The empty root is tested before free_bytes, which is unset in that case too and would give the
  // wrong explanation.
  if (facts.data_root->empty()) {
    checks.emplace_back(
        app_check("disk", "unknown",
                  "this node's manifest declares no data root, so free space cannot be measured"));
  } else if (!facts.free_bytes) {
    checks.emplace_back(
        app_check("disk", "unknown", fmt::format("free space on {} could not be read", root)));
  } else if (*facts.free_bytes >= payload.min_free_bytes) {
    checks.emplace_back(app_check(
        "disk", "pass",
        fmt::format("{} free on {}, {} needed", format_gib(*facts.free_bytes), root, needed_disk)));
  } else {
    checks.emplace_back(
        app_check("disk", "fail",
                  fmt::format("only {} free on {}, {} needed", format_gib(*facts.free_bytes), root,
                              needed_disk),
                  "Free disk space on this node, or install on a node with more room."));
  }

  if (facts.port_error == 0) {
    checks.emplace_back(
        app_check("port", "pass", fmt::format("port {} is free", payload.host_port)));
  } else {
    checks.emplace_back(app_check(
        "port", "fail",
        fmt::format("port {} is already in use ({})", payload.host_port,
                    host::os_error_text(facts.port_error)),
        "Stop whatever holds that port on this node, or uninstall the application that took it."));
  }

  // Exactly the required amount is enough, as with disk space: 2 GiB available for 2 GiB needed
  // passes.
  const std::string needed_memory = format_gib(payload.min_memory_bytes);
  if (!facts.available_memory) {
    checks.emplace_back(
        app_check("memory", "unknown", "available memory could not be read on this node"));
  } else if (*facts.available_memory >= payload.min_memory_bytes) {
    checks.emplace_back(app_check("memory", "pass",
                                  fmt::format("{} available, {} needed",
                                              format_gib(*facts.available_memory), needed_memory)));
  } else {
    checks.emplace_back(app_check("memory", "fail",
                                  fmt::format("only {} available, {} needed",
                                              format_gib(*facts.available_memory), needed_memory),
                                  "Free memory on this node, or install on a node with more."));
  }

  auto proxy_checking = proxy_check(payload.proxy_base_url);
  checks.emplace_back(co_await std::move(proxy_checking));

  // Without a version limit the entry is left out altogether instead of being listed as "unknown".
  if (kernel) {
    checks.emplace_back(kernel_check(facts.kernel_release, *payload.kernel_incompatible_from,
                                     *payload.kernel_incompatible_reason));
  }
  bj::object reply;
  reply.emplace("checks", std::move(checks));
  co_return bj::value(std::move(reply));
}

}  // namespace zorv::hostapps
