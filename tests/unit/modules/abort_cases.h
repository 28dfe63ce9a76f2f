// What the shared abort test (abort_all_test.cpp) needs to take every command of a module into its
// work. The test finds the modules and their commands in the module table by itself; each module
// that is not a shell registers its cases once, in its own test folder:
//
//   [[maybe_unused]] const bool kLedAbortCases =
//       zorv::test::register_abort_cases("led", [](const std::filesystem::path& dir) {
//         return std::make_unique<LedAbortCases>(dir);
//       });
//
// A module without registered cases, or a command without a case, fails the test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"
#include "modules/registry.h"

namespace zorv::test {

struct AbortCase {
  // A payload that gets past validation into the command's work.
  std::string payload;
  // The command does not end by itself once it waits for something outside (a reply, a loop of
  // the module's, a lock): it is aborted as soon as it has nothing left to run but that wait. The
  // text says what it waits for.
  std::optional<std::string> waits_for;
  // The command has no work to abort: it answers at once (the text says why). The test checks
  // that it answers while a blocking job is held.
  std::optional<std::string> answers_at_once;
};

inline AbortCase abort_in_jobs(std::string payload) {
  return {std::move(payload), std::nullopt, std::nullopt};
}
inline AbortCase abort_in_wait(std::string payload, std::string what) {
  return {std::move(payload), std::move(what), std::nullopt};
}
inline AbortCase answers_at_once(std::string payload, std::string why) {
  return {std::move(payload), std::nullopt, std::move(why)};
}
inline const std::string kNotBuiltYet = "not built yet: it answers \"not implemented\"";

// The files, fake services and settings a module's commands need. One per module, kept for all
// its commands; a command is run several times (aborted in each of its blocking jobs in turn).
class AbortCases {
 public:
  virtual ~AbortCases() = default;
  // Called before every run of `command`, with a fresh session context (and module) to fill in:
  // put back whatever an earlier run changed. None when the module has no case for the command.
  virtual std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) = 0;
  // What the module is built from for each run (a Docker client, say); none by default.
  virtual modules::SessionModuleInputs inputs() { return {}; }
};

// `dir`: a private directory for the module's files, removed after the test.
using AbortCasesFactory =
    std::function<std::unique_ptr<AbortCases>(const std::filesystem::path& dir)>;

inline std::map<std::string, AbortCasesFactory, std::less<>>& abort_cases_registry() {
  static std::map<std::string, AbortCasesFactory, std::less<>> registry;
  return registry;
}

// A module whose cases are fixed payloads; `refresh` (optional) puts back before each run what an
// earlier run changed and fills in the context.
class FixedAbortCases : public AbortCases {
 public:
  using Refresh = std::function<void(ModuleContext&)>;
  explicit FixedAbortCases(std::map<std::string, AbortCase, std::less<>> cases,
                           Refresh refresh = nullptr)
      : cases_(std::move(cases)), refresh_(std::move(refresh)) {}

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    auto found = cases_.find(command);
    if (found == cases_.end()) return std::nullopt;
    if (refresh_) refresh_(ctx);
    return found->second;
  }

 private:
  std::map<std::string, AbortCase, std::less<>> cases_;
  Refresh refresh_;
};

inline bool register_abort_cases(std::string module, AbortCasesFactory factory) {
  abort_cases_registry()[std::move(module)] = std::move(factory);
  return true;
}

}  // namespace zorv::test
