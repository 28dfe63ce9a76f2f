#include "common/async/pool_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/env/env.h"

namespace zorv::async {

namespace {

std::optional<std::string> pool_share_test_hold(std::string_view name) {
  const auto root = env::nonempty("ZORV_TEST_ROOT");
  if (!root) return std::nullopt;
  const auto held = env::nonempty("ZORV_TEST_HOLD_POOL_SHARE");
  if (!held || *held != name) return std::nullopt;
  return *root + "/pool-share-hold";
}

}  // namespace

PoolShare::PoolShare(std::string_view name, std::size_t slots)
    : name_(name),
      slots_(slots),
      free_(Semaphore::create(slots)),
      test_hold_fifo_(pool_share_test_hold(name)) {}

boost::asio::awaitable<Semaphore::Permit> PoolShare::acquire() {
  // Never closed: the wait ends with a slot or with the task's abort.
  auto waiting = free_->acquire();
  std::optional<Semaphore::Permit> slot = co_await std::move(waiting);
  co_return std::move(*slot);
}

void PoolShare::hold_for_test() const {
  if (!test_hold_fifo_) return;
  int fd;
  do {
    fd = ::open(test_hold_fifo_->c_str(), O_RDONLY | O_CLOEXEC);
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
