// The NFS origin code against a hostile server (tests/support/hostile_nfs_server.py): a directory
// naming one entry twice, names that are no file names, listings without end, files that grow
// between one listing and the next or while they are copied. The whole-repository fetch writes
// nothing for a refused tree, and never more than it listed and reserved.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/time/time.h"
#include "nfs/read.h"
#include "cache/nfs_repo.h"
#include "cache/shared_origin.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

// These three constants have to agree: the folder is the repository id with its slash turned into
// "--" behind "models--", and the revision names the snapshot folder as well as filling refs/main.
// Its 40 characters also count as bytes in the sizes the growth test expects.
const std::string kHostileRepo = "e2e/evil";
const std::string kHostileFolder = "models--e2e--evil";
const std::string kHostileRev(40, 'a');

// The origin's hub holding kHostileRepo with the given snapshot entries ([name, kind, value]).
std::string hostile_tree(const bj::value& snapshot, const bj::object& extra = {}) {
  // refs/main holds the same string that names the snapshot folder, so resolving the ref leads to
  // the entries under test.
  bj::array repo = {
      bj::array{"refs", "dir", bj::array{bj::array{"main", "file", kHostileRev}}},
      bj::array{"snapshots", "dir", bj::array{bj::array{kHostileRev, "dir", snapshot}}}};
  // The extra keys end up beside "tree" at the top level. The tree is assigned last, so a "tree"
  // key in extra would be overwritten.
  bj::object config = extra;
  config["tree"] =
      bj::array{bj::array{"hub", "dir", bj::array{bj::array{kHostileFolder, "dir", repo}}}};
  return bj::serialize(config);
}

// run_nfs with room for a server that answers a hundred pages.
template <class T>
T run_long(test::TestIo& io, boost::asio::awaitable<T> op) {
  auto [task, out] = async::test_util::start(io.get_executor(), std::move(op));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Running in slices of 5 ms lets the loop look at its limit even when no handler becomes ready;
  // a plain run could block for ever on a silent server.
  while (!out->done && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(std::chrono::milliseconds(5));
  }
  if (!out->done) throw std::runtime_error("operation did not end within 90 s");
  // An exception is rethrown before the value is dereferenced, because an operation that threw has
  // no value to move out.
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

// One victim's disk for one case: a cache that may be written and, outside it, a folder that must
// stay as it was. dir is declared first because the initializers of dest and marker use it.
struct HostileFetch {
  test::TempDir dir;
  stdfs::path dest = dir / "cache/hub" / kHostileFolder;
  stdfs::path marker = dir / "victim";
  HostileFetch() {
    // Only the parent is made. dest itself must not exist beforehand, or its absence after a
    // refused fetch would prove nothing.
    stdfs::create_directories(dest.parent_path());
    dir.write("victim/keep", "keep");
  }
  std::expected<void, std::string> fetch(const test::FakeRpcServer& server,
                                         RepoFetchOptions options = {}) {
    test::TestIo io;
    return run_long(io, nfs_fetch_whole_repo(kHostileRepo, dest, server.config(), nullptr, nullptr,
                                             std::move(options)));
  }
  // The result has two layers: an error when the listing failed, and an empty optional when it
  // gave no snapshot. Callers that need the snapshot check both.
  std::expected<std::optional<OriginSnapshot>, std::string> list(
      const test::FakeRpcServer& server) {
    test::TestIo io;
    return run_long(io, list_origin_snapshot(ResolvedSharedOrigin{server.config()}, kHostileRepo));
  }
  void expect_untouched() {
    // symlink_status does not follow links, so even a dangling link left at dest counts as
    // existing; exists(dest) alone would miss it.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dest)));
    EXPECT_EQ(test::read_file(marker / "keep"), "keep");
    // The content check above would not notice an entry added beside "keep"; the count does.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(marker), stdfs::directory_iterator()), 1);
    // The walk covers everything below cache, not just dest, so a link left under another name is
    // found too. It reports directory links without descending into them.
    for (const auto& e : stdfs::recursive_directory_iterator(dir / "cache")) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
    }
  }
};

// Written in order at dest, this tree would escape. "L" leads from snapshots/<rev> two levels up
// to dest; "up", made through it, leads from dest past hub and cache to the temporary folder;
// "victim" made through that lands on the marker folder's own path.
const bj::array kLinkThenDirectory = {
    bj::array{"config.json", "file", "{}"},
    bj::array{"L", "link", "../.."},
    bj::array{
        "L", "dir",
        bj::array{bj::array{"up", "link", "../../.."},
                  bj::array{"up", "dir", bj::array{bj::array{"victim", "link", "../../../.."}}}}},
};

TEST(HostileNfsOrigin, TreesThatNameOneEntryTwiceOrNoFileNameAreRefusedUnwritten) {
  struct Case {
    std::string name;
    bj::array snapshot;
    std::string error;  // the part that names what and where
  } cases[] = {
      {"a link then a directory", kLinkThenDirectory,
       "hub/" + kHostileFolder + "/snapshots/" + kHostileRev + ": the listing names \"L\" twice"},
      {"a name holding a slash",
       {bj::array{"config.json", "file", "{}"}, bj::array{"a/b", "file", "x"}},
       "hub/" + kHostileFolder + "/snapshots/" + kHostileRev + ": refusing the entry name \"a/b\""},
      {"a name of 300 bytes",
       {bj::array{"config.json", "file", "{}"}, bj::array{std::string(300, 'n'), "file", "x"}},
       ": refusing the entry name"},
  };
  for (const auto& c : cases) {
    test::FakeRpcServer server(hostile_tree(c.snapshot), "hostile_nfs_server.py");
    ASSERT_NE(server.port(), 0);
    HostileFetch f;
    auto listed = f.list(server);
    // Reading error() of a result that holds a value is undefined, so this has to be an ASSERT,
    // which ends the test, and not an EXPECT.
    ASSERT_FALSE(listed) << c.name;
    EXPECT_NE(listed.error().find(c.error), std::string::npos) << listed.error();
    EXPECT_TRUE(listed.error().starts_with("nfs origin nfs://127.0.0.1/fake: ")) << listed.error();
    auto fetched = f.fetch(server);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_NE(fetched.error().find(c.error), std::string::npos) << fetched.error();
    f.expect_untouched();
  }
}

// The caller lists first and sees w.bin at 1000 bytes, which becomes the reservation. The fetch
// lists again and finds 3000, which with refs/main makes 3040, so it must ask for more room or
// fail before writing.
TEST(HostileNfsOrigin, AGrownFileGrowsTheReservationOnceOrFailsTheFetch) {
  // The empty file has nothing to copy and must still be published.
  const bj::array snapshot = {
      bj::array{"w.bin", "file", bj::object{{"grow", bj::array{1000, 3000}}}},
      bj::array{"empty.txt", "file", ""}};
  struct Case {
    std::string name;
    bool grower;
    // grower_error is what the callback answers, while error is the tail of the fetch's own
    // message; without error the fetch must succeed.
    std::optional<std::string> grower_error;
    std::optional<std::string> error;
  } cases[] = {
      {"grown within the room left", true, std::nullopt, std::nullopt},
      {"no room to grow", true, "not enough usable disk space",
       "holds 3040 bytes now, 1000 when it was reserved: not enough usable disk space"},
      {"a caller that cannot grow it", false, std::nullopt,
       "holds 3040 bytes now, 1000 when it was reserved; the reservation cannot grow"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh server, since the file's growth advances as it is listed and every
    // case has to start from 1000 bytes.
    test::FakeRpcServer server(hostile_tree(snapshot), "hostile_nfs_server.py");
    HostileFetch f;
    // The caller's listing, which its reservation follows.
    auto listed = f.list(server);
    ASSERT_TRUE(listed && *listed) << c.name;
    EXPECT_EQ((*listed)->total_bytes, 1000u);
    RepoFetchOptions options;
    options.reserved_bytes = (*listed)->total_bytes;
    std::vector<std::uint64_t> asked;
    if (c.grower) {
      // The callback receives the new total, 3040, and not the 2040 bytes missing. It captures
      // locals by reference, which is sound because fetch returns only after the operation has
      // ended.
      options.grow_reservation = [&](std::uint64_t total) -> std::expected<void, std::string> {
        asked.push_back(total);
        if (c.grower_error) return std::unexpected(*c.grower_error);
        return {};
      };
    }
    auto fetched = f.fetch(server, std::move(options));
    if (!c.error) {
      ASSERT_TRUE(fetched) << fetched.error();
      // Everything the fetch copies: the grown file and the 40 bytes of refs/main.
      EXPECT_EQ(asked, std::vector<std::uint64_t>{3040});
      EXPECT_EQ(stdfs::file_size(f.dest / "snapshots" / kHostileRev / "w.bin"), 3000u);
      EXPECT_TRUE(stdfs::is_regular_file(f.dest / "snapshots" / kHostileRev / "empty.txt"));
      continue;
    }
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error(),
              "nfs origin nfs://127.0.0.1/fake: hub/" + kHostileFolder + " " + *c.error)
        << c.name;
    f.expect_untouched();
  }
}

// The server reports twice the listed size when asked for the attributes: 2000 becomes 4000, and
// 9437184 becomes 18874368. The two sizes take different copy paths, and both must notice.
TEST(HostileNfsOrigin, AFileThatChangesWhileCopiedFailsNamingIt) {
  for (const std::uint64_t size :
       {std::uint64_t{2000}, std::uint64_t{9} << 20}) {  // one read, striped
    const bj::array snapshot = {
        bj::array{"w.bin", "file", bj::object{{"size", size}, {"getattr_size", size * 2}}}};
    test::FakeRpcServer server(hostile_tree(snapshot), "hostile_nfs_server.py");
    HostileFetch f;
    auto fetched = f.fetch(server);
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find(
                  "nfs origin nfs://127.0.0.1/fake: hub/" + kHostileFolder + "/snapshots/" +
                  kHostileRev + "/w.bin changed while it was copied (listed " +
                  std::to_string(size) + " bytes, now " + std::to_string(size * 2) + ")"),
              std::string::npos)
        << fetched.error();
    EXPECT_FALSE(stdfs::exists(f.dest));
  }
}

TEST(HostileNfsOrigin, ListingsEndAtTheirBounds) {
  const bj::array snapshot = {bj::array{"more", "endless", bj::object{{"page", 2000}}}};
  test::FakeRpcServer server(hostile_tree(snapshot), "hostile_nfs_server.py");
  struct Case {
    std::string name;
    // The last two cases start with a budget that is nearly or wholly spent, so they end quickly.
    // The messages still quote the full bounds, 200000 entries and 120s, and not what was left.
    NfsListingBudget budget;
    std::string why;
  } cases[] = {
      {"endless", NfsListingBudget{}, "more than 100000 entries in one directory"},
      {"the walk's entries spent", NfsListingBudget{.entries_left = 5},
       "more than 200000 entries in one walk"},
      {"the walk's time spent", NfsListingBudget{.deadline = time::Clock::now()},
       "no end after 120s"},
  };
  // The reference is not const because the listing takes a pointer to the budget.
  for (auto& c : cases) {
    test::TestIo io;
    // The configuration is taken by value, so the coroutine keeps its own copy across suspensions.
    // The budget is only pointed to and must outlive the run, as the case does.
    auto op = [](NfsOriginConfig config,
                 NfsListingBudget* budget) -> boost::asio::awaitable<NfsResult<std::size_t>> {
      auto opening = nfs_open_origin(config);
      auto session = co_await std::move(opening);
      if (!session) co_return std::unexpected(session.error());
      std::optional<NfsFileHandle> dir = session->working_dir;
      // c_str() gives the braced list a single element type. The pointers stay valid across each
      // co_await because the constants live as long as the program.
      for (std::string name :
           {"hub", kHostileFolder.c_str(), "snapshots", kHostileRev.c_str(), "more"}) {
        auto step = nfs_lookup_dir(*session, *dir, name);
        auto found = co_await std::move(step);
        // A failed lookup and a missing entry both end here with a text that no case expects, so a
        // broken walk cannot pass for a listing stopped at its bound.
        if (!found || !*found) co_return std::unexpected(std::string("lookup ") + name);
        dir = **found;
      }
      // The path given here is only a label for messages; the handle decides what is read. The
      // expected error repeats the label and not the real path.
      auto listing = nfs_readdir_all(*session, *dir, "somewhere/more", budget);
      auto entries = co_await std::move(listing);
      if (!entries) co_return std::unexpected(entries.error());
      co_return entries->size();
    };
    auto listed = run_long(io, op(server.config(), &c.budget));
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error(),
              "nfs origin nfs://127.0.0.1/fake: listing of somewhere/more stopped: " + c.why)
        << c.name;
  }
}

TEST(HostileNfsOrigin, AReplyWhoseLengthsLieEndsTheCallNotTheProcess) {
  // libnfs's own decoder reads 15 MB past the record for this reply; the connection refuses it
  // before libnfs sees a byte.
  test::FakeRpcServer server(hostile_tree(bj::array{}, {{"lying_reply", bj::array{3}}}),
                             "hostile_nfs_server.py");
  test::TestIo io;
  auto op = [](NfsOriginConfig config) -> boost::asio::awaitable<NfsResult<int>> {
    auto opening = nfs_open_origin(config);
    auto session = co_await std::move(opening);
    // If opening the origin failed, its error would differ from the lookup message expected below,
    // so the test also shows that the session opened and the lookup was what ended.
    if (!session) co_return std::unexpected(session.error());
    auto lookup = nfs_lookup(*session, session->working_dir, "hub");
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(found.error());
    co_return 0;
  };
  auto looked = run_long(io, op(server.config()));
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(),
            "nfs origin lookup: malformed reply: verifier of 15466496 bytes (at most 400)");
}

}  // namespace
}  // namespace zorv::cache::nfs
