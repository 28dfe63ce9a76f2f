// Shares of the blocking pool. Work that peers or a long operation can multiply, and whose jobs
// can hang in the kernel for good (a read on a hard NFS mount, a dying disk), runs within a share:
// at most `slots` of its jobs are on the pool (queued or running) at once, and the next one waits
// for a slot as a parked task, without a pool thread. A slot is given back when its job ENDS on
// the pool, not when the task that awaited it is aborted: a hung job keeps its thread, so it keeps
// its slot too. However many jobs of a share hang, the rest of the pool stays free for everything
// else (the session's commands, the heartbeat, the status).
//
// Use: `co_await async::blocking(async::shares::staging(), fn)` (common/async/runtime.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/semaphore.h"

namespace zorv::async {

class PoolShare {
 public:
  PoolShare(std::string_view name, std::size_t slots);
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  const std::string& name() const { return name_; }
  std::size_t slots() const { return slots_; }
  // Slots held now, by jobs queued or running on the pool.
  std::size_t held() const { return slots_ - free_->available(); }

  // A slot, first come first served; waits as a parked task (no pool thread) and ends with
  // operation_aborted when the task is aborted. The slot goes back when the permit is dropped.
  boost::asio::awaitable<Semaphore::Permit> acquire();

  // On the pool thread before each job of this share: the test seam below, when it names this
  // share; nothing otherwise.
  void hold_for_test() const;

 private:
  std::string name_;
  std::size_t slots_;
  std::shared_ptr<Semaphore> free_;
};

// Test seam, set by the start-up in a test sandbox (ZORV_TEST_HOLD_POOL_SHARE) before any job
// runs: from then on every job of the share named `share` first opens the FIFO `fifo` for
// reading, which blocks until the test opens it for writing: jobs that hang in the kernel until
// the test lets them go.
void hold_pool_share_for_test(std::string share, std::string fifo);

namespace shares {

// Each share's slots, and how they add up against the pool's bound (runtime.cpp):
// - model_transfer 8: a peer-file request opens its file in one job and reads each piece that is
//   not in the page cache in another (1 MiB each); eight reads in flight keep a disk busy, and a
//   request beyond them waits a moment, not for good.
// - data_gateway 16: the LAN registry's containerd calls each hold a thread until containerd
//   answers (a blob streamed through the API waits for every message on one), and store-file
//   reads; Docker pulls three layers at once, so sixteen serve five peers pulling together.
// - staging 16: a download keeps up to four part writes plus a digest read and a hash in flight;
//   peer and origin copies, NFS seeding and verification hashing are alike: three downloads at
//   full speed at once.
// - model_import 8: an import's steps run one job at a time; the probe of a source walks it with
//   a few walkers.
// - cache_copy 8: a copy between caches runs four lanes; two copies at once.
// Together 56 (kSharedSlots). The pool's bound is kSharedSlots + kUnsharedThreads (or 4 threads
// per processor where that is more), so that with every share full of jobs that never end, 40
// threads are still there for the rest: the session's commands run one job each, the heartbeat,
// status and telemetry a few, cache upkeep and flock waits one per operation.
inline constexpr std::size_t kModelTransferSlots = 8;
inline constexpr std::size_t kDataGatewaySlots = 16;
inline constexpr std::size_t kStagingSlots = 16;
inline constexpr std::size_t kModelImportSlots = 8;
inline constexpr std::size_t kCacheCopySlots = 8;
inline constexpr std::size_t kSharedSlots =
    kModelTransferSlots + kDataGatewaySlots + kStagingSlots + kModelImportSlots + kCacheCopySlots;
inline constexpr std::size_t kUnsharedThreads = 40;

// The model-transfer listener's peer-file work.
PoolShare& model_transfer();
// The data gateway's work for its requests: the LAN registry's containerd calls and store files.
PoolShare& data_gateway();
// Model staging's downloads, copies, seeding and hashing.
PoolShare& staging();
// Model imports into and out of the cache, and the probes of their sources.
PoolShare& model_import();
// Copies of a repository between caches.
PoolShare& cache_copy();

}  // namespace shares

}  // namespace zorv::async
