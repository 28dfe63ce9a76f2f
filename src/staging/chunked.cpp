// The choice between the single stream and the parallel parts of a ranged download, the ranged
// request and the connections an operation's budget lends a download.
#include "staging/chunked.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/async/detached_job.h"
#include "common/async/runtime.h"
#include "common/log/log.h"
#include "staging/download_internal.h"

namespace zorv::staging {
namespace download_detail {

ChunkBuffer make_chunk_buffer(std::size_t n) {
  // Whole huge pages where the kernel gives them: a fresh buffer then costs one fault per 2 MiB
  // rather than one per 4 KiB, and faults are dear on a virtual machine.
  constexpr std::size_t kHugePage = 2u << 20;
  if (n >= kHugePage) {
    const std::size_t length = (n + kHugePage - 1) / kHugePage * kHugePage;
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      auto* first = static_cast<std::uint8_t*>(raw);
      const auto address = reinterpret_cast<std::uintptr_t>(raw);
      auto* aligned = first + ((kHugePage - address % kHugePage) % kHugePage);
      if (aligned > first) ::munmap(first, static_cast<std::size_t>(aligned - first));
      if (const std::size_t tail =
              static_cast<std::size_t>(first + length + kHugePage - (aligned + length));
          tail > 0) {
        ::munmap(aligned + length, tail);
      }
      ::madvise(aligned, length, MADV_HUGEPAGE);
      return ChunkBuffer(aligned, [length](std::uint8_t* q) { ::munmap(q, length); });
    }
  }
  auto* p = static_cast<std::uint8_t*>(::operator new[](n, std::align_val_t{kDirectAlign}));
  return ChunkBuffer(
      p, [](std::uint8_t* q) { ::operator delete[](q, std::align_val_t{kDirectAlign}); });
}

void release_chunk_buffers(std::vector<ChunkBuffer> buffers) {
  if (!buffers.empty()) async::post_detached_blocking([kept = std::move(buffers)] {});
}

int pwrite_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int write_part_chunk(int fd, int direct, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  if (direct >= 0) {
    const std::size_t head =
        std::min<std::size_t>(n, (kDirectAlign - at % kDirectAlign) % kDirectAlign);
    const std::size_t middle = (n - head) / kDirectAlign * kDirectAlign;
    if (middle > 0) {
      if (const int err = pwrite_all(fd, p, head, at); err != 0) return err;
      p += head;
      at += head;
      n -= head;
      const int err = pwrite_all(direct, p, middle, at);
      if (err == 0) {
        p += middle;
        at += middle;
        n -= middle;
      } else if (err != EINVAL) {
        return err;
      }
    }
  }
  return pwrite_all(fd, p, n, at);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace download_detail

namespace {

namespace asio = boost::asio;

// ---- connections ----

// Connections taken from an operation's budget; given back when dropped.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  explicit ConnectionLease(std::shared_ptr<StageConnectionLimit> limit)
      : limit_(std::move(limit)) {}
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease() {
    if (!limit_ || taken_ == 0) return;
    {
      std::lock_guard lock(limit_->mutex);
      limit_->in_use -= std::min(limit_->in_use, taken_);
    }
    limit_->changed.notify_all();
  }
  void add(std::uint64_t n) { taken_ += n; }

 private:
  std::shared_ptr<StageConnectionLimit> limit_;
  std::uint64_t taken_ = 0;
};

asio::awaitable<void> take_one_connection(StageConnectionLimit& limit, ConnectionLease& lease) {
  for (;;) {
    const auto seen = limit.changed.epoch();
    {
      std::lock_guard lock(limit.mutex);
      if (limit.in_use < limit.max_connections) {
        ++limit.in_use;
        lease.add(1);
        co_return;
      }
    }
    co_await limit.changed.wait(seen);
  }
}

}  // namespace

// ---- public helpers ----

asio::awaitable<RangedReply> send_ranged_request(const RangedDownloadRequest& req,
                                                 std::uint64_t first,
                                                 std::optional<std::uint64_t> last) {
  std::vector<http::Header> headers;
  if (req.authorization) headers.push_back({"Authorization", *req.authorization});
  bool ranged = false;
  if (last) {
    headers.push_back({"Range", fmt::format("bytes={}-{}", first, *last)});
    ranged = true;
  } else if (first > 0) {
    headers.push_back({"Range", fmt::format("bytes={}-", first)});
    ranged = true;
  }
  auto getting = req.client->get(req.url, std::move(headers));
  auto got = co_await std::move(getting);
  RangedReply reply;
  if (!got) {
    reply.kind = RangedReply::Kind::kTransport;
    reply.error = got.error().text;
    co_return reply;
  }
  reply.status = got->status;
  const unsigned s = got->status;
  if (s == 401) {
    reply.kind = RangedReply::Kind::kGrantRejected;
  } else if (s == 416) {
    reply.kind = RangedReply::Kind::kRangeIgnored;
  } else if (s == 429) {
    reply.kind = RangedReply::Kind::kThrottled;
    reply.throttle = throttle_delay(http::find_header(got->headers, "Retry-After"));
  } else if (s < 200 || s >= 300) {
    reply.kind = RangedReply::Kind::kStatus;
  } else if (s == 206 || !ranged) {
    reply.kind = RangedReply::Kind::kOk;
    reply.response = std::move(*got);
  } else {
    reply.kind = RangedReply::Kind::kRangeIgnored;
  }
  co_return reply;
}

asio::awaitable<RangedDownloadResult> download_ranged_file(RangedDownloadRequest req) {
  // A file a previous run finished needs no connection. Held while its check runs on the pool, one
  // would shrink the free count a restarted big file plans its parts by.
  std::uint64_t saved_parts = 0;  // the part layout an earlier run left in the resume sidecar
  if (req.size > 0) {
    struct Found {
      bool complete = false;
      std::uint64_t saved_parts = 0;
    };
    auto checking = async::blocking(async::shares::staging(), [destination = req.destination,
                                                               size = req.size] {
      Found found;
      if (!download_sidecar_present(destination)) {
        found.complete = partial_file_length(destination) == size;
      } else if (auto sidecar = load_download_sidecar(destination, size);
                 sidecar && sidecar->parts.size() <= kMaxDownloadParts) {
        found.saved_parts = sidecar->parts.size();
      }
      return found;
    });
    const Found found = co_await std::move(checking);
    if (found.complete) co_return std::optional<std::string>{};
    saved_parts = found.saved_parts;
  }
  ConnectionLease lease(req.transfer.connections);
  std::uint64_t connections = 1;
  if (auto limit = req.transfer.connections) {
    auto taking = take_one_connection(*limit, lease);
    co_await std::move(taking);
    // Counted and taken in one step: another file taking its connection in between must not leave
    // this one with a plan that no longer fits.
    std::lock_guard lock(limit->mutex);
    const std::uint64_t free =
        limit->max_connections - std::min(limit->max_connections, limit->in_use);
    const std::uint64_t n = saved_parts >= 2 ? std::min(saved_parts, 1 + free)
                                             : chunked_part_count(req.size, 1 + free);
    if (n >= 2 && limit->in_use + (n - 1) <= limit->max_connections) {
      limit->in_use += n - 1;
      lease.add(n - 1);
      connections = n;
    }
  }
  // A resumed download keeps the layout its sidecar saved, however many connections it has now:
  // another layout would throw away every byte already on disk.
  const std::uint64_t parts =
      saved_parts >= 2 ? saved_parts : chunked_part_count(req.size, connections);
  if (parts >= 2) {
    auto parallel = download_detail::download_parallel(req, parts, connections);
    download_detail::ParallelResult outcome = co_await std::move(parallel);
    if (!outcome.fall_back) co_return std::move(outcome.result);
    log::warn(download_detail::kChunkedTarget,
              "source does not honour byte ranges — falling back to one stream",
              {{"url", req.url}});
    auto restarting = download_detail::restart_partial_file(req);
    if (auto reset = co_await std::move(restarting); !reset) {
      co_return std::unexpected(RangedDownloadError::local(reset.error()));
    }
  }
  auto single = download_detail::download_single_stream(req);
  co_return co_await std::move(single);
}

}  // namespace zorv::staging
