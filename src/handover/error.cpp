/*
 * Turns hand-over failures into text. An ErrorSource keeps an errno as an error code beside its
 * message, or an empty code when only text is known. HandoverError::to_string builds one line from
 * whichever alternative is held, and source() points into the error itself, so the pointer must
 * not outlive it.
 */
#include "handover/error.h"

#include <fmt/format.h>

#include <type_traits>

namespace zorv::handover {

ErrorSource ErrorSource::from_errno(int err) {
  std::error_code code(err, std::generic_category());
  return ErrorSource{code, code.message()};
}

ErrorSource ErrorSource::from_text(std::string text) { return ErrorSource{{}, std::move(text)}; }

std::string duration_debug_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero, so the cast cannot wrap to a huge value and the text is
  // "0ns".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  // The largest unit the value reaches, with the rest as a fraction whose trailing zeros go.
  auto with_unit = [ns](std::uint64_t per_unit, int digits, std::string_view unit) {
    std::string out = std::to_string(ns / per_unit);
    std::uint64_t rest = ns % per_unit;
    if (rest != 0) {
      // Padding to the unit's full width keeps the leading zeros: 1,050,000,000 ns leaves
      // 50000000, padded to 050000000 and trimmed to "1.05s", where the bare rest would give
      // "1.5s".
      std::string fraction = fmt::format("{:0{}}", rest, digits);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      out += "." + fraction;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_unit(1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_unit(1'000'000, 6, "ms");
  if (ns >= 1'000) return with_unit(1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string HandoverError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, State> || std::is_same_v<T, Storage> ||
                      std::is_same_v<T, Systemd>) {
          return e.text;
        } else if constexpr (std::is_same_v<T, OperatorAborted>) {
          return "worker handover was aborted by the operator";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return fmt::format(
              "timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
              duration_debug_text(e.timeout), e.operation, e.generation,
              handover_state_name(e.last_state), e.remediation);
        } else {
          // Handles the alternatives that have both a context and a source; a new alternative
          // lacking either member fails to compile here.
          return e.context + ": " + e.source.text;
        }
      },
      v);
}

const ErrorSource* HandoverError::source() const {
  if (const auto* e = std::get_if<RecordIo>(&v)) return &e->source;
  if (const auto* e = std::get_if<RecordEncoding>(&v)) return &e->source;
  if (const auto* e = std::get_if<SystemdIo>(&v)) return &e->source;
  return nullptr;
}

}  // namespace zorv::handover
