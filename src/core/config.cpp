#include "core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>

#include "common/crypto/crypto.h"
#include "common/env/env.h"
#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/decimal.h"
#include "common/text/text.h"
#include "core/log_targets.h"

namespace zorv {
namespace {

// The node-id file may sit in a world-writable directory (/tmp): a symbolic link, a hard link,
// a FIFO or a file someone else owns there is neither trusted nor written through.
fs::PrivateFileChecks node_id_file_checks(int flags) {
  fs::PrivateFileChecks checks;
  checks.flags = flags | O_NONBLOCK;  // a FIFO must not block the open
  checks.create_mode = 0644;
  checks.regular = true;
  checks.single_link = true;
  checks.owner_root_or_euid = true;
  return checks;
}

// The first bare word of ZORV_LOG that is neither a level nor a target of this worker, if any.
// The grammar takes such a word for a target, which then matches nothing.
std::optional<std::string> unknown_log_word(std::string_view directives) {
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view word = text::trim(directives.substr(0, comma));
    if (!word.empty() && word.find_first_of("=[") == std::string_view::npos &&
        !is_worker_log_target(word)) {
      // A level parses to a filter that names no target.
      const auto alone = log::parse_filter(word);
      if (!alone || !alone->targets.empty()) return std::string(word);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    directives.remove_prefix(comma + 1);
  }
}

std::optional<std::string> read_node_id_file(const std::filesystem::path& path) {
  auto fd = fs::open_private(path, node_id_file_checks(O_RDONLY));
  if (!fd) return std::nullopt;
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = fs::read_some(fd->get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(content)) return std::nullopt;
  auto id = text::trim(content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// A failure only means a fresh id at the next start, so it is not reported.
void write_node_id_file(const std::filesystem::path& path, std::string_view id) {
  // Truncated only after the checks passed, never through O_TRUNC on an unchecked inode.
  auto fd = fs::open_private(path, node_id_file_checks(O_WRONLY | O_CREAT));
  if (!fd) return;
  if (::ftruncate(fd->get(), 0) != 0) return;
  (void)fs::write_all(fd->get(), id);
}

std::optional<std::string_view> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::string> env_exact(const char* name) {
  auto value = raw_env(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> env_text(const char* name, std::string_view instead) {
  auto value = raw_env(name);
  if (!value) return std::nullopt;
  if (!text::is_valid_utf8(*value)) {
    env::warn_setting(name, *value, "is not valid UTF-8", instead);
    return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::string> env_nonempty(const char* name, std::string_view instead) {
  auto value = env_text(name, instead);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_not_blank(const char* name, std::string_view instead) {
  auto value = env_text(name, instead);
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

std::uint16_t env_port_or_default(const char* name, std::uint16_t fallback,
                                  std::optional<std::uint16_t> (*parse)(std::string_view)) {
  auto value = raw_env(name);
  if (!value) return fallback;
  if (auto port = parse(*value)) return *port;
  env::warn_setting(name, *value, "is not a port number", std::to_string(fallback));
  return fallback;
}

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t min, std::uint64_t max,
                                        std::string_view instead) {
  auto value = raw_env(name);
  if (!value) return std::nullopt;
  const auto parsed = text::parse_decimal_u64(*value);
  if (parsed && *parsed >= min && *parsed <= max) return *parsed;
  env::warn_setting(name, *value, fmt::format("is not a number from {} to {}", min, max), instead);
  return std::nullopt;
}

std::uint64_t env_number_or_default(const char* name, std::uint64_t fallback, std::uint64_t min,
                                    std::uint64_t max) {
  return env_number(name, min, max, std::to_string(fallback)).value_or(fallback);
}

std::optional<std::string_view> env_choice(const char* name,
                                           std::initializer_list<std::string_view> choices,
                                           std::string_view fallback, ChoiceMatch match) {
  auto value = raw_env(name);
  if (!value || value->empty()) return std::nullopt;
  if (!text::is_valid_utf8(*value)) {
    env::warn_setting(name, *value, "is not valid UTF-8", fallback);
    return fallback;
  }
  const std::string_view given = match.trim ? text::trim(*value) : *value;
  for (std::string_view choice : choices) {
    if (match.ignore_case ? text::iequals(given, choice) : given == choice) return choice;
  }
  std::string problem = "is neither ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) problem += i + 1 == choices.size() ? " nor " : ", ";
    problem += choices.begin()[i];
  }
  env::warn_setting(name, *value, problem, fallback);
  return fallback;
}

log::Filter log_filter_from_env() {
  auto directives = raw_env("ZORV_LOG");
  if (!directives || directives->empty() || !text::is_valid_utf8(*directives)) return {};
  // A bare word the grammar takes for a target that matches nothing would leave every other
  // target off: the worker would say nothing at all.
  if (unknown_log_word(*directives)) return {};
  return log::parse_filter(*directives).value_or(log::Filter{});
}

log::Format log_format_from_env() {
  auto format = raw_env("ZORV_LOG_FORMAT");
  const bool json =
      format && text::is_valid_utf8(*format) && text::iequals(text::trim(*format), "json");
  return json ? log::Format::kJson : log::Format::kText;
}

void init_logging_from_env() {
  // Warned about once the logger exists, so that the warnings come out in the chosen format.
  if (log::init_logging(log_filter_from_env(), log_format_from_env())) warn_log_settings();
}

void warn_log_settings() {
  if (auto directives = env_nonempty("ZORV_LOG", "info");
      directives && !log::parse_filter(*directives)) {
    env::warn_setting("ZORV_LOG", *directives, "is not a valid filter", "info");
  } else if (auto word = directives ? unknown_log_word(*directives) : std::nullopt) {
    env::warn_setting(
        "ZORV_LOG", *directives,
        fmt::format("has '{}', which is neither a log level nor a target of this worker", *word),
        "info");
  }
  (void)env_choice("ZORV_LOG_FORMAT", {"text", "json"}, "text",
                   {.ignore_case = true, .trim = true});
}

bool is_usable_controller_url(std::string_view url) {
  // The prefixes the session's address parser drops; an entry without one needs its port, or it
  // is more likely a typo than a host name.
  std::string_view rest = url;
  bool has_scheme = false;
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      has_scheme = true;
      break;
    }
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = authority.find(':');
  if (colon == 0 || authority.empty()) return false;
  if (colon == std::string_view::npos) return has_scheme;
  auto port = text::parse_port(authority.substr(colon + 1));
  return port && *port != 0;
}

std::vector<std::string> parse_controller_urls(std::string_view text) {
  std::vector<std::string> urls;
  while (true) {
    auto comma = text.find(',');
    auto piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return urls;
}

namespace {
bool is_empty_json_object(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  return !ec && value.is_object() && value.get_object().empty();
}
}  // namespace

std::map<std::string, std::string> parse_node_labels(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  std::map<std::string, std::string> labels;
  for (const auto& [key, v] : value.get_object()) {
    if (!v.is_string()) return {};
    labels[std::string(key)] = std::string(v.get_string());
  }
  return labels;
}

WorkerConfig read_worker_config() {
  WorkerConfig config;
  // Whether addresses were given decides the default of discovery, even when none is usable: a
  // worker told where its controller is must not start broadcasting because of a typo.
  bool urls_given = false;
  if (auto urls = env_nonempty("ZORV_CONTROLLER_URLS", "no controller address")) {
    for (auto& url : parse_controller_urls(*urls)) {
      urls_given = true;
      if (is_usable_controller_url(url)) {
        config.controller_urls.push_back(std::move(url));
      } else {
        env::warn_setting("ZORV_CONTROLLER_URLS", url,
                          "entry is not a controller URL with a valid port",
                          "the other entries (this one is skipped)");
      }
    }
  }
  if (auto labels = env_nonempty("NODE_LABELS", "no labels")) {
    config.node_labels = parse_node_labels(*labels);
    if (config.node_labels.empty() && !is_empty_json_object(*labels)) {
      env::warn_setting("NODE_LABELS", *labels, "is not a JSON object of strings", "no labels");
    }
  }
  // Only the exact "false" turns discovery off; anything but "true" is warned about.
  if (auto discovery = env_choice("DISCOVERY_ENABLED", {"true", "false"}, "true")) {
    config.discovery_enabled = *discovery != "false";
  } else {
    config.discovery_enabled = !urls_given;
  }
  config.controller_urls_given = urls_given;
  config.cluster = env_nonempty("ZORV_CLUSTER", "default").value_or("default");
  config.discovery_port = env_port_or_default("ZORV_DISCOVERY_PORT", kDefaultDiscoveryPort);
  config.display_name = env_nonempty("NODE_DISPLAY_NAME", "the host name").value_or("");
  config.health_port = env_port_or_default("ZORV_WORKER_HEALTH_PORT", kDefaultHealthPort);
  config.health_bind = env_nonempty("ZORV_HEALTH_BIND", "127.0.0.1").value_or("127.0.0.1");
  if (auto file = env_nonempty("ZORV_SELF_ENROLL_FILE", "no local enrollment file")) {
    config.self_enroll_file = *file;
  }
  config.node_id = load_node_id();
  return config;
}

std::filesystem::path node_id_path() {
  const std::filesystem::path fallback = env::fixed_path("/tmp/.gpu-zorvane-node-id");
  // systemd gives a unit without User= no HOME, and Debian empties /tmp at boot: without a warning
  // the node would quietly take a new id after every reboot.
  const std::string instead = fmt::format(
      "{} for the node id, which a reboot may delete (set HOME or NODE_ID)", fallback.string());
  if (!raw_env("HOME")) {
    env::warn_setting("HOME", "", "is not set", instead);
    return fallback;
  }
  // An empty HOME still counts: it names "/.gpu-zorvane-node-id".
  if (auto home = env_text("HOME", instead)) return *home + "/.gpu-zorvane-node-id";
  return fallback;
}

std::string load_node_id() {
  if (auto id = env_nonempty("NODE_ID", "the node-id file")) return *id;
  auto path = node_id_path();
  if (auto id = read_node_id_file(path)) return *id;
  std::string id = crypto::uuid_v4();
  write_node_id_file(path, id);
  return id;
}

}  // namespace zorv
