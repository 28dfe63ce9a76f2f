#include "docker/types.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "common/json/json.h"

namespace zorv::docker {

namespace bj = boost::json;

namespace {

template <class T>
using Decoded = std::expected<T, std::string>;

std::string member(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

Decoded<bj::value> parse_body(std::string_view body) {
  // The daemon is a peer, not a file we own: a repeated member keeps its last value.
  auto parsed = json::parse(body, {.reject_duplicates = false});
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

const bj::value* find(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Decoded<std::optional<std::string>> opt_string(const bj::object& o, std::string_view key,
                                               std::string_view where) {
  const bj::value* v = find(o, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(member(where, key) + ": expected a string");
  return std::optional<std::string>(std::string(v->get_string()));
}

Decoded<std::string> string_or_empty(const bj::object& o, std::string_view key,
                                     std::string_view where) {
  auto s = opt_string(o, key, where);
  if (!s) return std::unexpected(s.error());
  return s->value_or("");
}

Decoded<std::string> required_string(const bj::object& o, std::string_view key,
                                     std::string_view where) {
  auto s = opt_string(o, key, where);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(member(where, key) + ": missing");
  return std::move(**s);
}

Decoded<std::vector<std::string>> string_list(const bj::object& o, std::string_view key,
                                              std::string_view where) {
  std::vector<std::string> out;
  const bj::value* v = find(o, key);
  if (!v) return out;
  const bj::array* a = v->if_array();
  if (!a) return std::unexpected(member(where, key) + ": expected an array of strings");
  for (const auto& item : *a) {
    if (!item.is_string())
      return std::unexpected(member(where, key) + ": expected an array of strings");
    out.emplace_back(item.get_string());
  }
  return out;
}

Decoded<std::map<std::string, std::string>> string_map(const bj::object& o, std::string_view key,
                                                       std::string_view where) {
  std::map<std::string, std::string> out;
  const bj::value* v = find(o, key);
  if (!v) return out;
  const bj::object* m = v->if_object();
  if (!m) return std::unexpected(member(where, key) + ": expected an object of strings");
  for (const auto& kv : *m) {
    if (!kv.value().is_string()) {
      return std::unexpected(member(where, key) + ": expected an object of strings");
    }
    out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

Decoded<std::optional<std::int64_t>> opt_int(const bj::object& o, std::string_view key,
                                             std::string_view where) {
  const bj::value* v = find(o, key);
  if (!v) return std::optional<std::int64_t>{};
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  if (v->is_uint64()) {
    // Larger than any real size; keep it at the top of the range rather than wrapping.
    return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return std::unexpected(member(where, key) + ": expected an integer");
}

Decoded<std::optional<std::uint16_t>> opt_port(const bj::object& o, std::string_view key,
                                               std::string_view where) {
  auto n = opt_int(o, key, where);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::optional<std::uint16_t>{};
  if (**n < 0 || **n > 65535) return std::unexpected(member(where, key) + ": not a port number");
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**n));
}

Decoded<const bj::object*> opt_object(const bj::object& o, std::string_view key,
                                      std::string_view where) {
  const bj::value* v = find(o, key);
  if (!v) return static_cast<const bj::object*>(nullptr);
  if (!v->is_object()) return std::unexpected(member(where, key) + ": expected an object");
  return &v->get_object();
}

// Runs fn(object, where) over a top-level array of objects.
template <class T, class F>
Decoded<std::vector<T>> decode_array(std::string_view body, F fn) {
  auto root = parse_body(body);
  if (!root) return std::unexpected(root.error());
  const bj::array* items = root->if_array();
  if (!items) return std::unexpected(std::string("expected an array"));
  std::vector<T> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string where = fmt::format("[{}]", i);
    const bj::object* o = (*items)[i].if_object();
    if (!o) return std::unexpected(where + ": expected an object");
    auto item = fn(*o, where);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

#define ZORV_TRY(var, expr)                                        \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Decoded<PortSummary> decode_port(const bj::object& o, const std::string& where) {
  PortSummary p;
  ZORV_TRY(ip, opt_string(o, "IP", where));
  ZORV_TRY(private_port, opt_port(o, "PrivatePort", where));
  ZORV_TRY(public_port, opt_port(o, "PublicPort", where));
  ZORV_TRY(type, string_or_empty(o, "Type", where));
  p.ip = std::move(ip);
  p.private_port = private_port.value_or(0);
  p.public_port = public_port;
  p.type = std::move(type);
  return p;
}

Decoded<ContainerSummary> decode_container(const bj::object& o, const std::string& where) {
  ContainerSummary c;
  ZORV_TRY(id, required_string(o, "Id", where));
  ZORV_TRY(names, string_list(o, "Names", where));
  ZORV_TRY(image, string_or_empty(o, "Image", where));
  ZORV_TRY(state, string_or_empty(o, "State", where));
  ZORV_TRY(labels, string_map(o, "Labels", where));
  c.id = std::move(id);
  c.names = std::move(names);
  c.image = std::move(image);
  c.state = std::move(state);
  c.labels = std::move(labels);
  if (const bj::value* ports = find(o, "Ports")) {
    const bj::array* a = ports->if_array();
    if (!a) return std::unexpected(member(where, "Ports") + ": expected an array");
    for (std::size_t i = 0; i < a->size(); ++i) {
      const std::string at = fmt::format("{}.Ports[{}]", where, i);
      const bj::object* po = (*a)[i].if_object();
      if (!po) return std::unexpected(at + ": expected an object");
      ZORV_TRY(port, decode_port(*po, at));
      c.ports.push_back(std::move(port));
    }
  }
  return c;
}

Decoded<ImageSummary> decode_image(const bj::object& o, const std::string& where) {
  ImageSummary img;
  ZORV_TRY(id, required_string(o, "Id", where));
  ZORV_TRY(tags, string_list(o, "RepoTags", where));
  ZORV_TRY(digests, string_list(o, "RepoDigests", where));
  ZORV_TRY(size, opt_int(o, "Size", where));
  img.id = std::move(id);
  img.repo_tags = std::move(tags);
  img.repo_digests = std::move(digests);
  img.size = size.value_or(0);
  return img;
}

}  // namespace

std::expected<std::vector<ContainerSummary>, std::string> decode_container_list(
    std::string_view body) {
  return decode_array<ContainerSummary>(body, decode_container);
}

std::expected<std::vector<ImageSummary>, std::string> decode_image_list(std::string_view body) {
  return decode_array<ImageSummary>(body, decode_image);
}

std::expected<ContainerInspect, std::string> decode_container_inspect(std::string_view body) {
  auto root = parse_body(body);
  if (!root) return std::unexpected(root.error());
  const bj::object* o = root->if_object();
  if (!o) return std::unexpected(std::string("expected an object"));
  ContainerInspect c;
  ZORV_TRY(id, required_string(*o, "Id", ""));
  ZORV_TRY(name, string_or_empty(*o, "Name", ""));
  ZORV_TRY(image, string_or_empty(*o, "Image", ""));
  c.id = std::move(id);
  c.name = std::move(name);
  c.image = std::move(image);

  ZORV_TRY(config, opt_object(*o, "Config", ""));
  if (config) {
    ZORV_TRY(config_image, string_or_empty(*config, "Image", "Config"));
    ZORV_TRY(labels, string_map(*config, "Labels", "Config"));
    c.config_image = std::move(config_image);
    c.labels = std::move(labels);
  }

  ZORV_TRY(state, opt_object(*o, "State", ""));
  if (state) {
    ZORV_TRY(status, string_or_empty(*state, "Status", "State"));
    c.status = std::move(status);
    if (const bj::value* running = find(*state, "Running")) {
      if (!running->is_bool())
        return std::unexpected(std::string("State.Running: expected a boolean"));
      c.running = running->get_bool();
    }
  }

  ZORV_TRY(network, opt_object(*o, "NetworkSettings", ""));
  if (network) {
    ZORV_TRY(ip, string_or_empty(*network, "IPAddress", "NetworkSettings"));
    c.ip_address = std::move(ip);
    ZORV_TRY(networks, opt_object(*network, "Networks", "NetworkSettings"));
    if (networks) {
      for (const auto& kv : *networks) {
        const std::string where = fmt::format("NetworkSettings.Networks.{}", std::string(kv.key()));
        if (kv.value().is_null()) continue;
        const bj::object* net = kv.value().if_object();
        if (!net) return std::unexpected(where + ": expected an object");
        ZORV_TRY(net_ip, string_or_empty(*net, "IPAddress", where));
        c.network_ip_addresses.insert_or_assign(std::string(kv.key()), std::move(net_ip));
      }
    }
    ZORV_TRY(ports, opt_object(*network, "Ports", "NetworkSettings"));
    if (ports) {
      for (const auto& kv : *ports) {
        const std::string where = fmt::format("NetworkSettings.Ports.{}", std::string(kv.key()));
        std::vector<PortBinding> bindings;
        if (!kv.value().is_null()) {
          const bj::array* a = kv.value().if_array();
          if (!a) return std::unexpected(where + ": expected an array");
          for (const auto& b : *a) {
            const bj::object* bo = b.if_object();
            if (!bo) return std::unexpected(where + ": expected an array of objects");
            ZORV_TRY(host_ip, string_or_empty(*bo, "HostIp", where));
            ZORV_TRY(host_port, string_or_empty(*bo, "HostPort", where));
            bindings.push_back({std::move(host_ip), std::move(host_port)});
          }
        }
        c.ports.insert_or_assign(std::string(kv.key()), std::move(bindings));
      }
    }
  }
  return c;
}

std::expected<SystemInfo, std::string> decode_system_info(std::string_view body) {
  auto root = parse_body(body);
  if (!root) return std::unexpected(root.error());
  const bj::object* o = root->if_object();
  if (!o) return std::unexpected(std::string("expected an object"));
  SystemInfo info;
  if (const bj::value* status = find(*o, "DriverStatus")) {
    constexpr std::string_view kShape = "DriverStatus: expected an array of arrays of strings";
    const bj::array* rows = status->if_array();
    if (!rows) return std::unexpected(std::string(kShape));
    auto& out = info.driver_status.emplace();
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      const bj::array* cells = row.if_array();
      if (!cells) return std::unexpected(std::string(kShape));
      auto& texts = out.emplace_back();
      texts.reserve(cells->size());
      for (const auto& cell : *cells) {
        if (!cell.is_string()) return std::unexpected(std::string(kShape));
        texts.emplace_back(cell.get_string());
      }
    }
  }
  return info;
}

std::optional<std::string> decode_error_message(std::string_view body) {
  auto root = parse_body(body);
  if (!root || !root->is_object()) return std::nullopt;
  const bj::value* m = find(root->get_object(), "message");
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

}  // namespace zorv::docker
