/*
 * Reads environment variables and keeps a bad setting from being logged on every read. nonempty
 * builds on get_text, which folds absent and wrongly encoded values into one nullopt. warn_setting
 * first asks first_warning_about, which records name and value pairs in a process-wide set guarded
 * by a mutex.
 */
#include "common/env/env.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv::env {
namespace {

constexpr std::string_view kSettingsTarget = "gpu_zorvane_worker::config";

struct WarnedSettings {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> seen;
};

WarnedSettings& warned_settings() {
  static auto* warned = new WarnedSettings();  // never destroyed: read by late tasks at exit
  return *warned;
}

}  // namespace

bool first_warning_about(std::string_view name, std::string_view value) {
  auto& warned = warned_settings();
  std::lock_guard lock(warned.mutex);
  // emplace tells whether the pair was new, so check and record are one step under the lock: FOO=x
  // warns once, and a later FOO=y warns again.
  return warned.seen.emplace(std::string(name), std::string(value)).second;
}

void warn_setting(std::string_view name, std::string_view value, std::string_view problem,
                  std::string_view instead) {
  if (!first_warning_about(name, value)) return;
  log::warn(kSettingsTarget, fmt::format("{} {}, using {}", name, problem, instead),
            {{"variable", name}, {"value", value}});
}

void forget_setting_warnings() {
  auto& warned = warned_settings();
  std::lock_guard lock(warned.mutex);
  warned.seen.clear();
}

std::optional<std::string> get_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonempty(const char* name) {
  auto value = get_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace zorv::env
