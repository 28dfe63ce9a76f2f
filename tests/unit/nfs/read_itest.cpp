// The NFS origin session against the test services' nfs-ganesha, with libnfs-utils' nfs-ls and
// nfs-cat as the independent reading of the same export.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nfs/read.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

using test::nfs_test_config;
using test::NfsExportDir;
using test::run_nfs;
using test::TestIo;

// The temporary stream is closed at the end of its statement, so the content has left the stream's
// buffer before the NFS side looks at the file. An existing file is replaced, and binary mode
// keeps the bytes as given.
void write_export_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// export_path must begin with a slash, since it follows the host directly, and rel must not. The
// version parameter makes the command line tools use NFSv3.
std::string nfs_url(const NfsOriginConfig& config, const std::string& rel) {
  return "nfs://127.0.0.1" + config.export_path + "/" + rel + "?version=3";
}

class NfsOriginGanesha : public ::testing::Test {
 protected:
  void SetUp() override { test::require_nfs_ganesha(); }
  test::NfsRelayStallAllowance allowance_;
};

TEST_F(NfsOriginGanesha, ListsAndReadsWhatTheOracleSees) {
  NfsExportDir dir;
  // 786,449 bytes: three blocks of 262,144 and a tail of 17. The pattern repeats every 251 bytes,
  // which does not divide a power-of-two block size, so a block that is swapped, repeated or
  // dropped changes the content.
  std::string big(3 * 262'144 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  write_export_file(dir.path() / "a" / "b" / "big.bin", big);
  write_export_file(dir.path() / "a" / "b" / "six.txt", "sixsix");
  std::filesystem::create_directories(dir.path() / "a" / "b" / "sub");
  // The link stores the relative text six.txt, and readlink below must return exactly that, not a
  // resolved path.
  std::filesystem::create_symlink("six.txt", dir.path() / "a" / "b" / "link");

  // Leading, doubled and trailing slashes around the components.
  auto config = nfs_test_config("export", "/" + dir.name() + "//a/b/");
  TestIo io;
  auto session = run_nfs(io, nfs_open_origin(config));
  ASSERT_TRUE(session) << session.error();
  // The later reads need a size that is neither zero nor above the session's own limit, whatever
  // the server proposes.
  EXPECT_GT(session->read_size, 0u);
  EXPECT_LE(session->read_size, kNfsLargestTransfer);

  auto entries = run_nfs(io, nfs_readdir_all(*session, session->working_dir));
  ASSERT_TRUE(entries) << entries.error();
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name);
    if (e.name == "big.bin") {
      EXPECT_EQ(e.size, big.size());
    } else if (e.name == "sub") {
      EXPECT_EQ(e.kind, kNfsDirectory);
    } else if (e.name == "link") {
      EXPECT_EQ(e.kind, kNfsSymlink);
    }
  }
  auto listed = test::run_process({"/usr/bin/nfs-ls", nfs_url(config, dir.name() + "/a/b")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> oracle;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // The name is what follows the last space, which works because no name in this test contains
    // one. On a line without a space, rfind gives npos, and adding 1 wraps to 0, so the whole line
    // is taken.
    const auto space = line.rfind(' ');
    const std::string name = line.substr(space + 1);
    // The tool's dot entries are dropped before the comparison. The session's names are not
    // filtered, so nfs_readdir_all itself has to leave them out.
    if (name != "." && name != "..") oracle.insert(name);
  }
  EXPECT_EQ(names, oracle);
  // Checked against a literal set as well, so an entry that both readers miss still fails.
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", "six.txt", "sub", "link"}));

  auto found = run_nfs(io, nfs_lookup(*session, session->working_dir, "big.bin"));
  // Two layers: the outer result says whether the call worked, the inner optional whether the name
  // exists. Both must hold before the handle is used.
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE((*found)->attributes);
  EXPECT_EQ((*found)->attributes->size, big.size());
  auto bytes = run_nfs(io, nfs_read_exact(*session, (*found)->handle, 0, big.size()));
  ASSERT_TRUE(bytes) << bytes.error();
  auto cat = test::run_process({"/usr/bin/nfs-cat", nfs_url(config, dir.name() + "/a/b/big.bin")});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
  EXPECT_TRUE(*bytes == cat.out);
  // Five bytes starting one before offset 262,144, so the range covers both sides of that
  // boundary.
  auto middle = run_nfs(io, nfs_read_exact(*session, (*found)->handle, 262'143, 5));
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, big.substr(262'143, 5));
  // A length of zero succeeds with an empty string.
  auto nothing = run_nfs(io, nfs_read_exact(*session, (*found)->handle, 5, 0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  auto six = run_nfs(io, nfs_lookup(*session, session->working_dir, "six.txt"));
  ASSERT_TRUE(six && *six);
  // The file holds 6 bytes and 10 are asked for. An exact read fails then, instead of handing back
  // the shorter content.
  auto too_long = run_nfs(io, nfs_read_exact(*session, (*six)->handle, 0, 10));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "origin file ended before the planned size");

  // A name that does not exist is a successful call with an empty optional, so callers can tell it
  // from a failed request.
  auto missing = run_nfs(io, nfs_lookup(*session, session->working_dir, "missing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The name exists but is a regular file; the directory lookup reports it as absent, not as an
  // error.
  auto not_dir = run_nfs(io, nfs_lookup_dir(*session, session->working_dir, "six.txt"));
  ASSERT_TRUE(not_dir);
  EXPECT_FALSE(*not_dir);
  auto sub = run_nfs(io, nfs_lookup_dir(*session, session->working_dir, "sub"));
  ASSERT_TRUE(sub && *sub);
  // The empty directory gives no entries at all, which again shows that the dot entries are
  // removed.
  auto empty = run_nfs(io, nfs_readdir_all(*session, **sub));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto link = run_nfs(io, nfs_lookup(*session, session->working_dir, "link"));
  ASSERT_TRUE(link && *link);
  auto target = run_nfs(io, nfs_readlink(*session, (*link)->handle));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "six.txt");
  // Lookup and getattr describe the link itself and do not follow it to six.txt.
  auto attrs = run_nfs(io, nfs_getattr(*session, (*link)->handle));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->kind, kNfsSymlink);

  // The session is moved into the close and must not be used afterwards.
  run_nfs(io, nfs_close_origin(std::move(*session)));
}

TEST_F(NfsOriginGanesha, PortmapperAndFixedPortsBothReachTheExport) {
  NfsExportDir dir;
  write_export_file(dir.path() / "f", "x");
  for (bool fixed : {true, false}) {
    auto config = nfs_test_config("export", dir.name());
    // Without the two port numbers, opening has to ask the portmapper where the NFS and MOUNT
    // services listen.
    if (!fixed) {
      config.nfs_port.reset();
      config.mount_port.reset();
    }
    TestIo io;
    auto session = run_nfs(io, nfs_open_origin(config));
    ASSERT_TRUE(session) << (fixed ? "fixed: " : "portmapper: ") << session.error();
    auto found = run_nfs(io, nfs_lookup(*session, session->working_dir, "f"));
    ASSERT_TRUE(found && *found);
    run_nfs(io, nfs_close_origin(std::move(*session)));
  }
}

TEST_F(NfsOriginGanesha, ResolvesTheRepositoryRef) {
  const std::string rev40(40, 'a');
  // A revision is 40 or 64 hexadecimal digits. The 64-digit one mixes upper and lower case, and
  // the case is expected back unchanged.
  const std::string rev64 = std::string(63, 'B') + "c";
  struct Case {
    std::vector<std::pair<std::string, std::string>> refs;  // empty: no refs directory
    std::optional<std::string> revision;
  };
  // In order: main wins over dev; without main, a is taken and not b, with the surrounding
  // whitespace trimmed; 41 digits are too many; 40 characters with a g are not hexadecimal; and a
  // repository without refs has no revision.
  const Case cases[] = {
      {{{"dev", std::string(40, '1')}, {"main", rev40}}, rev40},
      {{{"b", std::string(40, '2')}, {"a", "  " + rev64 + "\n"}}, rev64},
      {{{"main", std::string(41, 'a')}}, std::nullopt},
      {{{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {{}, std::nullopt},
  };
  NfsExportDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto repo = dir.path() / ("repo" + std::to_string(i));
    // Created even when the case has no refs, so that looking up the repository succeeds and only
    // the refs directory is absent.
    std::filesystem::create_directories(repo);
    for (const auto& [name, content] : cases[i].refs)
      write_export_file(repo / "refs" / name, content);
  }
  TestIo io;
  auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export", dir.name())));
  ASSERT_TRUE(session) << session.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto repo =
        run_nfs(io, nfs_lookup_dir(*session, session->working_dir, "repo" + std::to_string(i)));
    ASSERT_TRUE(repo && *repo);
    auto revision = run_nfs(io, nfs_resolve_repo_ref(*session, **repo));
    ASSERT_TRUE(revision) << revision.error();
    // An unusable or absent ref is a successful call with no revision, so this compares optionals;
    // the error path was ruled out just above.
    EXPECT_EQ(*revision, cases[i].revision) << "case " << i;
  }
}

TEST_F(NfsOriginGanesha, OpeningFailuresCarryTheirTexts) {
  NfsExportDir dir;
  write_export_file(dir.path() / "file", "x");
  // The leading slash of the export path is dropped because the literal already ends in one.
  const std::string base = "nfs://127.0.0.1/" + test::nfs_export_path().string().substr(1);
  struct Case {
    std::optional<std::string> subpath;
    std::string text;
  };
  // Each text names the component that failed and then the full path that was asked for. A file
  // where a directory is needed gives the same "not found" wording as a missing name.
  const Case cases[] = {
      {dir.name() + "/missing", "nfs origin: subpath component \"missing\" not found under " +
                                    base + "/" + dir.name() + "/missing"},
      {dir.name() + "/file", "nfs origin: subpath component \"file\" not found under " + base +
                                 "/" + dir.name() + "/file"},
  };
  for (const auto& c : cases) {
    TestIo io;
    auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export", c.subpath)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.text);
  }

  // An NFSv4-only export refuses MOUNT itself: no program state is mentioned, so no hint.
  TestIo io;
  auto v4 = run_nfs(io, nfs_open_origin(nfs_test_config("export-v4")));
  ASSERT_FALSE(v4);
  // Only the beginning is compared, since the reason after "failed: " is passed on from the mount
  // attempt.
  EXPECT_TRUE(v4.error().starts_with("nfs origin: mount nfs://127.0.0.1/" +
                                     test::nfs_export_path("export-v4").string().substr(1) +
                                     " failed: "))
      << v4.error();
  EXPECT_EQ(v4.error().find("NFSv4-only"), std::string::npos) << v4.error();

  TestIo io2;
  auto config = nfs_test_config();
  // The .invalid top-level domain is reserved and never resolves, so this fails on any network.
  // What the resolver says differs between systems, hence the prefix check.
  config.host = "no-such-host.invalid";
  auto unresolved = run_nfs(io2, nfs_open_origin(config));
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("nfs origin: resolve host no-such-host.invalid: "))
      << unresolved.error();
}

TEST_F(NfsOriginGanesha, AReservedPortOnlyExportRefusesAnOrdinaryPort) {
  auto config = nfs_test_config("export-priv");
  // An address literal, so this test calls the connection step directly and no name is resolved.
  const NfsConnectTarget target{boost::asio::ip::make_address("127.0.0.1")};
  TestIo io;
  // The server takes MNT from any port and refuses the calls after it: the connection attempt
  // fails with that refusal.
  auto ordinary = run_nfs(io, nfs_connect_origin(config, target, false));
  ASSERT_FALSE(ordinary);
  // The error names GETATTR although the text begins with mount: the MNT call was answered, and
  // the first NFS call after it was refused.
  EXPECT_EQ(ordinary.error(), "nfs origin: mount " + nfs_origin_label(config) +
                                  " failed: NFS GETATTR: RPC Packet not accepted by the server");
  // The last argument selects a reserved source port; the same export and target are accepted once
  // it is true.
  auto accepted = run_nfs(io, nfs_connect_origin(config, target, true));
  ASSERT_TRUE(accepted) << accepted.error();
  // The open tries the reserved port first.
  auto session = run_nfs(io, nfs_open_origin(config));
  ASSERT_TRUE(session) << session.error();
  // Listing the directory shows that the opened session can go on making calls, not just complete
  // the mount.
  auto listed = run_nfs(io, nfs_readdir_all(*session, session->working_dir));
  EXPECT_TRUE(listed) << listed.error();
  run_nfs(io, nfs_close_origin(std::move(*session)));
}

}  // namespace
}  // namespace zorv::cache::nfs
