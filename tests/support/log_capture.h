// Records what the logger emits while it lives, for tests that check log lines.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/log/log.h"

namespace zorv::test {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
  std::string field;  // the text of the field the capture was asked for, empty when absent
  std::map<std::string, std::string> fields = {};  // every field's text by key
};

class LogCapture {
 public:
  // The lines live apart from the capture: a thread that took the observer just before the capture
  // ended may still hand it a line.
  explicit LogCapture(std::string field_key = "") : state_(std::make_shared<State>()) {
    log::set_observer([key = std::move(field_key), state = state_](const log::Record& r) {
      std::string field;
      std::map<std::string, std::string> fields;
      for (const auto& f : r.fields) {
        if (f.key == key) field = field_text(f.value);
        fields.insert_or_assign(std::string(f.key), field_text(f.value));
      }
      std::lock_guard lock(state->mutex);
      state->lines.push_back(
          {r.level, std::string(r.target), std::string(r.message), field, std::move(fields)});
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  // How many lines carry exactly this message (of `target` only, when one is given).
  std::size_t count(std::string_view message, std::string_view target = {}) const {
    std::lock_guard lock(state_->mutex);
    const auto& lines = state_->lines;
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.message == message && (target.empty() || l.target == target);
    }));
  }

 private:
  // Texts as they are; numbers and booleans as the text log shows them.
  static std::string field_text(const log::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            std::ostringstream out;
            out << v;
            return out.str();
          } else {
            return std::to_string(v);
          }
        },
        value.v);
  }

  struct State {
    std::mutex mutex;
    std::vector<LoggedLine> lines;
  };

  std::shared_ptr<State> state_;
};

}  // namespace zorv::test
