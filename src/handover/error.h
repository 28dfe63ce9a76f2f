// The error of every hand-over operation, with the display texts that reach logs and, as command
// errors, the controller.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "handover/record.h"

namespace zorv::handover {

// The operating-system or library failure under a RecordIo, RecordEncoding or SystemdIo error.
struct ErrorSource {
  std::error_code code;  // empty for a failure without an errno
  std::string text;

  static ErrorSource from_errno(int err);
  static ErrorSource from_text(std::string text);
};

struct HandoverError {
  struct State {
    std::string text;
  };
  struct OperatorAborted {};
  struct Timeout {
    std::string operation;
    std::string generation;
    std::chrono::nanoseconds timeout{};
    HandoverState last_state = HandoverState::kPrepared;
    std::string remediation;
  };
  struct Storage {
    std::string text;
  };
  struct RecordIo {
    std::string context;
    ErrorSource source;
  };
  struct RecordEncoding {
    std::string context;
    ErrorSource source;
  };
  struct Systemd {
    std::string text;
  };
  struct SystemdIo {
    std::string context;
    ErrorSource source;
  };

  using Variant = std::variant<State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding,
                               Systemd, SystemdIo>;
  Variant v;

  template <class T>
  HandoverError(T alt) : v(std::move(alt)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  std::string to_string() const;
  // The underlying cause of RecordIo, RecordEncoding and SystemdIo; none for the others.
  const ErrorSource* source() const;
};

template <class T>
using HandoverResult = std::expected<T, HandoverError>;

// A duration as "300s", "1.5s", "250ms", "20µs" or "7ns".
std::string duration_debug_text(std::chrono::nanoseconds d);

}  // namespace zorv::handover
