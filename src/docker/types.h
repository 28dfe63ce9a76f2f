// The parts of Docker Engine API answers the worker reads, and their decoders. Decoding is lenient
// where the daemon is (null for empty lists and maps, absent optional members, unknown members);
// an answer whose shape is wrong where it matters is an error naming the member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::docker {

struct PortSummary {
  std::optional<std::string> ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;  // "tcp", "udp", "sctp"

  bool operator==(const PortSummary&) const = default;
};

// One entry of GET /containers/json.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as listed, with their leading "/"
  std::string image;
  std::string state;  // "running", "exited", ...
  std::vector<PortSummary> ports;
  std::map<std::string, std::string> labels;
  std::string image_id;  // "sha256:..."

  bool operator==(const ContainerSummary&) const = default;
};

struct PortBinding {
  std::string host_ip;
  std::string host_port;  // decimal text as the daemon gives it; may be empty

  bool operator==(const PortBinding&) const = default;
};

// One entry of HostConfig.DeviceRequests.
struct DeviceRequest {
  std::string driver;
  std::vector<std::string> device_ids;  // as given at creation: indices or UUIDs

  bool operator==(const DeviceRequest&) const = default;
};

// GET /containers/{id}/json, the members the worker uses.
struct ContainerInspect {
  std::string id;
  std::string name;  // with its leading "/"
  std::string image;
  bool has_config = false;   // the daemon gave a Config
  std::string config_image;  // the reference the container was created from
  std::map<std::string, std::string> labels;
  std::vector<std::string> config_entrypoint;
  std::vector<std::string> config_cmd;
  std::vector<std::string> config_env;  // "NAME=value"
  bool tty = false;                     // Config.Tty: the log stream is raw, not framed
  bool has_state = false;               // the daemon gave a State
  bool running = false;
  std::string status;
  std::int64_t exit_code = 0;
  bool oom_killed = false;
  std::optional<std::string> health_status;    // State.Health.Status, when the daemon gave one
  std::vector<DeviceRequest> device_requests;  // HostConfig.DeviceRequests
  std::string ip_address;                      // NetworkSettings.IPAddress
  std::map<std::string, std::string> network_ip_addresses;  // network name -> IPAddress
  std::map<std::string, std::vector<PortBinding>> ports;    // "8001/tcp" -> bindings (published)

  bool operator==(const ContainerInspect&) const = default;
};

// One item of the GET /events stream. Every member is optional: the watcher skips what it cannot
// use rather than the whole stream.
struct EventActor {
  std::optional<std::string> id;
  std::optional<std::map<std::string, std::string>> attributes;

  bool operator==(const EventActor&) const = default;
};

struct Event {
  std::optional<std::string> type;  // "container", "image", ...
  std::optional<std::string> action;
  std::optional<EventActor> actor;

  bool operator==(const Event&) const = default;
};

// One item of the GET /events stream: a JSON object on one line.
std::expected<Event, std::string> decode_event(std::string_view line);
// The Id of POST /containers/create.
std::expected<std::string, std::string> decode_create_response(std::string_view body);

// One entry of GET /images/json.
struct ImageSummary {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t size = 0;
  std::int64_t created = 0;  // Unix seconds

  bool operator==(const ImageSummary&) const = default;
};

// GET /info, the members the worker uses.
struct SystemInfo {
  // The storage driver's status as lists of texts (normally [name, value] pairs); none when the
  // daemon gives none.
  std::optional<std::vector<std::vector<std::string>>> driver_status;

  bool operator==(const SystemInfo&) const = default;
};

// GET /images/{name}/json, the members the worker uses.
struct ImageInspect {
  std::string id;  // "sha256:..."; empty when the daemon gave none

  bool operator==(const ImageInspect&) const = default;
};

// One record of the progress stream of POST /images/create.
struct PullRecord {
  std::optional<std::string> status;
  std::optional<std::string> id;        // the layer
  std::optional<std::string> progress;  // the daemon's progress bar text
  // The pull failed: "errorDetail".message, else "error" (a record with either ends the pull).
  std::optional<std::string> error;

  bool operator==(const PullRecord&) const = default;
};

// The longest record line accepted in a pull's progress stream; the stream itself has no cap.
inline constexpr std::size_t kPullRecordLineCap = 64 * 1024;

// Cuts a pull's progress stream into record lines as its bytes arrive. Blank lines are skipped;
// the last line may end without a line break (finish()).
class PullRecordSplitter {
 public:
  explicit PullRecordSplitter(std::size_t line_cap = kPullRecordLineCap) : cap_(line_cap) {}
  // Adds bytes and hands every completed line to `on_line` (a callable taking std::string_view
  // and giving bool: false stops). Fails with a text when a line passes the cap.
  template <class OnLine>
  std::expected<bool, std::string> feed(std::string_view bytes, OnLine&& on_line);
  // The unterminated rest, if any; the splitter is empty afterwards.
  std::optional<std::string> finish();

 private:
  std::expected<void, std::string> append(std::string_view piece);

  std::size_t cap_;
  std::string line_;
};

// Cuts the multiplexed stream of a container's logs into pieces of frames as its bytes arrive.
// Each frame is an 8-byte header (the stream: 0 stdin, 1 stdout, 2 stderr; three unused bytes; the
// payload's length as a big-endian 32-bit number) and its payload; a frame may be handed on in
// several pieces. A container with a TTY has no frames: every byte is stdout (`raw`).
class LogFrameSplitter {
 public:
  explicit LogFrameSplitter(bool raw) : raw_(raw) {}
  // Hands every payload piece of `bytes` to `on_piece(std::uint8_t stream, std::string_view)`.
  template <class OnPiece>
  void feed(std::string_view bytes, OnPiece&& on_piece);
  // True when the bytes so far end inside a frame (its header or its payload).
  bool inside_frame() const { return header_size_ > 0 || remaining_ > 0; }

 private:
  bool raw_;
  std::uint8_t header_[8] = {};
  std::size_t header_size_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint8_t stream_ = 1;
};

// Cuts a stream of JSON lines (the event stream) into lines as its bytes arrive. A line longer
// than the cap is not kept: it is reported once as an error and skipped up to its end, and the
// lines after it are read as usual. Blank lines are skipped.
class JsonLineSplitter {
 public:
  explicit JsonLineSplitter(std::size_t line_cap) : cap_(line_cap) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, or the error of a line past the cap; none until more bytes come.
  std::optional<std::expected<std::string, std::string>> next();
  // The unterminated rest once the stream has ended, if any.
  std::optional<std::string> finish();

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
  bool skipping_ = false;    // inside a line past the cap, already reported
};

// A record line: a JSON object. Unknown members are ignored; members of the wrong type are too
// (progress texts are informational), except an error that is present but not a string, which is
// reported as such so that a failure is never taken for progress.
std::expected<PullRecord, std::string> decode_pull_record(std::string_view line);

// Decoding failures are texts naming the member ("[3].Names: expected an array of strings").
std::expected<std::vector<ContainerSummary>, std::string> decode_container_list(
    std::string_view body);
std::expected<ContainerInspect, std::string> decode_container_inspect(std::string_view body);
std::expected<std::vector<ImageSummary>, std::string> decode_image_list(std::string_view body);
std::expected<SystemInfo, std::string> decode_system_info(std::string_view body);
std::expected<ImageInspect, std::string> decode_image_inspect(std::string_view body);
// The "message" member of an error body, none when the body has none.
std::optional<std::string> decode_error_message(std::string_view body);

template <class OnLine>
std::expected<bool, std::string> PullRecordSplitter::feed(std::string_view bytes,
                                                          OnLine&& on_line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (auto added = append(bytes); !added) return std::unexpected(std::move(added.error()));
      return true;
    }
    if (auto added = append(bytes.substr(0, nl)); !added) {
      return std::unexpected(std::move(added.error()));
    }
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!on_line(std::string_view(line))) return false;
  }
  return true;
}

template <class OnPiece>
void LogFrameSplitter::feed(std::string_view bytes, OnPiece&& on_piece) {
  if (raw_) {
    if (!bytes.empty()) on_piece(std::uint8_t{1}, bytes);
    return;
  }
  while (!bytes.empty()) {
    if (remaining_ == 0) {
      const std::size_t take = std::min(bytes.size(), sizeof header_ - header_size_);
      for (std::size_t i = 0; i < take; ++i)
        header_[header_size_ + i] = static_cast<std::uint8_t>(bytes[i]);
      header_size_ += take;
      bytes.remove_prefix(take);
      if (header_size_ < sizeof header_) return;
      header_size_ = 0;
      stream_ = header_[0];
      remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                   (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
      continue;
    }
    const std::size_t take = std::min<std::size_t>(bytes.size(), remaining_);
    remaining_ -= static_cast<std::uint32_t>(take);
    on_piece(stream_, bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

}  // namespace zorv::docker
