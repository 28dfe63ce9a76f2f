/*
 * Talks to containerd over its Unix socket: picks a socket that accepts connections, wraps it in a
 * gRPC channel, and makes unary calls or streams a blob through it. The waiting is done in jobs on
 * the blocking pool while coroutines await their results. read_content starts a call and hands its
 * state to a ContentReadStream, whose next() yields one decoded message at a time with the bytes
 * viewed in place. As another way to a blob, content_store_root asks containerd where its store
 * lies, remembered per socket, and open_content_file opens the file there.
 */
#include "gateway/containerd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/slice.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>

#include "common/async/detached_job.h"
#include "common/async/runtime.h"
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "core/config.h"
#include "gateway/proto/containerd_content.pb.h"
#include "gateway/proto/containerd_plugins.pb.h"

namespace zorv::gateway {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using MessageLite = google::protobuf::MessageLite;

namespace {

// gRPC parses the target as a URI and percent-decodes its path: escape what is not plain.
std::string unix_target(const stdfs::path& socket) {
  // For example, "/run/a b.sock" becomes "unix:/run/a%20b.sock". A literal '%' is escaped too, as
  // "%25", so decoding gives back the exact path.
  std::string target = "unix:";
  for (unsigned char c : socket.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      target += static_cast<char>(c);
    } else {
      target += fmt::format("%{:02X}", c);
    }
  }
  return target;
}

std::shared_ptr<grpc::Channel> make_channel(const stdfs::path& socket) {
  grpc::ChannelArguments args;
  // Our own connection, closed when this channel goes, not one shared process-wide.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel(unix_target(socket), grpc::InsecureChannelCredentials(), args);
  // The last holder is often a handler on a runtime thread, and destroying a channel joins
  // gRPC's callback thread: the channel goes on the blocking pool.
  grpc::Channel* raw = channel.get();
  // The returned pointer only borrows the channel; the deleter's capture is the real owner. When
  // the last holder goes, ownership moves into an empty job, and the channel is destroyed together
  // with that job. The lambda is mutable because it moves its capture out.
  return std::shared_ptr<grpc::Channel>(raw, [kept = std::move(channel)](grpc::Channel*) mutable {
    async::post_detached_blocking([last = std::move(kept)] {});
  });
}

// Whether something accepts connections at `socket`; the connection error otherwise. gRPC opens
// its connections lazily and keeps their errors to itself, so we try one of our own first.
asio::awaitable<std::expected<void, std::string>> try_connect(const stdfs::path& socket) {
  // sun_path must also hold the terminating NUL, so a path that fills the array is refused as
  // well. Asio would throw for such a path; checking first keeps this an ordinary error.
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(std::string("socket path too long"));
  }
  // This socket only probes: it closes when the coroutine ends, and the gRPC channel makes its own
  // connection later.
  asio::local::stream_protocol::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket.native()),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// The path as text for an error message: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path(const stdfs::path& path) {
  std::string_view in = path.native();
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    // The lead byte gives only a guess at the length. A stray continuation byte (0x80 to 0xBF)
    // gets 2 here and then fails the validity check, as does a malformed or cut sequence.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len <= in.size() && text::is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, so valid text after it survives: the bytes 'a', 0xFF, 'b'
      // become 'a', U+FFFD, 'b'.
      ++i;
    }
  }
  return out;
}

// `job` on the blocking pool, within the channel's share when it has one.
template <class F>
asio::awaitable<std::invoke_result_t<F>> channel_job(
    const ContainerdChannel& channel, F job,
    std::source_location where = std::source_location::current()) {
  // The caller's source location is passed along, so the job is attributed to the place that
  // called channel_job and not to this helper.
  if (auto* share = channel.share()) return async::blocking(*share, std::move(job), where);
  return async::blocking(std::move(job), where);
}

}  // namespace

std::vector<stdfs::path> find_containerd_socket() {
  std::vector<stdfs::path> out;
  // The configured socket goes first because candidates are tried in order; the defaults still
  // follow it as fallbacks.
  if (auto value = env_not_blank("ZORV_CONTAINERD_SOCKET", "the default sockets")) {
    out.emplace_back(*value);
  }
  out.emplace_back("/run/containerd/containerd.sock");
  out.emplace_back("/run/docker/containerd/containerd.sock");
  return out;
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel() {
  // Not a coroutine itself: it returns the other overload's awaitable, which owns the candidate
  // list by value.
  return connect_containerd_channel(find_containerd_socket());
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel(
    std::vector<stdfs::path> candidates) {
  // Holds one entry per path that exists but does not accept a connection. An empty list at the
  // end therefore means that no candidate could be found by stat.
  std::vector<std::string> failures;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto connected = co_await try_connect(path);
    // The first candidate that accepts wins, and earlier failures are dropped with the list.
    if (connected) co_return ContainerdChannel(make_channel(path), path);
    failures.push_back(fmt::format("{}: {}", lossy_path(path), connected.error()));
  }
  if (failures.empty()) co_return std::unexpected(std::string("containerd socket not found"));
  // Reads like "containerd socket unavailable (/run/containerd/containerd.sock: Permission
  // denied)", with further candidates separated by "; ".
  co_return std::unexpected(
      fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
}

std::string grpc_status_text(int code, std::string_view message) {
  // Indexed by the numeric gRPC status code, so the order must follow that numbering: 5 gives
  // NOT_FOUND and 14 gives UNAVAILABLE.
  static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                              "CANCELLED",
                                                              "UNKNOWN",
                                                              "INVALID_ARGUMENT",
                                                              "DEADLINE_EXCEEDED",
                                                              "NOT_FOUND",
                                                              "ALREADY_EXISTS",
                                                              "PERMISSION_DENIED",
                                                              "RESOURCE_EXHAUSTED",
                                                              "FAILED_PRECONDITION",
                                                              "ABORTED",
                                                              "OUT_OF_RANGE",
                                                              "UNIMPLEMENTED",
                                                              "INTERNAL",
                                                              "UNAVAILABLE",
                                                              "DATA_LOSS",
                                                              "UNAUTHENTICATED"};
  // The sign is tested before the cast, since a negative code would turn into a huge index. Codes
  // outside the table keep their number: 17 becomes "status 17".
  std::string name = code >= 0 && static_cast<std::size_t>(code) < kNames.size()
                         ? std::string(kNames[static_cast<std::size_t>(code)])
                         : fmt::format("status {}", code);
  if (message.empty()) return name;
  return fmt::format("{}: {}", name, message);
}

std::string ContainerdCallError::text() const {
  // A connection that never became ready is described by its transport message alone; the status
  // code adds nothing there.
  if (kind == Kind::kNotReady) return "containerd service unavailable: " + message;
  return grpc_status_text(code, message);
}

namespace detail {

namespace {

// Blocks the calling thread until the channel is connected, a connection attempt fails or `until`
// passes, so it belongs in a blocking pool job. A false result does not say which of the latter
// two happened.
bool wait_until_ready(grpc::Channel& channel, std::chrono::system_clock::time_point until) {
  auto state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // A failed connection attempt: give up now rather than ride gRPC's reconnect back-off.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, until)) return false;
    // Asking with try_to_connect again makes a channel that has fallen back to idle start another
    // attempt, where otherwise the loop would just wait for the deadline.
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return true;
}

std::expected<void, ContainerdCallError> run_unary_call(const ContainerdChannel& channel,
                                                        const std::string& method,
                                                        const MessageLite& request,
                                                        MessageLite& response,
                                                        std::chrono::milliseconds deadline) {
  // One point in time bounds both the connecting and the call: with a deadline of 10 s, 3 s spent
  // connecting leave 7 s for the answer.
  const auto until = std::chrono::system_clock::now() + deadline;
  const auto& grpc_channel = channel.grpc_channel();
  // A false result does not return early: the call is still made, because its status carries the
  // transport error that the channel state does not give.
  const bool ready = wait_until_ready(*grpc_channel, until);

  grpc::ClientContext context;
  context.set_deadline(until);
  context.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
  grpc::TemplatedGenericStub<MessageLite, MessageLite> stub(grpc_channel);
  std::promise<grpc::Status> finished;
  auto status_future = finished.get_future();
  // Without wait-for-ready a channel that is not ready fails the call at once, with the
  // transport error as the status message.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&finished](grpc::Status status) { finished.set_value(std::move(status)); });
  // Blocks this pool thread until the callback has delivered the status. The call uses the
  // context, request, response and promise by address, so they must outlive it.
  const grpc::Status status = status_future.get();
  if (status.ok()) return {};
  const auto code = status.error_code();
  // Both conditions are needed. UNAVAILABLE on a channel that was ready means that the connection
  // was lost or the server refused, and stays kStatus; other codes are statuses even if the
  // channel became ready only after the wait.
  if (!ready &&
      (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return std::unexpected(ContainerdCallError{ContainerdCallError::Kind::kNotReady,
                                               static_cast<int>(code), status.error_message()});
  }
  return std::unexpected(ContainerdCallError{ContainerdCallError::Kind::kStatus,
                                             static_cast<int>(code), status.error_message()});
}

}  // namespace

asio::awaitable<std::expected<void, ContainerdCallError>> unary_call(
    ContainerdChannel channel, std::string method, std::shared_ptr<const MessageLite> request,
    std::shared_ptr<MessageLite> response, std::chrono::milliseconds deadline) {
  // Read before the channel is moved into the job below; afterwards `channel` must not be used
  // here.
  async::PoolShare* share = channel.share();
  // The job owns the channel, method and both messages, so a running call does not depend on what
  // the awaiting coroutine still holds.
  auto job = [channel = std::move(channel), method = std::move(method),
              request = std::move(request), response = std::move(response),
              deadline] { return run_unary_call(channel, method, *request, *response, deadline); };
  if (share) {
    auto call = async::blocking(*share, std::move(job));
    co_return co_await std::move(call);
  }
  auto call = async::blocking(std::move(job));
  co_return co_await std::move(call);
}

}  // namespace detail

std::uint64_t ContentReadMessage::size() const {
  // The data of one message may be split over several pieces, so its length is their sum; no data
  // gives 0.
  std::uint64_t total = 0;
  for (const auto& piece : data) total += piece.size();
  return total;
}

namespace {

// Reads protobuf wire format across the pieces of a received message.
class WireReader {
 public:
  // settle() runs at once so that leading empty pieces are passed and the position invariant holds
  // from the start.
  explicit WireReader(std::span<const std::string_view> pieces) : pieces_(pieces) { settle(); }

  // Between calls the position is either at the end or on an unread byte of pieces_[piece_]. That
  // is why this comparison suffices and why the readers index without a further check.
  bool at_end() const { return piece_ == pieces_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    // Shifts 0 to 63 allow ten bytes.
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_end()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(pieces_[piece_][pos_]);
      advance(1);
      // The tenth byte has room for bit 63 only; any higher value bit would be lost in the shift.
      if (shift == 63 && (byte & 0x7E) != 0) return std::nullopt;  // beyond 64 bits
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    // Ten bytes were read and the last still announced another one.
    return std::nullopt;
  }

  // Views the next `n` bytes where they lie, one view per piece; false when fewer are left.
  bool view_into(std::uint64_t n, std::vector<std::string_view>& out) {
    while (n > 0) {
      if (at_end()) return false;
      const std::string_view piece = pieces_[piece_].substr(pos_);
      // The minimum is taken in 64 bits, so a huge length from the wire is not cut down before the
      // comparison. With 4 bytes left in this piece and 8 in the next, a request for 10 yields
      // views of 4 and 6.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
      out.push_back(piece.substr(0, take));
      advance(take);
      n -= take;
    }
    return true;
  }

  // Moves like view_into but keeps nothing; skipping 0 bytes succeeds even at the end.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (at_end()) return false;
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, pieces_[piece_].size() - pos_));
      advance(take);
      n -= take;
    }
    return true;
  }

 private:
  // `n` must not pass the end of the current piece; callers limit it to what is left there and
  // loop for the rest.
  void advance(std::size_t n) {
    pos_ += n;
    settle();
  }
  // Moves past exhausted (and empty) pieces.
  void settle() {
    // A loop and not a single step, because several empty pieces may follow each other.
    while (piece_ < pieces_.size() && pos_ >= pieces_[piece_].size()) {
      ++piece_;
      pos_ = 0;
    }
  }

  // Only a view: the caller keeps both the array and the bytes alive while reading.
  std::span<const std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<ContentReadMessage, std::string> decode_read_content_response(
    std::span<const std::string_view> pieces) {
  // Fields absent from the wire keep their defaults, so an empty input decodes to a message
  // without data and is not an error.
  ContentReadMessage message;
  WireReader in(pieces);
  while (!in.at_end()) {
    const auto key = in.varint();
    // A key is the field number shifted left by 3, plus the wire type: 0x12 is field 2 with wire
    // type 2. Field numbers run from 1 to 2^29 - 1.
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1FFFFFFF) {
      return std::unexpected(std::string("bad field key"));
    }
    const std::uint64_t field = *key >> 3;
    const unsigned wire = static_cast<unsigned>(*key & 7);
    if (field == 1 && wire == 0) {
      const auto value = in.varint();
      if (!value) return std::unexpected(std::string("bad offset"));
      // A negative int64 travels as its 64-bit two's complement pattern, and the cast brings the
      // sign back.
      message.offset = static_cast<std::int64_t>(*value);
      continue;
    }
    if (wire == 2) {
      const auto length = in.varint();
      if (!length) return std::unexpected(std::string("bad length"));
      // Other length-delimited fields are skipped by their length, so fields added to the message
      // later do not break the decoding.
      if (field == 2) {
        message.data.clear();  // a repeated singular field: the last one counts
        if (!in.view_into(*length, message.data)) {
          return std::unexpected(std::string("truncated data"));
        }
      } else if (!in.skip(*length)) {
        return std::unexpected(std::string("truncated field"));
      }
      continue;
    }
    // What remains is an unknown field, or a known number with an unexpected wire type. It is
    // stepped over by the size its wire type implies.
    bool skipped = false;
    switch (wire) {
      case 0:
        skipped = in.varint().has_value();
        break;
      case 1:
        skipped = in.skip(8);
        break;
      case 5:
        skipped = in.skip(4);
        break;
      default:  // groups and unknown wire types
        // Leaves `skipped` false: without a known size the next key cannot be found, so the
        // message is rejected.
        break;
    }
    if (!skipped) return std::unexpected(fmt::format("bad field {} of wire type {}", field, wire));
  }
  return message;
}

// One Content/Read call driven through its own completion queue. Each step is a job of the
// blocking pool that waits for one operation; a job owns the state while it runs, so the state
// goes only after the last job, and its teardown finishes a call still open.
struct ContentReadStream::State {
  // The stub is built from the member and not the moved-from parameter, which requires `channel`
  // to be declared before `stub`.
  explicit State(ContainerdChannel c) : channel(std::move(c)), stub(channel.grpc_channel()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // gRPC needs every started operation to complete and the queue to be drained before either is
  // destroyed. An open call is therefore cancelled, its pending read collected and its status
  // fetched, in that order; without the cancel the waits could last as long as the server keeps
  // the stream open.
  ~State() {
    if (call && !finished) {
      context.TryCancel();
      // Finish may not overlap a read: the cancelled read ends first.
      if (read_in_flight) wait();
      grpc::Status status;
      call->Finish(&status, this);
      wait();
    }
    call.reset();
    // After Shutdown, Next returns false only once the queue is empty, so this loop is the drain.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // Waits for the one operation in flight.
  bool wait() {
    // The tag is not looked at, since with one operation at a time the next completion must belong
    // to it. False means that the operation failed, which for a read marks the end of the stream.
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) return false;
    return ok;
  }

  // Ends the call and gives its status as an error, or none when it ended with OK.
  std::optional<ContainerdCallError> finish(bool ready) {
    // No read may be in flight here, or wait() could take the read's completion for that of
    // Finish. Setting `finished` keeps the destructor from finishing the call a second time.
    grpc::Status status;
    call->Finish(&status, this);
    wait();
    finished = true;
    if (status.ok()) return std::nullopt;
    const auto code = status.error_code();
    // The same rule as for unary calls: only a channel that was not ready turns these two codes
    // into kNotReady.
    const bool not_ready = !ready && (code == grpc::StatusCode::UNAVAILABLE ||
                                      code == grpc::StatusCode::DEADLINE_EXCEEDED);
    return ContainerdCallError{
        not_ready ? ContainerdCallError::Kind::kNotReady : ContainerdCallError::Kind::kStatus,
        static_cast<int>(code), status.error_message()};
  }

  ContainerdChannel channel;
  grpc::GenericStub stub;
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  // Null until read_content's job prepares the call; the destructor checks this before it cancels
  // anything.
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  // The next message is asked for as soon as one arrives, so that containerd's stream goes on
  // while the caller sends that one on: `ahead` receives it.
  grpc::ByteBuffer ahead;
  // True while a Read has been issued whose completion has not yet been taken from the queue.
  bool read_in_flight = false;
  bool finished = false;
  std::optional<ContainerdCallError> failure;  // a message that did not decode ended the stream
};

// The stream being replaced is cancelled as in the destructor, so a job blocked on it wakes. The
// self check keeps a self-move from cancelling its own call. The source is left without state, and
// next() must not be called on it.
ContentReadStream& ContentReadStream::operator=(ContentReadStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->context.TryCancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Cancelling wakes a job that waits for a message; the state goes with the last job.
ContentReadStream::~ContentReadStream() {
  if (state_) state_->context.TryCancel();
}

asio::awaitable<std::expected<std::optional<ContentReadMessage>, ContainerdCallError>>
ContentReadStream::next() {
  using Result = std::expected<std::optional<ContentReadMessage>, ContainerdCallError>;
  // The job holds its own reference, so the state survives if the stream is dropped meanwhile.
  // Calls to next() must not overlap: the jobs share the state without a lock and rely on one
  // operation at a time.
  auto job = [state = state_]() -> Result {
    // A decoding failure is kept, so later calls report the same error and do not read on from a
    // cancelled stream.
    if (state->failure) return std::unexpected(*state->failure);
    if (state->finished) return std::nullopt;
    // Only the first call gets here without a read in flight; later ones find the read that their
    // predecessor issued.
    if (!state->read_in_flight) state->call->Read(&state->ahead, state.get());
    // Cleared before the wait because wait() consumes the completion; if the stream has ended,
    // finish() and the destructor must not wait for that read again.
    state->read_in_flight = false;
    if (!state->wait()) {
      // Passes true because the request had already been sent: a connection lost from here on is a
      // status of the call, not a service that was never reached.
      auto ended = state->finish(true);
      if (ended) return std::unexpected(std::move(*ended));
      return std::nullopt;
    }
    grpc::ByteBuffer received;
    // Takes the bytes out and leaves `ahead` empty for the next Read, which starts while this
    // message is still being decoded.
    received.Swap(&state->ahead);
    state->call->Read(&state->ahead, state.get());
    state->read_in_flight = true;
    // The slices share the received bytes with the buffer (a reference each, no copy); the
    // message views them, and holds them, until it is dropped.
    auto slices = std::make_shared<std::vector<grpc::Slice>>();
    // gRPC may keep a small slice's bytes inside the Slice object itself. The views thus need this
    // very vector to stay in place and unchanged, not just the buffer behind it.
    std::vector<std::string_view> pieces;
    if (received.Dump(slices.get()).ok()) {
      pieces.reserve(slices->size());
      for (const auto& slice : *slices) {
        pieces.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    auto decoded = decode_read_content_response(pieces);
    if (!decoded) {
      state->failure = ContainerdCallError{ContainerdCallError::Kind::kStatus,
                                           static_cast<int>(grpc::StatusCode::INTERNAL),
                                           "Failed to parse server response: " + decoded.error()};
      // Ends the read-ahead issued above early; its completion is collected when the state is
      // destroyed.
      state->context.TryCancel();
      return std::unexpected(*state->failure);
    }
    // Ties the slices' lifetime to the message. Moving the shared pointer does not move the
    // vector, so the views stay valid.
    decoded->received = std::move(slices);
    return std::optional<ContentReadMessage>(std::move(*decoded));
  };
  auto reading = channel_job(state_->channel, std::move(job));
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<ContentReadStream, ContainerdCallError>> read_content(
    ContainerdChannel channel, std::string digest) {
  using Result = std::expected<std::shared_ptr<ContentReadStream::State>, ContainerdCallError>;
  // Shared between this coroutine and the job, so the call's state remains alive if the coroutine
  // goes away while the job runs.
  auto state = std::make_shared<ContentReadStream::State>(std::move(channel));
  auto job = [state, digest = std::move(digest)]() -> Result {
    containerd::services::content::v1::ReadContentRequest request;
    request.set_digest(digest);
    // Offset 0 and size 0 ask for the whole blob.
    request.set_offset(0);
    request.set_size(0);
    const std::string wire = request.SerializeAsString();
    // The deadline limits only the connecting. The context gets none, so a long transfer is not
    // cut off by it. As with unary calls, an unready channel still makes the call to obtain its
    // error text.
    const bool ready = detail::wait_until_ready(
        *state->channel.grpc_channel(), std::chrono::system_clock::now() + kContainerdCallDeadline);
    state->context.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
    state->call =
        state->stub.PrepareCall(&state->context, std::string(kContentReadMethod), &state->cq);
    // Starting is an operation with its own completion, which is collected before the write so
    // that two are never outstanding together.
    state->call->StartCall(state.get());
    bool sent = state->wait();
    if (sent) {
      grpc::Slice slice(wire.data(), wire.size());
      grpc::ByteBuffer message(&slice, 1);
      // WriteLast also closes the sending side, as this one message is the entire request.
      state->call->WriteLast(message, grpc::WriteOptions(), state.get());
      sent = state->wait();
    }
    if (!sent) {
      auto ended = state->finish(ready);
      // The call can end with OK although the request was not sent. An error is made up for that
      // case, because the caller would otherwise receive a stream whose call is already finished.
      if (!ended)
        ended = ContainerdCallError{ContainerdCallError::Kind::kStatus,
                                    static_cast<int>(grpc::StatusCode::UNKNOWN),
                                    "the call ended before its request was sent"};
      return std::unexpected(std::move(*ended));
    }
    // No read has been issued yet; the first next() does that.
    return state;
  };
  auto starting = channel_job(state->channel, std::move(job));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return ContentReadStream(std::move(*started));
}

// Maps a containerd socket path to its content store root. It is never destroyed, so tasks that
// still run while the process exits can use it.
async::Registry<std::map<stdfs::path, stdfs::path>>& content_store_roots() {
  static auto* registry = new async::Registry<std::map<stdfs::path, stdfs::path>>();
  return *registry;
}

asio::awaitable<std::optional<stdfs::path>> content_store_root(ContainerdChannel channel) {
  // Copied now, since the channel is moved into the call below and the path is needed again as the
  // key.
  const stdfs::path socket = channel.socket_path();
  // The root is copied out of the map, so no reference into it outlives the callback.
  const auto known =
      content_store_roots().update([&socket](auto& roots) -> std::optional<stdfs::path> {
        const auto at = roots.find(socket);
        if (at == roots.end()) return std::nullopt;
        return at->second;
      });
  if (known) co_return known;
  namespace introspection = containerd::services::introspection::v1;
  introspection::PluginsRequest request;
  request.add_filters("type==io.containerd.content.v1");
  auto asking = call_containerd<introspection::PluginsResponse>(
      std::move(channel), std::string(kIntrospectionPluginsMethod), request);
  auto plugins = co_await std::move(asking);
  // A failure is not remembered, nor is an answer without a usable root, so the next call asks
  // again.
  if (!plugins) co_return std::nullopt;
  for (const auto& plugin : plugins->plugins()) {
    if (plugin.type() != "io.containerd.content.v1") continue;
    const auto root = plugin.exports().find("root");
    if (root == plugin.exports().end() || root->second.empty()) continue;
    stdfs::path path(root->second);
    // A relative root would be resolved against this process's working directory, not
    // containerd's.
    if (!path.is_absolute()) continue;
    // The registry is not held during the call, so two first lookups may both ask containerd; each
    // stores its answer and the later one stays.
    content_store_roots().update([&](auto& roots) { roots[socket] = path; });
    co_return path;
  }
  co_return std::nullopt;
}

std::expected<fs::Fd, ContentFileMiss> open_content_file(const stdfs::path& root,
                                                         std::string_view digest,
                                                         std::uint64_t size) {
  constexpr std::string_view kSha256 = "sha256:";
  // The minimum keeps substr from throwing on a digest shorter than the prefix; such a digest then
  // fails the starts_with check.
  const std::string_view hex = digest.substr(std::min(digest.size(), kSha256.size()));
  // Hex digits only, so the digest cannot contain a '/' or ".." and always names a single entry of
  // the blob directory. The number of digits is not checked here.
  if (!digest.starts_with(kSha256) || hex.empty() || !std::ranges::all_of(hex, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) {
    return std::unexpected(ContentFileMiss::kMissing);
  }
  // The root is containerd's, named by containerd itself; below it nothing is followed, and a
  // FIFO, socket or device where a blob belongs is refused before it is opened for I/O.
  auto dir = fs::TreeDir::open_root(root);
  if (!dir)
    return std::unexpected(dir.error().not_found() ? ContentFileMiss::kMissing
                                                   : ContentFileMiss::kRefused);
  // For example, "sha256:ab12" opens blobs/sha256/ab12 below the root.
  auto file = dir->open_file("blobs/sha256/" + std::string(hex), O_RDONLY);
  if (!file) {
    return std::unexpected(file.error().not_found() ? ContentFileMiss::kMissing
                                                    : ContentFileMiss::kRefused);
  }
  struct stat st {};
  // The size is taken from the open descriptor, so it describes the file that will be read even if
  // the name is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return std::unexpected(ContentFileMiss::kRefused);
  // The match must be exact: a shorter file, such as one cut off, is reported as kWrongSize just
  // like a longer one.
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return std::unexpected(ContentFileMiss::kWrongSize);
  }
  // Read front to back: a larger read-ahead.
  ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Ownership of the descriptor passes to the caller, with the file offset still at the start.
  return std::move(*file);
}

}  // namespace zorv::gateway
