#include "common/async/pool_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace zorv::async {

namespace {

struct PoolShareTestHold {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::string share;
  std::string fifo;
};

PoolShareTestHold& pool_share_test_hold() {
  static auto* hold = new PoolShareTestHold();
  return *hold;
}

}  // namespace

void hold_pool_share_for_test(std::string share, std::string fifo) {
  auto& hold = pool_share_test_hold();
  std::lock_guard lock(hold.mutex);
  hold.share = std::move(share);
  hold.fifo = std::move(fifo);
  hold.set.store(true, std::memory_order_release);
}

PoolShare::PoolShare(std::string_view name, std::size_t slots)
    : name_(name), slots_(slots), free_(Semaphore::create(slots)) {}

boost::asio::awaitable<Semaphore::Permit> PoolShare::acquire() {
  // Never closed: the wait ends with a slot or with the task's abort.
  auto waiting = free_->acquire();
  std::optional<Semaphore::Permit> slot = co_await std::move(waiting);
  co_return std::move(*slot);
}

void PoolShare::hold_for_test() const {
  auto& hold = pool_share_test_hold();
  if (!hold.set.load(std::memory_order_acquire)) return;
  std::string fifo;
  {
    std::lock_guard lock(hold.mutex);
    if (hold.share != name_) return;
    fifo = hold.fifo;
  }
  // The test's own FIFO in its test root, opened by path on purpose: the open blocking until the
  // test writes is the hang being simulated.
  int fd;
  do {
    fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
}

namespace shares {

PoolShare& model_transfer() {
  static auto* share = new PoolShare("model_transfer", kModelTransferSlots);
  return *share;
}

PoolShare& data_gateway() {
  static auto* share = new PoolShare("data_gateway", kDataGatewaySlots);
  return *share;
}

PoolShare& staging() {
  static auto* share = new PoolShare("staging", kStagingSlots);
  return *share;
}

PoolShare& model_import() {
  static auto* share = new PoolShare("model_import", kModelImportSlots);
  return *share;
}

PoolShare& cache_copy() {
  static auto* share = new PoolShare("cache_copy", kCacheCopySlots);
  return *share;
}

}  // namespace shares

}  // namespace zorv::async
