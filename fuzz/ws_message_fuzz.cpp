// Controller frames: the envelope reader and, on every envelope that reads, the payload readers.
// Whatever reads must write back and read again to the same value (a message's equality leaves
// out the parse note of a repeated key, which the written text no longer has).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/read.h"
#include "core/ws_message.h"

namespace {

// The parser reads an out-of-range number such as 1e400 as an infinity, which the writer prints as
// null: such a frame cannot come back the same.
bool has_non_finite(const boost::json::value& v) {
  if (const double* d = v.if_double()) return !std::isfinite(*d);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (has_non_finite(e)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (has_non_finite(kv.value())) return true;
    }
  }
  return false;
}

template <class T>
void round_trip(const boost::json::value& payload) {
  auto decoded = zorv::json::read<T>(payload);
  if (!decoded) return;
  auto again = zorv::json::read<T>(zorv::json::to_value(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = zorv::parse_ws_message(text);
  if (!message || has_non_finite(message->payload)) return 0;
  const std::string written = zorv::write_ws_message(*message);
  auto reread = zorv::parse_ws_message(written);
  // Equal messages carry the same envelope; the note of a repeated key belongs to the text read,
  // and the writer never repeats a key.
  if (!reread || !(*reread == *message) || reread->payload_repeated_key) std::abort();
  if (zorv::write_ws_message(*reread) != written) std::abort();

  round_trip<zorv::ControllerRegisterAckPayload>(message->payload);
  round_trip<zorv::ControllerRegisterRejectedPayload>(message->payload);
  round_trip<zorv::EvictionAllowedModel>(message->payload);
  round_trip<zorv::CmdEvictionAdviceResponsePayload>(message->payload);
  round_trip<zorv::CmdTransferGrantRefreshResponsePayload>(message->payload);
  return 0;
}
