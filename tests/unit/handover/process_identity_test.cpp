/*
 * Checks how a process is told apart from a later one with the same pid, by pairing the pid with
 * the start time from its stat line. The parser gets made-up lines first, then the same values are
 * read for a live and an ended process. The node lock test takes one lock file through different
 * holders and contents, and the last test covers the random secrets.
 */
#include "handover/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "core/node_lock.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

TEST(ProcessIdentityTest, StartTicksAreField22CountedAfterTheLastParenthesis) {
  // The command name may hold ") " and digits; the start time is the 20th field after it.
  const std::string rest = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
  // The last parenthesis is the one after "1 2", so S is field 3, the numbers 1 to 18 fill fields
  // 4 to 21, and 987654321 is field 22. Stopping at an earlier one would shift the count.
  EXPECT_EQ(start_ticks_from_stat("42 (a) b (c) 1 2)" + rest), 987654321u);
  EXPECT_EQ(start_ticks_from_stat("42 (plain)" + rest), 987654321u);
  EXPECT_FALSE(start_ticks_from_stat("42 plain S 1 2"));
  EXPECT_FALSE(start_ticks_from_stat("42 (short) S 1 2 3"));
  EXPECT_FALSE(start_ticks_from_stat("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5"));
}

TEST(ProcessIdentityTest, IdentityMatchesOnlyTheSameProcess) {
  auto self = current_process_identity();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_TRUE(process_identity_matches(self->pid, self->start_ticks));
  EXPECT_FALSE(process_identity_matches(self->pid, self->start_ticks + 1));
  EXPECT_FALSE(process_identity_matches(self->pid, 0));

  test::ProcessResult gone = test::run_process({"/bin/sh", "-c", "echo $$"});
  EXPECT_FALSE(start_ticks_of_pid(static_cast<std::uint32_t>(std::stoul(gone.out))));
}

TEST(ProcessIdentityTest, NodeLockOwnershipNeedsTheLockAndOurPid) {
  test::TempDir root;
  test::ScopedEnv test_root("ZORV_TEST_ROOT", root.path().string());
  // Nobody holds it, and the test leaves it free.
  EXPECT_FALSE(owns_kernel_singleton_lock());
  {
    auto lock = acquire_node_lock(node_lock_path());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(owns_kernel_singleton_lock());
    // The file names someone else.
    std::filesystem::path path = node_lock_path();
    { std::ofstream(path, std::ios::trunc) << "1\n"; }
    EXPECT_FALSE(owns_kernel_singleton_lock());
  }
  // Another process holds the lock and the file names it.
  test::PeerProcess holder({"/usr/bin/python3", test::support_script("handover_peer.py"),
                            "node-lock", node_lock_path().string()});
  // The peer's ready line has to arrive before the check; otherwise the lock might still be free
  // and the refusal would say nothing about a foreign holder.
  ASSERT_TRUE(holder.read_line().starts_with("ready "));
  EXPECT_FALSE(owns_kernel_singleton_lock());
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  // A free lock whose file still names this process.
  { std::ofstream(node_lock_path(), std::ios::trunc) << ::getpid() << "\n"; }
  EXPECT_FALSE(owns_kernel_singleton_lock());
  EXPECT_TRUE(acquire_node_lock(node_lock_path()));
}

TEST(ProcessIdentityTest, SecretsAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (std::size_t n : {16u, 32u}) {
    for (int i = 0; i < 4; ++i) {
      auto secret = generate_handover_secret(n);
      ASSERT_TRUE(secret);
      EXPECT_EQ(secret->size(), 2 * n);
      EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
      // One set spans both sizes, so all eight secrets must differ.
      EXPECT_TRUE(seen.insert(*secret).second);
    }
  }
}

}  // namespace
}  // namespace zorv::handover
