/*
 * Turns the JSON the Docker daemon sends into plain structs, and cuts its event and pull streams
 * into records. For bodies read through a field table, decode() parses the text, and object_record
 * or object_list applies the table json_record gives for the type, with one reader function per
 * member. A reader's own error has no path; the code around it puts the member or index in front,
 * and decode() flattens the result to one text. Image inspects, pull records and error messages
 * are read by hand on top of parse_body. The splitters keep state between calls, so each instance
 * serves one stream at a time.
 */
#include "docker/types.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>
#include <utility>

#include "common/json/read.h"

namespace zorv::docker {

namespace bj = boost::json;

namespace {

// What the public decoders return: the error is already a finished text. Inside the readers Read
// is used instead, whose json::Error can still gain path parts on its way out.
template <class T>
using Decoded = std::expected<T, std::string>;
template <class T>
using Read = json::Result<T>;

// The daemon's texts name the member ("[3].Names: expected an array of strings").
std::string text_of(const json::Error& e) {
  // The path is empty when the body itself has the wrong shape, and then the message stands alone
  // without a leading ": ".
  return e.path.empty() ? e.message : e.path + ": " + e.message;
}

// Makes an error without a path, since a reader does not know which member it is reading.
json::Error shape(std::string_view what) { return json::Error{std::string(what)}; }

Decoded<bj::value> parse_body(std::string_view body) {
  // The daemon is a peer, not a file we own: a repeated member keeps its last value.
  auto parsed = json::parse(body, {.reject_duplicates = false});
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// Member readers. The daemon writes null for empty lists and maps and leaves members out; every
// field below is read with kAbsentAsNull, so null and absent mean the same.

Read<std::string> text_or_empty(const bj::value& v, const json::Context&) {
  if (v.is_null()) return std::string();
  if (const auto* s = v.if_string()) return std::string(*s);
  return std::unexpected(shape("expected a string"));
}

Read<std::string> required_text(const bj::value& v, const json::Context& ctx) {
  // An absent member arrives here as null, so both give "missing". An empty string is present and
  // passes.
  if (v.is_null()) return std::unexpected(shape("missing"));
  return text_or_empty(v, ctx);
}

Read<std::optional<std::string>> optional_text(const bj::value& v, const json::Context& ctx) {
  // Null has to be caught before text_or_empty, which would turn it into an empty string and lose
  // the difference.
  if (v.is_null()) return std::nullopt;
  auto s = text_or_empty(v, ctx);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

Read<bool> flag(const bj::value& v, const json::Context&) {
  if (v.is_null()) return false;
  if (const bool* b = v.if_bool()) return *b;
  return std::unexpected(shape("expected a boolean"));
}

Read<std::vector<std::string>> text_list(const bj::value& v, const json::Context&) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  const bj::array* a = v.if_array();
  if (!a) return std::unexpected(shape("expected an array of strings"));
  for (const auto& item : *a) {
    // One element that is not a string, null included, refuses the whole list; nothing is skipped
    // or converted.
    if (!item.is_string()) return std::unexpected(shape("expected an array of strings"));
    out.emplace_back(item.get_string());
  }
  return out;
}

Read<std::map<std::string, std::string>> text_map(const bj::value& v, const json::Context&) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  const bj::object* m = v.if_object();
  if (!m) return std::unexpected(shape("expected an object of strings"));
  for (const auto& kv : *m) {
    if (!kv.value().is_string()) return std::unexpected(shape("expected an object of strings"));
    out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

Read<std::optional<std::map<std::string, std::string>>> optional_text_map(
    const bj::value& v, const json::Context& ctx) {
  // Keeps null apart from {}: null gives no map, {} gives an empty one. text_map alone would
  // return an empty map for both.
  if (v.is_null()) return std::nullopt;
  auto m = text_map(v, ctx);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::move(*m);
}

Read<std::int64_t> integer(const bj::value& v, const json::Context&) {
  if (v.is_null()) return 0;
  // Only values held as integers are accepted. One held as a double falls through to the error,
  // even when it has no fraction, such as 2.0.
  if (v.is_int64()) return v.get_int64();
  // Larger than any real size; keep it at the top of the range rather than wrapping.
  if (v.is_uint64()) return std::numeric_limits<std::int64_t>::max();
  return std::unexpected(shape("expected an integer"));
}

Read<std::optional<std::uint16_t>> optional_port(const bj::value& v, const json::Context& ctx) {
  if (v.is_null()) return std::nullopt;
  auto n = integer(v, ctx);
  if (!n) return std::unexpected(std::move(n.error()));
  // The range is checked before the cast, which would otherwise wrap: 65536 would become port 0
  // and 70000 port 4464. A number that integer() has clamped to the top of its range is refused
  // here as well.
  if (*n < 0 || *n > 65535) return std::unexpected(shape("not a port number"));
  return static_cast<std::uint16_t>(*n);
}

Read<std::uint16_t> port_or_zero(const bj::value& v, const json::Context& ctx) {
  auto p = optional_port(v, ctx);
  if (!p) return std::unexpected(std::move(p.error()));
  // Only null becomes 0. A value out of range has already failed in optional_port and does not end
  // up as 0.
  return p->value_or(0);
}

Read<std::optional<std::vector<std::vector<std::string>>>> driver_rows(const bj::value& v,
                                                                       const json::Context&) {
  if (v.is_null()) return std::nullopt;
  // One message serves all three levels (the outer value, a row, a cell), so the error does not
  // tell which level was wrong.
  const auto bad = [] { return std::unexpected(shape("expected an array of arrays of strings")); };
  const bj::array* rows = v.if_array();
  if (!rows) return bad();
  std::vector<std::vector<std::string>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const bj::array* cells = row.if_array();
    if (!cells) return bad();
    // The reference stays valid while the row is filled, because nothing is added to the outer
    // vector until the next row.
    auto& texts = out.emplace_back();
    texts.reserve(cells->size());
    for (const auto& cell : *cells) {
      if (!cell.is_string()) return bad();
      texts.emplace_back(cell.get_string());
    }
  }
  return out;
}

// Passed with every field in the tables below. The readers rely on it: their null branch is also
// what handles a member the daemon left out.
constexpr unsigned kLenient = json::kAbsentAsNull;

// Cmd, Entrypoint and Env: as text_list, and a lone string is one entry (the shell form).
Read<std::vector<std::string>> command_list(const bj::value& v, const json::Context& ctx) {
  // The string is kept whole and not split at spaces: "echo hi" gives one entry, "echo hi", not
  // two.
  if (v.is_string()) return std::vector<std::string>{std::string(v.get_string())};
  return text_list(v, ctx);
}

// An object read as the record of T; anything else but an object is refused (read_record would
// take an array as positional fields).
template <class T>
Read<T> object_record(const bj::value& v, const json::Context& ctx) {
  if (!v.is_object()) return std::unexpected(shape("expected an object"));
  // The json_record overloads stand further down and are found by argument-dependent lookup
  // through T. An overload therefore has to be in the same namespace as its type: the file's
  // private types need theirs inside the unnamed namespace, the public ones outside it.
  static constexpr auto rec = json_record(json::Tag<T>{});
  return json::read_record(rec, v, ctx);
}

template <class T>
Read<std::optional<T>> optional_object(const bj::value& v, const json::Context& ctx) {
  // object_record refuses null, so null must be handled first for an optional section to be
  // allowed to be null or absent.
  if (v.is_null()) return std::nullopt;
  auto r = object_record<T>(v, ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// An array of objects; null is empty.
template <class T>
Read<std::vector<T>> object_list(const bj::value& v, const json::Context& ctx) {
  std::vector<T> out;
  if (v.is_null()) return out;
  const bj::array* a = v.if_array();
  if (!a) return std::unexpected(shape("expected an array"));
  for (const auto& item : *a) {
    auto r = object_record<T>(item, ctx);
    if (!r) {
      // Each earlier item has been pushed, so out.size() is the index of the failing one: when the
      // third item is bad, two are stored and the path begins with "[2]".
      json::prefix_path(r.error(), fmt::format("[{}]", out.size()));
      return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// NetworkSettings, flattened into ContainerInspect afterwards.
struct NetworkSettings {
  std::string ip_address;
  std::map<std::string, std::string> network_ip_addresses;
  std::map<std::string, std::vector<PortBinding>> ports;
};
// One entry of the Networks map; network_addresses keeps only its address, under the network's
// name.
struct Endpoint {
  std::string ip_address;
};
// The container's Config section. Its image is a separate value from InspectBody's image; the two
// end up in config_image and image of the result.
struct InspectConfig {
  std::string image;
  std::map<std::string, std::string> labels;
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;
  bool tty = false;
};
struct InspectHealth {
  std::optional<std::string> status;
};
// The State section. A null or absent member takes the default seen here, so a missing exit code
// reads as 0; only health keeps the fact that it was absent.
struct InspectState {
  std::string status;
  bool running = false;
  std::int64_t exit_code = 0;
  bool oom_killed = false;
  std::optional<InspectHealth> health;
};
struct InspectHostConfig {
  std::vector<DeviceRequest> device_requests;
};
// Follows the nesting of the daemon's JSON so that each section can have its own table. The
// sections are optional, which lets decode_container_inspect tell an absent section from an empty
// one when it flattens them.
struct InspectBody {
  std::string id;
  std::string name;
  std::string image;
  std::optional<InspectConfig> config;
  std::optional<InspectState> state;
  std::optional<InspectHostConfig> host_config;
  std::optional<NetworkSettings> network;
};
struct CreateResponse {
  std::string id;
};

// name -> IPAddress; a null network is left out.
Read<std::map<std::string, std::string>> network_addresses(const bj::value& v,
                                                           const json::Context& ctx) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::unexpected(shape("expected an object"));
  for (const auto& kv : v.get_object()) {
    if (kv.value().is_null()) continue;
    auto endpoint = object_record<Endpoint>(kv.value(), ctx);
    if (!endpoint) {
      // Puts the network's name in front of the path, so the message tells which network was
      // malformed.
      json::prefix_path(endpoint.error(), kv.key());
      return std::unexpected(std::move(endpoint.error()));
    }
    // A network whose IPAddress is null or absent keeps its key, with an empty address.
    out.insert_or_assign(std::string(kv.key()), std::move(endpoint->ip_address));
  }
  return out;
}

Read<std::vector<PortBinding>> binding_list(const bj::value& v, const json::Context& ctx) {
  // Null is not accepted here, unlike in the other list readers. port_bindings has to filter it
  // out before the call.
  const bj::array* a = v.if_array();
  if (!a) return std::unexpected(shape("expected an array"));
  std::vector<PortBinding> out;
  for (const auto& item : *a) {
    if (!item.is_object()) return std::unexpected(shape("expected an array of objects"));
    auto binding = object_record<PortBinding>(item, ctx);
    // No index is added as object_list does, so an error names the port but not which of its
    // bindings failed.
    if (!binding) return std::unexpected(std::move(binding.error()));
    out.push_back(std::move(*binding));
  }
  return out;
}

// "8000/tcp" -> bindings; null is a port that is exposed but not published.
Read<std::map<std::string, std::vector<PortBinding>>> port_bindings(const bj::value& v,
                                                                    const json::Context& ctx) {
  std::map<std::string, std::vector<PortBinding>> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::unexpected(shape("expected an object"));
  for (const auto& kv : v.get_object()) {
    std::vector<PortBinding> bindings;
    if (!kv.value().is_null()) {
      auto list = binding_list(kv.value(), ctx);
      if (!list) {
        json::prefix_path(list.error(), kv.key());
        return std::unexpected(std::move(list.error()));
      }
      bindings = std::move(*list);
    }
    // A port with null bindings is stored with an empty list, so its key still shows that it is
    // exposed: {"80/tcp":null} gives one entry with no bindings.
    out.insert_or_assign(std::string(kv.key()), std::move(bindings));
  }
  return out;
}

}  // namespace

// The daemon's members, in the forms it writes them.

constexpr auto json_record(json::Tag<PortSummary>) {
  // PublicPort is optional while PrivatePort falls back to 0, so a port that is not published can
  // be told from one published with a number.
  return json::record<PortSummary>(
      "PortSummary", json::Unknown::kIgnore,
      json::field_with("IP", &PortSummary::ip, optional_text, kLenient),
      json::field_with("PrivatePort", &PortSummary::private_port, port_or_zero, kLenient),
      json::field_with("PublicPort", &PortSummary::public_port, optional_port, kLenient),
      json::field_with("Type", &PortSummary::type, text_or_empty, kLenient));
}

constexpr auto json_record(json::Tag<ContainerSummary>) {
  // Id is the one required member. Since object_list stops at the first error, a single container
  // without an Id fails the whole list.
  return json::record<ContainerSummary>(
      "ContainerSummary", json::Unknown::kIgnore,
      json::field_with("Id", &ContainerSummary::id, required_text, kLenient),
      json::field_with("Names", &ContainerSummary::names, text_list, kLenient),
      json::field_with("Image", &ContainerSummary::image, text_or_empty, kLenient),
      json::field_with("State", &ContainerSummary::state, text_or_empty, kLenient),
      json::field_with("Ports", &ContainerSummary::ports, object_list<PortSummary>, kLenient),
      json::field_with("Labels", &ContainerSummary::labels, text_map, kLenient),
      json::field_with("ImageID", &ContainerSummary::image_id, text_or_empty, kLenient));
}

constexpr auto json_record(json::Tag<ImageSummary>) {
  // As with containers, only Id is required. Size and Created go through integer(), so null reads
  // as 0 and an oversized value is clamped.
  return json::record<ImageSummary>(
      "ImageSummary", json::Unknown::kIgnore,
      json::field_with("Id", &ImageSummary::id, required_text, kLenient),
      json::field_with("RepoTags", &ImageSummary::repo_tags, text_list, kLenient),
      json::field_with("RepoDigests", &ImageSummary::repo_digests, text_list, kLenient),
      json::field_with("Size", &ImageSummary::size, integer, kLenient),
      json::field_with("Created", &ImageSummary::created, integer, kLenient));
}

constexpr auto json_record(json::Tag<PortBinding>) {
  // HostPort is text here, as in "8080"; a JSON number would be refused. The ports in PortSummary
  // are the other way round and must be numbers.
  return json::record<PortBinding>(
      "PortBinding", json::Unknown::kIgnore,
      json::field_with("HostIp", &PortBinding::host_ip, text_or_empty, kLenient),
      json::field_with("HostPort", &PortBinding::host_port, text_or_empty, kLenient));
}

constexpr auto json_record(json::Tag<DeviceRequest>) {
  return json::record<DeviceRequest>(
      "DeviceRequest", json::Unknown::kIgnore,
      json::field_with("Driver", &DeviceRequest::driver, text_or_empty, kLenient),
      json::field_with("DeviceIDs", &DeviceRequest::device_ids, text_list, kLenient));
}

constexpr auto json_record(json::Tag<EventActor>) {
  // Both members keep absence visible, so an actor without attributes differs from one with an
  // empty attribute map.
  return json::record<EventActor>(
      "EventActor", json::Unknown::kIgnore,
      json::field_with("ID", &EventActor::id, optional_text, kLenient),
      json::field_with("Attributes", &EventActor::attributes, optional_text_map, kLenient));
}

constexpr auto json_record(json::Tag<Event>) {
  // Nothing is required: {} decodes to an event with no type, action or actor, and the caller has
  // to check each before using it.
  return json::record<Event>(
      "Event", json::Unknown::kIgnore,
      json::field_with("Type", &Event::type, optional_text, kLenient),
      json::field_with("Action", &Event::action, optional_text, kLenient),
      json::field_with("Actor", &Event::actor, optional_object<EventActor>, kLenient));
}

constexpr auto json_record(json::Tag<SystemInfo>) {
  return json::record<SystemInfo>(
      "SystemInfo", json::Unknown::kIgnore,
      json::field_with("DriverStatus", &SystemInfo::driver_status, driver_rows, kLenient));
}

namespace {

constexpr auto json_record(json::Tag<Endpoint>) {
  return json::record<Endpoint>(
      "Endpoint", json::Unknown::kIgnore,
      json::field_with("IPAddress", &Endpoint::ip_address, text_or_empty, kLenient));
}

constexpr auto json_record(json::Tag<NetworkSettings>) {
  // Networks is reduced to a map from name to address, while Ports keeps the full list of bindings
  // for each port.
  return json::record<NetworkSettings>(
      "NetworkSettings", json::Unknown::kIgnore,
      json::field_with("IPAddress", &NetworkSettings::ip_address, text_or_empty, kLenient),
      json::field_with("Networks", &NetworkSettings::network_ip_addresses, network_addresses,
                       kLenient),
      json::field_with("Ports", &NetworkSettings::ports, port_bindings, kLenient));
}

constexpr auto json_record(json::Tag<InspectConfig>) {
  // Cmd, Entrypoint and Env accept a lone string as well as a list. Labels must be an object of
  // strings, and an absent Tty means false.
  return json::record<InspectConfig>(
      "InspectConfig", json::Unknown::kIgnore,
      json::field_with("Image", &InspectConfig::image, text_or_empty, kLenient),
      json::field_with("Labels", &InspectConfig::labels, text_map, kLenient),
      json::field_with("Cmd", &InspectConfig::cmd, command_list, kLenient),
      json::field_with("Entrypoint", &InspectConfig::entrypoint, command_list, kLenient),
      json::field_with("Env", &InspectConfig::env, command_list, kLenient),
      json::field_with("Tty", &InspectConfig::tty, flag, kLenient));
}

constexpr auto json_record(json::Tag<InspectHealth>) {
  return json::record<InspectHealth>(
      "InspectHealth", json::Unknown::kIgnore,
      json::field_with("Status", &InspectHealth::status, optional_text, kLenient));
}

constexpr auto json_record(json::Tag<InspectState>) {
  return json::record<InspectState>(
      "InspectState", json::Unknown::kIgnore,
      json::field_with("Status", &InspectState::status, text_or_empty, kLenient),
      json::field_with("Running", &InspectState::running, flag, kLenient),
      json::field_with("ExitCode", &InspectState::exit_code, integer, kLenient),
      json::field_with("OOMKilled", &InspectState::oom_killed, flag, kLenient),
      json::field_with("Health", &InspectState::health, optional_object<InspectHealth>, kLenient));
}

constexpr auto json_record(json::Tag<InspectHostConfig>) {
  return json::record<InspectHostConfig>(
      "InspectHostConfig", json::Unknown::kIgnore,
      json::field_with("DeviceRequests", &InspectHostConfig::device_requests,
                       object_list<DeviceRequest>, kLenient));
}

constexpr auto json_record(json::Tag<CreateResponse>) {
  return json::record<CreateResponse>(
      "CreateResponse", json::Unknown::kIgnore,
      json::field_with("Id", &CreateResponse::id, required_text, kLenient));
}

constexpr auto json_record(json::Tag<InspectBody>) {
  // Only Id must be present. A section that is present but malformed still fails the whole decode,
  // and is not treated as absent.
  return json::record<InspectBody>(
      "InspectBody", json::Unknown::kIgnore,
      json::field_with("Id", &InspectBody::id, required_text, kLenient),
      json::field_with("Name", &InspectBody::name, text_or_empty, kLenient),
      json::field_with("Image", &InspectBody::image, text_or_empty, kLenient),
      json::field_with("Config", &InspectBody::config, optional_object<InspectConfig>, kLenient),
      json::field_with("State", &InspectBody::state, optional_object<InspectState>, kLenient),
      json::field_with("HostConfig", &InspectBody::host_config, optional_object<InspectHostConfig>,
                       kLenient),
      json::field_with("NetworkSettings", &InspectBody::network, optional_object<NetworkSettings>,
                       kLenient));
}

// T is given by the caller and F is deduced from the reader passed in. The parsed tree lives only
// until this returns, so a reader must copy out what it keeps, as those above do with their
// strings.
template <class T, class F>
Decoded<T> decode(std::string_view body, F read) {
  auto root = parse_body(body);
  if (!root) return std::unexpected(root.error());
  auto r = read(*root, json::Context{});
  if (!r) return std::unexpected(text_of(r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<std::vector<ContainerSummary>, std::string> decode_container_list(
    std::string_view body) {
  // A body of null gives an empty list and not an error, because object_list takes null as empty.
  return decode<std::vector<ContainerSummary>>(body, object_list<ContainerSummary>);
}

std::expected<std::vector<ImageSummary>, std::string> decode_image_list(std::string_view body) {
  return decode<std::vector<ImageSummary>>(body, object_list<ImageSummary>);
}

std::expected<ContainerInspect, std::string> decode_container_inspect(std::string_view body) {
  auto read = decode<InspectBody>(body, object_record<InspectBody>);
  if (!read) return std::unexpected(std::move(read.error()));
  ContainerInspect c;
  c.id = std::move(read->id);
  c.name = std::move(read->name);
  c.image = std::move(read->image);
  if (read->config) {
    // Set whenever the section was an object, even {}, since the moved fields alone would look the
    // same for an empty and an absent Config.
    c.has_config = true;
    c.config_image = std::move(read->config->image);
    c.labels = std::move(read->config->labels);
    c.config_cmd = std::move(read->config->cmd);
    c.config_entrypoint = std::move(read->config->entrypoint);
    c.config_env = std::move(read->config->env);
    c.tty = read->config->tty;
  }
  if (read->state) {
    c.has_state = true;
    c.status = std::move(read->state->status);
    c.running = read->state->running;
    c.exit_code = read->state->exit_code;
    c.oom_killed = read->state->oom_killed;
    if (read->state->health) c.health_status = std::move(read->state->health->status);
  }
  if (read->host_config) c.device_requests = std::move(read->host_config->device_requests);
  if (read->network) {
    c.ip_address = std::move(read->network->ip_address);
    c.network_ip_addresses = std::move(read->network->network_ip_addresses);
    c.ports = std::move(read->network->ports);
  }
  return c;
}

std::expected<Event, std::string> decode_event(std::string_view line) {
  return decode<Event>(line, object_record<Event>);
}

std::expected<std::string, std::string> decode_create_response(std::string_view body) {
  auto read = decode<CreateResponse>(body, object_record<CreateResponse>);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->id);
}

std::expected<SystemInfo, std::string> decode_system_info(std::string_view body) {
  return decode<SystemInfo>(body, object_record<SystemInfo>);
}

std::optional<std::string> decode_error_message(std::string_view body) {
  auto root = parse_body(body);
  // Any failure gives no message: a body that is not JSON, not an object, or has no string
  // "message". Callers must be ready for an error response without a readable text.
  if (!root || !root->is_object()) return std::nullopt;
  auto it = root->get_object().find("message");
  if (it == root->get_object().end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::expected<ImageInspect, std::string> decode_image_inspect(std::string_view body) {
  auto root = parse_body(body);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->is_object()) return std::unexpected(std::string("expected an object"));
  ImageInspect out;
  // Id is optional here, unlike in the container and image lists: absent or null leaves out.id as
  // it was constructed, and only another type is an error.
  if (const auto* id = root->get_object().if_contains("Id"); id && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(std::string("Id: expected a string"));
    out.id = std::string(id->get_string());
  }
  return out;
}

std::expected<void, std::string> PullRecordSplitter::append(std::string_view piece) {
  // Written as two comparisons so that no sum can overflow; the first one also keeps cap_ -
  // piece.size() from going below zero. With a cap of 10 and 7 bytes held, a piece of 3 fits
  // exactly and a piece of 4 is refused, which also drops the 7 bytes held.
  if (piece.size() > cap_ || line_.size() > cap_ - piece.size()) {
    line_.clear();
    return std::unexpected(fmt::format("pull progress record longer than {} bytes", cap_));
  }
  line_.append(piece);
  return {};
}

// Call this repeatedly until it returns nullopt, which means more input is needed. An error stands
// for one over-long line that was dropped; the lines after it can still be read.
std::optional<std::expected<std::string, std::string>> JsonLineSplitter::next() {
  for (;;) {
    // Bytes before scanned_ are known to hold no newline, so a line that arrives in many pieces is
    // not searched from its start each time.
    const std::size_t nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buffer_.size();
      if (!skipping_ && buffer_.size() > cap_) {
        // Remembers that the rest of this line is still to come, so it is reported only once. With
        // a cap of 8, nine bytes without a newline give the error, and what follows up to the next
        // newline is thrown away.
        skipping_ = true;
        buffer_.clear();
        scanned_ = 0;
        return std::unexpected(fmt::format("event stream line longer than {} bytes", cap_));
      }
      // While skipping, each call empties the buffer, so an endless line cannot make it grow from
      // call to call.
      if (skipping_) {
        buffer_.clear();
        scanned_ = 0;
      }
      return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    if (skipping_) {
      skipping_ = false;  // the end of the over-long line
      continue;
    }
    // Here the whole line is already out of the buffer, so no skipping is needed. The check comes
    // before the "\r" is removed, so that byte counts towards the cap.
    if (line.size() > cap_) {
      return std::unexpected(fmt::format("event stream line longer than {} bytes", cap_));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines of only spaces and tabs are passed over and never reach the caller as records.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    return line;
  }
}

std::optional<std::string> JsonLineSplitter::finish() {
  std::string rest = std::move(buffer_);
  // A moved-from string has unspecified content, so it is cleared explicitly before the splitter
  // can be used again.
  buffer_.clear();
  scanned_ = 0;
  const bool skipped = std::exchange(skipping_, false);
  // The tail of an over-long line is dropped without an error, and so is a last line above the
  // cap. Otherwise a final line without a newline is returned.
  if (skipped || rest.size() > cap_) return std::nullopt;
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  if (rest.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return rest;
}

std::optional<std::string> PullRecordSplitter::finish() {
  std::string rest = std::move(line_);
  line_.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  // A blank remainder is no record. There is no cap check as in JsonLineSplitter::finish, because
  // append already applies the cap.
  if (rest.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return rest;
}

namespace {

std::optional<std::string> pull_text_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A member of the wrong type counts as absent and does not fail the record, unlike in the table
  // readers.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::expected<PullRecord, std::string> decode_pull_record(std::string_view line) {
  auto root = parse_body(line);
  if (!root) return std::unexpected("malformed pull progress record: " + root.error());
  if (!root->is_object()) {
    return std::unexpected(std::string("malformed pull progress record: expected an object"));
  }
  const auto& o = root->get_object();
  PullRecord out;
  out.status = pull_text_member(o, "status");
  out.id = pull_text_member(o, "id");
  out.progress = pull_text_member(o, "progress");
  const auto* detail = o.if_contains("errorDetail");
  const auto* error = o.if_contains("error");
  if (detail != nullptr && detail->is_object()) {
    // The message in errorDetail takes precedence; the plain "error" text is used only when this
    // gives none. {"error":"denied"} alone gives "denied".
    out.error = pull_text_member(detail->get_object(), "message");
  }
  if (!out.error && error != nullptr && error->is_string())
    out.error = std::string(error->get_string());
  // An error member of another shape still ends the pull: taking it for progress would report a
  // failed pull as a success.
  const bool has_error =
      (error != nullptr && !error->is_null()) || (detail != nullptr && !detail->is_null());
  // Makes sure a failed pull carries a non-empty text: {"error":{}} and {"errorDetail":{}} both
  // get this one. Members that are null are no error, so {"error":null} leaves out.error unset.
  if (has_error && (!out.error || out.error->empty())) {
    out.error = std::string("the daemon reported a pull error without a message");
  }
  return out;
}

}  // namespace zorv::docker
