/*
 * Publishes a staged two-file model into a hub cache under a temporary folder and checks the
 * files, the ref and the error texts that result. Most tests prepare the cache on disk, run the
 * publication in this process on a test executor, then look at the snapshot and refs/main. The
 * ordering test instead runs it in a child under strace and works from the traced system calls.
 * Ownership runs through the tests: a repository folder that already exists needs a marker or this
 * node's claim, or the publication is refused before the condition under test is reached.
 */
#include "cache/plan_publish.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "cache/hub_layout.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/cache/cache_child.h"
#include "unit/cache/fifo_rescue.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

using async::test_util::run_until;
using async::test_util::start;

const std::string kPublishRevision = "89abcdef0123456789abcdef0123456789abcdef";

// A file that can't be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string publish_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members are initialised in order, so dir must stay first: staging and repo are built from
// it. The sizes in plan have to match what the constructor writes: 2u << 20 is 2097152 bytes for
// model.bin, and "tokens" is 6 bytes.
struct PublishFixture {
  test::TempDir dir;
  std::filesystem::path staging = dir / "staging";
  std::filesystem::path repo = dir / "cache/hub/models--org--name";
  std::vector<PlannedPublishFile> plan = {{"model.bin", 2u << 20}, {"sub/deep/tok.json", 6}};

  // Writes the staged files alone. The repository folder is left for each test to create, because
  // its mere presence without a marker changes the outcome.
  PublishFixture() {
    dir.write("staging/model.bin", std::string(2u << 20, 'm'));
    dir.write("staging/sub/deep/tok.json", "tokens");
  }
  // Starts the coroutine on a local executor and drives it until it is done. If it never finishes,
  // the expectation fails and the missing value becomes the error "no result", so the caller gets
  // a plain failure instead of reading an empty optional. An empty node_id stands for a publisher
  // that names no node.
  std::expected<void, std::string> publish(std::string node_id = {}) {
    test::TestIo io;
    auto [task, out] =
        start(io.get_executor(),
              publish_plan_into_cache(staging, repo, kPublishRevision, plan, std::move(node_id)));
    EXPECT_TRUE(run_until(io, [&] { return out->done; }));
    if (!out->value) return std::unexpected(std::string("no result"));
    return *out->value;
  }
  std::filesystem::path snapshot() const { return repo / "snapshots" / kPublishRevision; }
};

// The order matters for a crash at any point: refs/main must not name a snapshot whose files or
// folders might not have reached the disk. The final state can't show this, so the test reads the
// order of flushes and renames from a system call trace.
TEST(PublishPlanIntoCache, FilesSyncedBeforeTheirRenameAndTheRefPublishedLast) {
  PublishFixture f;
  const auto trace = f.dir / "strace.txt";
  // The child takes its job as lines: the command, staging, repository and revision, then two
  // lines for each file, here model.bin, 2097152, sub/deep/tok.json and 6.
  std::string args =
      "publish\n" + f.staging.string() + "\n" + f.repo.string() + "\n" + kPublishRevision;
  for (const auto& p : f.plan) args += "\n" + p.path + "\n" + std::to_string(p.size);
  // With -f the calls of further threads are traced too, and -y prints the path behind each
  // descriptor, which the parsing below depends on. Together -f and -o put the process id before
  // each call, hence the leading space in the searches for " fsync(" and the others.
  const pid_t pid = test_child::spawn_cache_child(
      {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
       trace.string()},
      args);
  ASSERT_GT(pid, 0);
  const int status = test_child::wait_cache_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The trace as (call, path) events of this publication, in order. Renames are relative to
  // folder descriptors: renameat(3</dir>, "name", 4</dir>, "name").
  struct Event {
    std::string call, first, second;
  };
  std::vector<Event> events;
  std::stringstream lines(publish_read_all(trace));
  const std::string root = f.dir.path().string();
  for (std::string line; std::getline(lines, line);) {
    // Keeps calls that returned 0. A failed attempt, which ends in an error name and text, must
    // not count as a flush or a rename.
    if (!line.ends_with("= 0")) continue;
    const bool sync =
        line.find(" fsync(") != std::string::npos || line.find(" fdatasync(") != std::string::npos;
    const bool rename = line.find(" rename(") != std::string::npos ||
                        line.find(" renameat(") != std::string::npos ||
                        line.find(" renameat2(") != std::string::npos;
    if (sync) {
      // From fsync(5</t/staging/model.bin>) = 0 this takes the text between the first '<' and the
      // last ">)", giving /t/staging/model.bin. Paths outside the temporary folder are dropped
      // below.
      const auto open = line.find('<');
      const auto close = line.rfind(">)");
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::string path = line.substr(open + 1, close - open - 1);
      if (path.starts_with(root)) events.push_back({"sync", path, ""});
    } else if (rename) {
      // Each side: an optional "<folder>, " then the quoted name.
      std::vector<std::string> sides;
      // For renameat(3</t/staging>, "model.bin", 4</t/snap>, "model.bin") the first pass gives
      // /t/staging/model.bin and the second /t/snap/model.bin.
      std::size_t at = line.find('(') + 1;
      while (sides.size() < 2) {
        std::string folder;
        const auto quote = line.find('"', at);
        if (quote == std::string::npos) break;
        // A '<' counts only when it stands before the quoted name. One found later belongs to the
        // other side, as when this side has no descriptor path, and the name is then used as it
        // is.
        const auto lt = line.find('<', at);
        if (lt != std::string::npos && lt < quote)
          folder = line.substr(lt + 1, line.find('>', lt) - lt - 1);
        const auto end = line.find('"', quote + 1);
        const std::string name = line.substr(quote + 1, end - quote - 1);
        sides.push_back(folder.empty() ? name : folder + "/" + name);
        // Moves past the closing quote so that the next pass finds the destination's folder and
        // name rather than the source's again.
        at = end + 1;
      }
      if (sides.size() == 2 && sides[0].starts_with(root))
        events.push_back({"rename", sides[0], sides[1]});
    }
  }
  // Gives the position of the first event with this call and source path. The failure is recorded
  // here because the -1 returned would pass the EXPECT_LT checks below by itself.
  auto index_of = [&](const std::string& call, const std::string& path) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].call == call && events[i].first == path) return static_cast<std::ptrdiff_t>(i);
    }
    ADD_FAILURE() << call << " " << path << " not traced";
    return -1;
  };
  const auto refs = f.repo / "refs";
  // The ref goes in by a rename from a new file of a random name beside it.
  std::ptrdiff_t ref_rename = -1;
  // There is no break, so the last rename onto refs/main is the one kept, and the checks against
  // it cover whatever came before.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].call == "rename" && events[i].second == (refs / "main").string()) ref_rename = i;
  }
  ASSERT_GE(ref_rename, 0);
  const std::string next_ref = events[ref_rename].first;
  EXPECT_TRUE(next_ref.starts_with((refs / ".main.").string()) && next_ref.ends_with(".tmp"))
      << next_ref;
  // For each file: its bytes are flushed while still in staging, then it is renamed straight to
  // its snapshot path, and the ref's rename comes after both.
  for (const auto& p : f.plan) {
    const auto sync = index_of("sync", (f.staging / p.path).string());
    const auto rename = index_of("rename", (f.staging / p.path).string());
    EXPECT_LT(sync, rename) << p.path;
    EXPECT_LT(rename, ref_rename) << p.path;
    EXPECT_EQ(events[rename].second, (f.snapshot() / p.path).string());
  }
  // Flushing a file does not make its name durable; the folder that holds the entry must be
  // flushed as well. The list climbs from the deepest new folder to the hub, which holds the entry
  // of the repository folder itself.
  for (const auto& d : {f.snapshot() / "sub/deep", f.snapshot() / "sub", f.snapshot(),
                        f.repo / "snapshots", f.repo, f.repo.parent_path()}) {
    EXPECT_LT(index_of("sync", d.string()), ref_rename) << d;
  }
  // The new ref's bytes must be on disk before the rename; otherwise a crash could leave refs/main
  // in place with no content.
  EXPECT_LT(index_of("sync", next_ref), ref_rename);
  // The ref's rename is the last one, followed by the flush of its directory.
  for (std::size_t i = ref_rename + 1; i < events.size(); ++i) EXPECT_NE(events[i].call, "rename");
  // Requires at least one event after the rename, so that the last event examined below is not the
  // rename itself.
  ASSERT_GT(events.size(), static_cast<std::size_t>(ref_rename + 1));
  EXPECT_EQ(events.back().call, "sync");
  EXPECT_EQ(events.back().first, refs.string());

  EXPECT_EQ(publish_read_all(refs / "main"), kPublishRevision);
  EXPECT_EQ(publish_read_all(f.snapshot() / "sub/deep/tok.json"), "tokens");
  EXPECT_FALSE(std::filesystem::exists(f.staging));
}

// The second publication finds no staged files and must accept those already in the snapshot by
// their planned sizes and paths.
TEST(PublishPlanIntoCache, RepublishingMovesNothingAndRewritesTheRef) {
  PublishFixture f;
  ASSERT_TRUE(f.publish());
  std::ofstream(build_lock_marker_path(f.repo)) << "{}";  // the caller marks what it staged
  // With the ref removed, finding it again afterwards proves that the second run wrote it.
  std::filesystem::remove(f.repo / "refs/main");
  auto again = f.publish();  // staging is gone: every file must be found published
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(publish_read_all(f.repo / "refs/main"), kPublishRevision);
  EXPECT_TRUE(is_repo_dir_complete(f.repo));
}

// Each case spoils one thing in a fresh fixture and expects the whole error text. The text is
// built by a function because it contains paths of that fixture's temporary folder.
TEST(PublishPlanIntoCache, RefusalsAndConflicts) {
  struct Case {
    const char* name;
    std::function<void(PublishFixture&)> edit;
    std::function<std::string(PublishFixture&)> text;
  };
  const std::vector<Case> cases = {
      {"not owned", [](PublishFixture& f) { std::filesystem::create_directories(f.repo); },
       [](PublishFixture&) {
         // The folder exists with no marker and no claim, which is enough for a refusal even
         // though it is empty.
         return std::string("refusing to write into a model cache not owned by GPU Zorvane");
       }},
      {"bad path", [](PublishFixture& f) { f.plan[1].path = "sub//tok.json"; },
       [](PublishFixture&) {
         // Only the plan is changed: the empty part between the two slashes makes the path
         // non-canonical.
         return std::string(
             "invalid published model file path: expected a canonical relative path");
       }},
      {"short source", [](PublishFixture& f) { f.dir.write("staging/sub/deep/tok.json", "token"); },
       [](PublishFixture& f) {
         // "token" is 5 bytes where the plan says 6.
         return "publish source " + (f.staging / "sub/deep/tok.json").string() +
                " is not an exact regular file";
       }},
      {"missing source",
       [](PublishFixture& f) { std::filesystem::remove(f.staging / "model.bin"); },
       [](PublishFixture& f) {
         return "inspect publish source " + (f.staging / "model.bin").string() +
                " before publication: " + std::error_code(ENOENT, std::system_category()).message();
       }},
      {"destination kind",
       [](PublishFixture& f) { std::filesystem::create_directories(f.snapshot() / "model.bin"); },
       [](PublishFixture& f) {
         // A folder stands where model.bin must go.
         return "publish conflict: destination file " + (f.snapshot() / "model.bin").string() +
                " is not a regular file";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishFixture f;
    std::filesystem::create_directories(f.repo.parent_path());
    c.edit(f);
    // Marks the folder as owned where the case created one, so that the destination conflict is
    // reported rather than the ownership refusal. The "not owned" case has to stay unmarked.
    if (std::filesystem::exists(f.repo) && std::string(c.name) != "not owned") {
      std::ofstream(build_lock_marker_path(f.repo)) << "{}";
    }
    auto out = f.publish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.text(f));
    // Nothing renamed, no ref.
    EXPECT_TRUE(std::filesystem::exists(f.staging / "sub"));
    EXPECT_FALSE(std::filesystem::exists(f.repo / "refs/main"));
  }
}

// A publication this node started and a kill or a full disk cut short (some files in the
// snapshot, no ref, no marker, only the claim it left before creating the folder) is finished by
// the next one of this node; without that claim the folder is not the worker's to write.
TEST(PublishPlanIntoCache, AnUnfinishedPublicationIsFinishedByTheNodeThatClaimedIt) {
  struct Case {
    const char* name;
    const char* claim_node;  // none: no claim
    const char* publisher;
    bool publishes;
  };
  // Only the pairing of node-a with node-a may go on. The last case shows that an empty publisher
  // does not match an existing claim.
  for (const auto& c : {Case{"own claim", "node-a", "node-a", true},
                        Case{"another node's claim", "node-b", "node-a", false},
                        Case{"no claim", nullptr, "node-a", false},
                        Case{"a publisher that names no node", "node-a", "", false}}) {
    SCOPED_TRACE(c.name);
    PublishFixture f;
    // Cut short after its first file: the rest still staged.
    std::filesystem::create_directories(f.snapshot());
    // A move, not a copy: model.bin is now missing from staging, so finishing the job depends on
    // accepting the one in the snapshot.
    std::filesystem::rename(f.staging / "model.bin", f.snapshot() / "model.bin");
    if (c.claim_node != nullptr) {
      // += appends to the folder's own name, where /= would add a path component, so the claim
      // stands beside the repository folder and can exist before it.
      auto claim = f.repo;
      claim += kOwnershipClaimSuffix;
      std::ofstream(claim) << ownership_marker_json("org/name", std::nullopt, c.claim_node,
                                                    "upstream");
    }
    auto out = f.publish(c.publisher);
    // error() may be called only when there is no value, hence the choice in the message.
    EXPECT_EQ(out.has_value(), c.publishes) << (out ? "" : out.error());
    EXPECT_EQ(is_repo_dir_complete(f.repo), c.publishes);
    if (c.publishes) {
      EXPECT_EQ(publish_read_all(f.snapshot() / "sub/deep/tok.json"), "tokens");
    } else {
      // A foreign claim, a missing claim and an unnamed publisher give the same text as a folder
      // with no marker.
      EXPECT_EQ(out.error(), "refusing to write into a model cache not owned by GPU Zorvane");
    }
  }
}

// A link at a planned file's place whose blob is gone (what a removal that took blobs/ first
// left) is replaced by the staged file; a link that leads to a file is still a conflict.
TEST(PublishPlanIntoCache, ALinkThatLeadsNowhereIsReplaced) {
  for (const bool blob_there : {false, true}) {
    SCOPED_TRACE(blob_there ? "blob there" : "blob gone");
    PublishFixture f;
    std::filesystem::create_directories(f.snapshot() / "sub/deep");
    std::ofstream(build_lock_marker_path(f.repo)) << "{}";
    // The blob has the planned 6 bytes, so the conflict comes from the link leading to a good
    // file. A link to a blob of the wrong size is replaced instead, as the next test shows.
    if (blob_there) f.dir.write("cache/hub/models--org--name/blobs/b1", "tokens");
    // The target is resolved from sub/deep: four steps up pass sub, the revision folder and
    // snapshots, and reach the repository folder.
    std::filesystem::create_symlink("../../../../blobs/b1", f.snapshot() / "sub/deep/tok.json");
    auto out = f.publish();
    if (blob_there) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "publish conflict: destination file " +
                                 (f.snapshot() / "sub/deep/tok.json").string() +
                                 " is not a regular file");
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    // symlink_status does not follow links, so this holds only if the link itself was replaced by
    // a file.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(f.snapshot() / "sub/deep/tok.json")));
    EXPECT_EQ(publish_read_all(f.snapshot() / "sub/deep/tok.json"), "tokens");
    EXPECT_TRUE(is_repo_dir_complete(f.repo));
  }
}

// A file of the wrong size in the worker's own snapshot (cut short or grown, or the blob a link
// leads to) is repaired like a wrong digest: the staged file takes its place, and a blob is never
// written through.
TEST(PublishPlanIntoCache, AFileOfTheWrongSizeInTheOwnRepositoryIsReplaced) {
  const std::string right(2u << 20, 'm');
  struct Case {
    const char* name;
    std::string held;  // what stands at model.bin's place, or in the blob its link leads to
    bool linked;
  };
  // Against the planned 2097152 bytes these hold 2097151, 2097153 and, through the link, 2097151.
  // One byte either way must be noticed.
  for (const auto& c : {Case{"cut short by a byte", right.substr(1), false},
                        Case{"grown by a byte", right + "x", false},
                        Case{"a link to a blob cut short", right.substr(1), true}}) {
    SCOPED_TRACE(c.name);
    PublishFixture f;
    std::filesystem::create_directories(f.snapshot());
    std::ofstream(build_lock_marker_path(f.repo)) << "{}";
    if (c.linked) {
      f.dir.write(f.repo / "blobs/b1", c.held);
      std::filesystem::create_symlink("../../blobs/b1", f.snapshot() / "model.bin");
    } else {
      f.dir.write(f.snapshot() / "model.bin", c.held);
    }
    auto out = f.publish();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(f.snapshot() / "model.bin")));
    EXPECT_EQ(publish_read_all(f.snapshot() / "model.bin"), right);
    EXPECT_EQ(publish_read_all(f.repo / "refs/main"), kPublishRevision);
    if (c.linked) {
      // The blob keeps its short content, which shows that the link was replaced and not written
      // through.
      EXPECT_EQ(publish_read_all(f.repo / "blobs/b1"), c.held);
    }
  }
}

// What an engine can plant in the cache before a publication: nothing outside the cache is
// created, changed or left half-written, and the publication ends (an error where the plant
// stands where it must write).
TEST(PublishPlanIntoCache, PlantsInTheCacheAreNeitherFollowedNorWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(PublishFixture&, const std::filesystem::path& outside)> plant;
    bool publishes;
    std::string error_part;  // in the error when it does not publish
  };
  // Makes the repository folder pass the ownership check, so that the plant decides the outcome.
  const auto owned = [](PublishFixture& f) {
    std::filesystem::create_directories(f.repo);
    std::ofstream(build_lock_marker_path(f.repo)) << "{}";
  };
  const auto outside_hub = [](const std::filesystem::path& outside) {
    // Laid out as a hub holding the repository, with its marker.
    std::filesystem::create_directories(outside / "models--org--name/snapshots");
    // Seen through the link, the repository looks present and marked, so the refusal has to come
    // from the link.
    std::ofstream(outside / "models--org--name.zorv.lock") << "{}";
  };
  const std::vector<Case> cases = {
      {"linked hub",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         outside_hub(outside);
         std::filesystem::create_directories(f.dir / "cache");
         std::filesystem::create_symlink(outside, f.dir / "cache/hub");
       },
       false, "cache/hub"},
      {"linked repository folder",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         outside_hub(outside);
         std::filesystem::create_directories(f.repo.parent_path());
         std::filesystem::create_symlink(outside / "models--org--name", f.repo);
         // A marker under the right name does not help when the repository folder itself is a
         // link: the error still says it is not owned.
         std::ofstream(build_lock_marker_path(f.repo)) << "{}";
       },
       false, "not owned"},
      {"linked snapshots",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         owned(f);
         std::filesystem::create_symlink(outside, f.repo / "snapshots");
       },
       false, "snapshots"},
      {"linked snapshot sub-folder",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         owned(f);
         std::filesystem::create_directories(f.snapshot());
         // The link sits in the middle of a planned path, sub/deep/tok.json, so checking the last
         // component alone would miss it.
         std::filesystem::create_symlink(outside, f.snapshot() / "sub");
       },
       false, "sub/deep/tok.json before publication: a symbolic link is in the way"},
      {"linked refs",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         owned(f);
         // A ref written through the linked folder would land on this file, and the comparison of
         // the outside folder would show it.
         std::ofstream(outside / "main") << "host";
         std::filesystem::create_symlink(outside, f.repo / "refs");
       },
       false, "create refs directory"},
      {"link at the next ref's old name",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         owned(f);
         std::filesystem::create_directories(f.repo / "refs");
         std::ofstream(outside / "host.txt") << "host";
         // One link leads to an existing file, which following it would overwrite, and the next to
         // a missing one, which following it would create. Neither stops the publication, since
         // the new ref gets a random name.
         std::filesystem::create_symlink(outside / "host.txt", f.repo / "refs/.main.zorv-publish");
         std::filesystem::create_symlink(outside / "created.txt", f.repo / "refs/main.tmp");
       },
       true, ""},
      {"link at refs/main",
       [&](PublishFixture& f, const std::filesystem::path& outside) {
         owned(f);
         std::filesystem::create_directories(f.repo / "refs");
         std::ofstream(outside / "host.txt") << "host";
         // The publication succeeds because a rename replaces the link at refs/main and leaves its
         // target alone.
         std::filesystem::create_symlink(outside / "host.txt", f.repo / "refs/main");
       },
       true, ""},
      {"FIFO at the next ref's old name",
       [&](PublishFixture& f, const std::filesystem::path&) {
         owned(f);
         std::filesystem::create_directories(f.repo / "refs");
         // Opening a FIFO for writing normally blocks until a reader comes, so touching this name
         // could hang the publication. A failed ASSERT here leaves only the lambda, not the test.
         ASSERT_EQ(::mkfifo((f.repo / "refs/.main.zorv-publish").c_str(), 0600), 0);
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishFixture f;
    const auto outside = f.dir / "outside";
    std::filesystem::create_directories(outside);
    c.plant(f, outside);
    // Maps each path outside the cache to its content, with an empty string for folders. Comparing
    // the two maps reveals files that were created, removed or changed.
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside)) {
      before[e.path().string()] = e.is_regular_file() ? publish_read_all(e.path()) : "";
    }
    // Must be set up before the publication, which would otherwise have nothing to release it if
    // it blocked on the FIFO.
    test_fifo::FifoRescue rescue({f.repo / "refs/.main.zorv-publish"});
    auto out = f.publish();
    EXPECT_FALSE(rescue.done()) << "the publication waited on a FIFO";
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside)) {
      after[e.path().string()] = e.is_regular_file() ? publish_read_all(e.path()) : "";
    }
    EXPECT_EQ(after, before);
    if (c.publishes) {
      ASSERT_TRUE(out) << out.error();
      // Checked apart from the content, because a ref written through a link would read back the
      // same.
      EXPECT_FALSE(std::filesystem::is_symlink(f.repo / "refs/main"));
      EXPECT_EQ(publish_read_all(f.repo / "refs/main"), kPublishRevision);
      EXPECT_EQ(publish_read_all(f.snapshot() / "sub/deep/tok.json"), "tokens");
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().find(c.error_part), std::string::npos) << out.error();
    }
  }
}

}  // namespace
}  // namespace zorv::cache
