// The LAN registry handler against dockerd's own containerd (namespace "moby"): an image of the
// fake engine put in with `docker save | ctr images import`, and loose contents ingested with
// `ctr content ingest` for the manifest size limit. Requests go straight to the handler; the
// bodies are drained as the server would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "docker/image_reference.h"
#include "gateway/containerd.h"
#include "gateway/grant.h"
#include "gateway/registry_v2.h"
#include "staging/image.h"
#include "support/docker_api_proxy.h"
#include "support/test_support.h"

namespace zorv::gateway {
namespace {

namespace stdfs = std::filesystem;

// The same path serves three ends: ctr's address, the check in SetUp, and the key under which
// use_store files a content root. They have to agree, or a test's own store would be registered
// for a socket the handler never looks up.
const stdfs::path kRegistryContainerd = "/run/docker/containerd/containerd.sock";
// Grants are signed with this key and the context is given the same one, so a grant keyed with
// anything else has to be refused.
constexpr std::string_view kRegistryDataToken = "data-token";
constexpr std::string_view kRegistrySource = "worker-a";
constexpr std::string_view kRegistryPeer = "worker-b";

// Input goes to the command's standard input, which is how an image archive or loose bytes reach
// containerd without a temporary file. The exit code is left to the caller, and the destructors
// below ignore it on purpose, since cleanup may find nothing to remove.
test::ProcessResult ctr(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {"/usr/bin/ctr", "-a", kRegistryContainerd.string(), "-n",
                                   "moby"};
  // The address and namespace are global options of ctr and have to stand before the subcommand,
  // so the caller's arguments go at the end.
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, {}, input);
}

std::string content_of(const std::string& digest) {
  auto got = ctr({"content", "get", digest});
  // A fatal ASSERT needs a function returning void, so a failed read is only recorded here and the
  // caller carries on with whatever was printed.
  EXPECT_EQ(got.exit_code, 0) << got.err;
  return got.out;
}

// The result is 71 characters long: 7 for the prefix and 64 hex digits for the 32 bytes of the
// hash.
std::string sha256_digest(std::string_view bytes) {
  return "sha256:" + crypto::hex(crypto::sha256(bytes));
}

// An image of the fake engine in containerd only, under a name of this process; removed at exit.
struct ImportedImage {
  std::string repository;  // as containerd names it: docker.io/zorv-itest/registry-<suffix>
  // Has to match the ":v1" written out in import_image, because the destructor builds the name to
  // remove from this field.
  std::string tag = "v1";
  // Stays empty when the import or the listing failed. Tests assert on it, or on blobs, before
  // they use the rest.
  std::string manifest_digest;
  std::string manifest;
  std::vector<std::string> blobs;  // config, then layers

  ImportedImage() = default;
  // A copy would remove the image from containerd when it died, while the original was still in
  // use. Declaring the copy operations also leaves the type without a move.
  ImportedImage(const ImportedImage&) = delete;
  ImportedImage& operator=(const ImportedImage&) = delete;
  ~ImportedImage() {
    // An empty repository means the import never got that far, so there is no name to remove.
    if (!repository.empty()) ctr({"images", "rm", repository + ":" + tag});
  }
};

// Tags the engine image under its own name, saves it to memory, imports the archive, then reads
// the digests back from containerd. It fills the caller's object, which can be neither copied nor
// moved, so whatever was imported before a failure is still removed by that object's destructor.
void import_image(ImportedImage& out) {
  const std::string engine = test::fake_engine_image();
  // Without an engine image the object stays blank, and the tests that need it fail at their first
  // ASSERT.
  if (engine.empty()) return;
  const std::string local = "zorv-itest/registry-" + test::docker_test_suffix() + ":v1";
  test::docker_cli({"tag", engine, local});
  auto saved = test::run_process({test::kDockerCli, "save", local});
  // The archive is already held in saved.out, so the tag can go. It has to come after the save,
  // and it leaves containerd's image list as the place where the name is found.
  test::docker_cli({"rmi", local});
  // Only the stored contents matter to the registry, so the layers are not unpacked into
  // snapshots.
  auto imported = ctr({"images", "import", "--no-unpack", "-"}, saved.out);
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  // The listing shows full names, so the short local name is expanded by the parser before it is
  // compared. Setting the field here, ahead of the checks below, also lets the destructor clean up
  // when one of them fails.
  out.repository = docker::parse_image_reference(local).repository;
  auto listed = ctr({"images", "ls"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // The space after the tag makes this a match on the whole name: a line for ":v10" does not
    // pass for ":v1".
    if (!line.starts_with(out.repository + ":v1 ")) continue;
    const auto at = line.find("sha256:");
    // Takes exactly one digest out of the line, 7 characters of prefix and 64 of hex, and leaves
    // the columns after it.
    if (at != std::string::npos) out.manifest_digest = line.substr(at, 71);
  }
  EXPECT_FALSE(out.manifest_digest.empty()) << listed.out;
  // The EXPECT above does not stop the function, and an empty digest would only send ctr after
  // nothing.
  if (out.manifest_digest.empty()) return;
  out.manifest = content_of(out.manifest_digest);
  const auto parsed = boost::json::parse(out.manifest).as_object();
  // Assumes the manifest of a single image: an index has no config or layers member, and at()
  // would throw on it.
  out.blobs.emplace_back(parsed.at("config").at("digest").as_string());
  for (const auto& layer : parsed.at("layers").as_array()) {
    out.blobs.emplace_back(layer.at("digest").as_string());
  }
}

// Imported once per process (tests share it), removed at exit.
const ImportedImage& imported_image() {
  // A function-local static is built on the first call and destroyed at normal process exit, which
  // is when the image is removed from containerd.
  static ImportedImage image;
  // The comma expression runs the import for its effect and yields true. As the initialiser of a
  // static it runs once, so a failed import is not tried again by later tests.
  static const bool made = (import_image(image), true);
  (void)made;
  return image;
}

// Loose content in containerd, kept from garbage collection by a root label until removed.
class IngestedContent {
 public:
  // The digest is computed here rather than read from ctr, because it serves as the expected
  // digest, as part of the ingest reference and as the name for labelling and removal.
  explicit IngestedContent(std::string bytes) : digest_(sha256_digest(bytes)) {
    // Unlabelled content may be collected before the label lands (a removal elsewhere triggers
    // containerd's collector): ingest again until the label holds.
    test::ProcessResult labelled;
    // The loop runs while labelled holds a nonzero exit code, so it depends on a fresh
    // ProcessResult starting with one. After five failed labels it gives up and the check below
    // reports the last error.
    for (int attempt = 0; attempt < 5 && labelled.exit_code != 0; ++attempt) {
      auto ingested =
          ctr({"content", "ingest", "--expected-digest", digest_, "zorv-itest-" + digest_}, bytes);
      EXPECT_EQ(ingested.exit_code, 0) << ingested.err;
      labelled = ctr({"content", "label", digest_, "containerd.io/gc.root=zorv-itest"});
    }
    EXPECT_EQ(labelled.exit_code, 0) << labelled.err;
  }
  // Contents are stored once per digest, so two live objects with equal bytes would share one
  // entry and the first destructor would take it from both.
  ~IngestedContent() { ctr({"content", "rm", digest_}); }
  const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
};

// The signature covers the base64url text, not the raw JSON: the payload is encoded first, that
// text is signed, and the two are joined by a dot. Signing the payload itself would give a
// different signature.
std::string make_grant(std::string_view key, std::string_view payload) {
  const std::string text = crypto::base64url(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return text + "." + crypto::base64url(crypto::hmac_sha256(key, text));
}

// The defaults make a grant the handler accepts, so a test overrides just the argument whose
// refusal it wants to see. The lifetime is added to the current time in milliseconds: 600'000
// lasts ten minutes, and -1000 is a grant that ran out a second ago. Arguments go into the JSON
// unescaped and must not contain quotes or backslashes.
std::string grant(std::string_view dest = kRegistryPeer, std::string_view kind = "registry",
                  std::string_view key = kRegistryDataToken,
                  std::string_view source = kRegistrySource, std::int64_t ttl_ms = 600'000) {
  // Issued for another repository: a registry grant admits every image of the node.
  return make_grant(
      key, fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"{}",)"
                       R"("hfRepo":"some/other","expiresAt":{}}})",
                       source, dest, kind, static_cast<std::int64_t>(now_unix_millis()) + ttl_ms));
}

std::string basic(std::string_view user_and_password) {
  return "Basic " +
         crypto::base64(std::span(reinterpret_cast<const std::uint8_t*>(user_and_password.data()),
                                  user_and_password.size()));
}

// A response with its body fully drained, so tests can compare plain strings. Looking up an absent
// header with [] gives an empty string, which fails the comparison instead of throwing, and of two
// headers with the same name the later one is kept.
struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool streamed = false;
  bool from_file = false;  // every piece of the body was a piece of a file
};

class RegistryServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(kRegistryContainerd)) {
      // A fatal failure in SetUp makes GoogleTest skip the test body, though TearDown still runs.
      GTEST_FAIL() << "dockerd's containerd is not listening at " << kRegistryContainerd
                   << "; start the test services with scripts/test-services start";
    }
    // No file exists at this path until a test writes one, as BlobsStreamWholeAndPaced does to set
    // a rate cap.
    context_->manifest_path = dir_.path() / "manifest.json";
    context_->data_token = std::make_shared<Holder<std::string>>(std::string(kRegistryDataToken));
    context_->metrics_scrape_token =
        std::make_shared<Holder<std::optional<std::string>>>(std::nullopt);
    context_->source_node_id = std::make_shared<Holder<std::string>>(std::string(kRegistrySource));
    // The switch and the store roots belong to the process, not to the context. They are set
    // before each test and put back after it, so that neither a switched-off registry nor a
    // made-up store leaks into the next test.
    set_lan_registry_enabled(true);
    content_store_roots().reset_for_tests();
  }
  void TearDown() override {
    set_lan_registry_enabled(false);
    content_store_roots().reset_for_tests();
  }

  // Called with method and target alone, this is a request that should be admitted. Passing
  // nullopt as authorization leaves the header out, and nullopt as peer stands for a connection
  // without a client certificate. The handler runs to its end first, then any stream is drained on
  // the same runtime.
  Answer fetch(std::string method, std::string target,
               std::optional<std::string> authorization = basic("registry:" + grant()),
               std::optional<std::string> peer = std::string(kRegistryPeer),
               std::vector<http::Header> extra = {}) {
    http::Request request{std::move(method), std::move(target), std::move(extra), ""};
    if (authorization) request.headers.push_back({"authorization", *authorization});
    auto response =
        runtime_.block_on(serve_lan_registry_request(std::move(request), peer, context_));
    Answer out{response.status, {}, response.body, response.stream != nullptr};
    for (const auto& h : response.headers) out.headers[h.name] = h.value;
    if (response.stream) {
      // Used only to reserve memory. A missing length costs some regrowth, and a wrong one is not
      // corrected here, so tests compare the header with the true size themselves.
      std::size_t announced = 0;
      if (auto length = out.headers.find("content-length"); length != out.headers.end()) {
        announced = std::stoull(length->second);
      }
      // Drained as the server would: bytes as they are, file pieces read from their descriptor.
      // Each turn on the runtime thread touches at most 1 MiB of fresh memory, into a body sized
      // up front: one turn that read and appended a whole blob held the thread past the stall
      // limit on a loaded machine.
      auto [body, files, pieces] = runtime_.block_on([](std::shared_ptr<http::BodySource> stream,
                                                        std::size_t announced)
                                                         -> boost::asio::awaitable<
                                                             std::tuple<std::string, int, int>> {
        std::string body;
        // With the capacity in place, the resize calls below do not move the bytes already
        // gathered.
        body.reserve(announced);
        int files = 0;
        int pieces = 0;
        for (;;) {
          auto reading = stream->next();
          auto piece = co_await std::move(reading);
          // Two levels are unwrapped: a failed read comes first, then the empty optional that
          // marks the normal end. An error is written into the body, so a test's comparison fails
          // and a printed body shows the reason.
          if (!piece)
            co_return std::tuple{std::move(body) + "<error: " + piece.error() + ">", files, pieces};
          // Moved out: a copy of the whole blob held the runtime thread past the stall limit.
          if (!*piece) co_return std::tuple{std::move(body), files, pieces};
          ++pieces;
          // A piece carries either a range of an open file or bytes in memory. Counting the two
          // kinds apart is what later tells whether the store file or containerd's API supplied
          // the body.
          if (const auto& file = (*piece)->file) {
            ++files;
            auto at = static_cast<off_t>(file->offset);
            std::size_t left = file->length;
            while (left > 0) {
              // A piece of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB when no read comes back
              // short.
              const std::size_t step = std::min<std::size_t>(left, std::size_t{1} << 20);
              const std::size_t before = body.size();
              body.resize(before + step);
              // The offset is passed explicitly, so the descriptor's own position is neither used
              // nor moved.
              const auto n = ::pread(file->fd, body.data() + before, step, at);
              // The body was grown before the read, so it is cut back to what arrived. A failed
              // read returns -1 and takes it back to its former length.
              body.resize(before + (n < 0 ? 0 : static_cast<std::size_t>(n)));
              // End of file or an error ends this piece early. The body then comes out short,
              // which the tests' comparisons catch.
              if (n <= 0) break;
              at += n;
              left -= static_cast<std::size_t>(n);
              // Posting to the executor and waiting for it gives the thread back between steps, so
              // other work of the runtime gets its turn.
              co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                         boost::asio::use_awaitable);
            }
          } else {
            body.append((*piece)->bytes.data(), (*piece)->bytes.size());
          }
        }
      }(response.stream, announced));
      out.body = std::move(body);
      // A body without pieces does not count as read from a file, and one piece sent from memory
      // is enough to make this false.
      out.from_file = pieces > 0 && files == pieces;
    }
    return out;
  }

  // Points the worker at a content store of the test's own for dockerd's containerd.
  void use_store(const stdfs::path& root) {
    // Contents are looked up below this root as blobs/sha256/<hex>, the layout StoreFileOrTheApi
    // builds by hand.
    content_store_roots().set({{kRegistryContainerd, root}});
  }

  // Declared first and so destroyed last, after the runtime whose threads may still be using files
  // in it.
  test::TempDir dir_;
  async::Runtime runtime_{2};
  // The same context goes into each request of a test, so the pacing timeline carries on from one
  // fetch to the next.
  std::shared_ptr<GatewayContext> context_ = std::make_shared<GatewayContext>();
};

// Each row refused with 401 changes one thing about an otherwise acceptable request. The POST row
// carries no credentials and still expects 405, which fixes the order of checks: method first,
// then credentials.
TEST_F(RegistryServeTest, SwitchMethodsAndCredentials) {
  const std::string challenge = R"(Basic realm="zorv")";
  struct Case {
    std::string what;
    std::string method;
    std::optional<std::string> authorization;
    std::optional<std::string> peer;
    unsigned status;
  };
  const std::string peer(kRegistryPeer);
  // In the lower-case row, substr(6) drops the six characters of "Basic ", so only the scheme's
  // spelling differs. The grant rows vary destination, kind, key, source and expiry one at a time,
  // each against the same peer.
  const std::vector<Case> cases = {
      {"POST before credentials", "POST", std::nullopt, peer, 405},
      {"HEAD with a grant", "HEAD", basic("registry:" + grant()), peer, 200},
      {"no credentials", "GET", std::nullopt, peer, 401},
      {"lower-case scheme", "GET", "basic " + basic("registry:" + grant()).substr(6), peer, 401},
      {"another user", "GET", basic("Registry:" + grant()), peer, 401},
      {"empty password", "GET", basic("registry:"), peer, 401},
      {"bad base64", "GET", "Basic cmVnaXN0cnk6Z3JhbnQ", peer, 401},
      {"a bearer token", "GET", "Bearer " + grant(), peer, 401},
      {"a models grant", "GET", basic("registry:" + grant(peer, "models")), peer, 401},
      {"a grant for another worker", "GET", basic("registry:" + grant("worker-c")), peer, 401},
      {"no peer certificate", "GET", basic("registry:" + grant()), std::nullopt, 401},
      {"keyed with the model-transfer token", "GET",
       basic("registry:" + grant(peer, "registry", "model-transfer-token")), peer, 401},
      {"from another source", "GET",
       basic("registry:" + grant(peer, "registry", kRegistryDataToken, "worker-z")), peer, 401},
      {"expired", "GET",
       basic("registry:" + grant(peer, "registry", kRegistryDataToken, kRegistrySource, -1000)),
       peer, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = fetch(c.method, "/v2/", c.authorization, c.peer);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.headers["docker-distribution-api-version"], "registry/2.0");
      EXPECT_EQ(answer.body, "");
    }
    if (c.status == 401) {
      EXPECT_EQ(answer.headers["www-authenticate"], challenge);
      EXPECT_NE(answer.body.find(R"("code":"unauthorized")"), std::string::npos) << answer.body;
    }
  }
  // A query string does not keep the path from being recognised.
  EXPECT_EQ(fetch("GET", "/v2/?x=1").status, 200u);

  // Switched off, even valid credentials find nothing.
  set_lan_registry_enabled(false);
  auto off = fetch("GET", "/v2/");
  EXPECT_EQ(off.status, 404u);
  EXPECT_NE(off.body.find(R"("code":"not_found")"), std::string::npos) << off.body;
}

TEST_F(RegistryServeTest, ManifestsByTagAndDigest) {
  const auto& image = imported_image();
  // Stops here when the import failed: parsing an empty manifest below would throw.
  ASSERT_FALSE(image.manifest_digest.empty());
  // The LAN name is "zorv/" followed by the hex of the containerd name, so "ABC" would be
  // requested as "zorv/414243".
  const std::string name = *staging::lan_repository(image.repository);
  const std::string media_type(
      boost::json::parse(image.manifest).at("mediaType").as_string().c_str());
  // Tag and digest have to lead to the same bytes and the same digest header, whichever one the
  // client used.
  for (const std::string& reference : {image.tag, image.manifest_digest}) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + reference);
      auto answer = fetch(method, "/v2/" + name + "/manifests/" + reference);
      ASSERT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(answer.headers["content-type"], media_type);
      // HEAD announces the length GET would send, although its own body is empty.
      EXPECT_EQ(answer.headers["content-length"], std::to_string(image.manifest.size()));
      EXPECT_EQ(answer.headers["docker-content-digest"], image.manifest_digest);
      EXPECT_EQ(answer.body, method == "GET" ? image.manifest : "");
    }
  }

  // One digit short of a digest. Alone it tests the length check, and with "b" appended it is a
  // well-formed digest that no content has.
  const std::string hex63(63, 'a');
  // Malformed names and contents that do not exist all get the same 404. The long name is 512
  // digits, or 256 bytes of "f", just over the 510 that are accepted; substr(1) turns the prefix
  // into "orv/".
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"unknown tag", "/v2/" + name + "/manifests/no-such-tag"},
      {"63 hex digits", "/v2/" + name + "/manifests/sha256:" + hex63},
      {"unknown digest", "/v2/" + name + "/manifests/sha256:" + hex63 + "b"},
      {"another repository",
       "/v2/" + *staging::lan_repository("docker.io/x/none") + "/manifests/" + image.tag},
      {"odd hex", "/v2/zorv/616/manifests/" + image.tag},
      {"non-hex", "/v2/zorv/6g/manifests/" + image.tag},
      {"not UTF-8", "/v2/zorv/ff/manifests/" + image.tag},
      {"other prefix", "/v2/" + name.substr(1) + "/manifests/" + image.tag},
      {"over 510 digits", "/v2/zorv/" + std::string(512, '6') + "/manifests/" + image.tag},
      {"neither form", "/v2/" + name + "/tags/list"},
      {"empty reference", "/v2/" + name + "/manifests/"},
  };
  for (const auto& [what, target] : missing) {
    EXPECT_EQ(fetch("GET", target).status, 404u) << what;
  }
}

TEST_F(RegistryServeTest, ManifestSizeLimitAndDefaultMediaType) {
  // JSON without a mediaType member, padded to the limit exactly and one byte past it.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"schemaVersion":2,"pad":")";
    // The 2 stands for the closing quote and brace. The head is 26 characters, so a size of 100
    // gets 72 x's and 26 + 72 + 2 = 100. Sizes below 28 would wrap the unsigned subtraction.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // The limit is inclusive: a manifest of exactly this size is served, and one more byte turns the
  // answer into a 404.
  const IngestedContent at_limit(padded(kRegistryManifestLimit));
  const IngestedContent past_limit(padded(kRegistryManifestLimit + 1));
  // No image of this name is imported. A request by digest is answered from the content alone,
  // unlike one by tag, which needs the repository to match.
  const std::string name = *staging::lan_repository("docker.io/library/anything");

  auto served = fetch("GET", "/v2/" + name + "/manifests/" + at_limit.digest());
  ASSERT_EQ(served.status, 200u);
  EXPECT_EQ(served.headers["content-type"], kDefaultManifestMediaType);
  EXPECT_EQ(served.headers["content-length"], std::to_string(kRegistryManifestLimit));
  EXPECT_EQ(served.body, padded(kRegistryManifestLimit));
  EXPECT_EQ(fetch("GET", "/v2/" + name + "/manifests/" + past_limit.digest()).status, 404u);
}

TEST_F(RegistryServeTest, BlobsStreamWholeAndPaced) {
  const auto& image = imported_image();
  ASSERT_FALSE(image.blobs.empty());
  const std::string name = *staging::lan_repository(image.repository);
  std::uint64_t total = 0;
  for (const auto& digest : image.blobs) {
    // Read through ctr rather than the handler, so the expected bytes come from an independent
    // path.
    const std::string want = content_of(digest);
    total += want.size();
    const std::string target = "/v2/" + name + "/blobs/" + digest;
    // A range is ignored: the blob is always sent whole.
    auto got = fetch("GET", target, basic("registry:" + grant()), std::string(kRegistryPeer),
                     {{"range", fmt::format("bytes={}-", want.size() / 2)}});
    ASSERT_EQ(got.status, 200u) << digest;
    EXPECT_TRUE(got.streamed);
    EXPECT_TRUE(got.from_file) << "containerd's store file is on this host";
    EXPECT_EQ(got.headers["content-length"], std::to_string(want.size()));
    EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(got.headers["docker-content-digest"], digest);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two whole blobs.
    EXPECT_TRUE(got.body == want) << digest << ": " << got.body.size() << " of " << want.size();

    auto head = fetch("HEAD", target);
    EXPECT_EQ(head.status, 200u);
    EXPECT_FALSE(head.streamed);
    EXPECT_EQ(head.headers["content-length"], std::to_string(want.size()));
    EXPECT_EQ(head.body, "");
  }

  // Capped, every chunk takes its turn on the gateway's timeline: the slots handed out add up to
  // the bytes at the capped rate.
  dir_.write("manifest.json",
             R"({"image":"x","dataRoot":"/nonexistent","peerServe":{"aggregateMiBps":64}})");
  // Taken before the first capped request, so that the slots booked from here on cover at least
  // all the bytes sent.
  const auto before = time::Clock::now();
  std::uint64_t paced = 0;
  for (const auto& digest : image.blobs) {
    auto got = fetch("GET", "/v2/" + name + "/blobs/" + digest);
    ASSERT_EQ(got.status, 200u);
    paced += got.body.size();
  }
  EXPECT_EQ(paced, total);
  // The booked time is read off the timeline instead of measuring how long the fetches took, so a
  // slow machine does not change what is being checked.
  const auto booked = context_->pacing->next_free_slot - before;
  // At 64 MiB per second, 32 MiB of blobs must book at least 0.4995 seconds; the factor 0.999
  // leaves room for rounding in the slots.
  EXPECT_GE(std::chrono::duration<double>(booked).count(),
            static_cast<double>(total) / (64.0 * 1024 * 1024) * 0.999);

  // With the 7 characters of the prefix this makes a well-formed digest of 71; dropping or adding
  // one digit gives the 70 and 72 below.
  const std::string hex64(64, 'c');
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"unknown blob", "sha256:" + hex64},
      {"70 characters", "sha256:" + hex64.substr(1)},
      {"72 characters", "sha256:" + hex64 + "c"},
      {"other algorithm", "sha512:" + hex64},
  };
  for (const auto& [what, digest] : missing) {
    EXPECT_EQ(fetch("GET", "/v2/" + name + "/blobs/" + digest).status, 404u) << what;
    EXPECT_EQ(fetch("HEAD", "/v2/" + name + "/blobs/" + digest).status, 404u) << what;
  }
}

// A store file that is not the content, or not reached without a link, is passed over: the bytes
// come through containerd's API. One that is in place is served, whatever it holds.
TEST_F(RegistryServeTest, StoreFileOrTheApi) {
  // An odd size cannot divide evenly into power-of-two chunks, so a body sent in such chunks ends
  // with a partial one.
  const IngestedContent blob(std::string(3 * 1024 * 1024 + 5, 'b'));
  // This media type differs from the default, so the content type of the answer shows whether
  // containerd's bytes or the filler file were read.
  const IngestedContent manifest(R"({"schemaVersion":2,"mediaType":"application/x-test"})");
  const std::string name = *staging::lan_repository("docker.io/library/anything");
  using Setup = std::function<void(const stdfs::path& root, const std::string& hex,
                                   const std::string& bytes)>;
  const auto place = [](const stdfs::path& at, const std::string& bytes) {
    stdfs::create_directories(at.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any request looks for it.
    std::ofstream(at, std::ios::binary) << bytes;
  };
  struct Case {
    std::string what;
    Setup setup;
    bool from_file;
  };
  const std::vector<Case> cases = {
      {"a file of the content's size",
       [&](const stdfs::path& root, const std::string& hex, const std::string& bytes) {
         // Right size but wrong bytes: getting the filler back proves that the file was served and
         // that size, not hash, decided it.
         place(root / "blobs/sha256" / hex, std::string(bytes.size(), 'F'));
       },
       true},
      {"a link to the right bytes",
       [&](const stdfs::path& root, const std::string& hex, const std::string& bytes) {
         place(root / "real", bytes);
         stdfs::create_directories(root / "blobs/sha256");
         // The bytes behind the link are correct, so only the link itself can be the reason for
         // going to the API.
         stdfs::create_symlink(root / "real", root / "blobs/sha256" / hex);
       },
       false},
      {"a linked directory",
       [&](const stdfs::path& root, const std::string& hex, const std::string& bytes) {
         place(root / "elsewhere/sha256" / hex, bytes);
         // Here the last part of the path is a plain file and a directory above it is the link, so
         // checking the final name alone would not be enough.
         stdfs::create_symlink(root / "elsewhere", root / "blobs");
       },
       false},
      {"another size",
       [&](const stdfs::path& root, const std::string& hex, const std::string& bytes) {
         place(root / "blobs/sha256" / hex, bytes + "x");
       },
       false},
      {"no file", [](const stdfs::path&, const std::string&, const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    for (const auto* content : {&blob, &manifest}) {
      const bool is_blob = content == &blob;
      SCOPED_TRACE(c.what + (is_blob ? " (blob)" : " (manifest)"));
      // Comes from containerd's real store through ctr, which the made-up root does not affect.
      const std::string want = content_of(content->digest());
      test::TempDir store;
      // Dropping the 7 characters of "sha256:" leaves the hex that names the file.
      c.setup(store.path(), content->digest().substr(7), want);
      // Registered anew on each turn, since a store that lacks the content is forgotten after the
      // request, as the end of this test shows.
      use_store(store.path());
      auto got =
          fetch("GET", "/v2/" + name + (is_blob ? "/blobs/" : "/manifests/") + content->digest());
      ASSERT_EQ(got.status, 200u);
      EXPECT_EQ(got.headers["content-length"], std::to_string(want.size()));
      EXPECT_EQ(got.headers["docker-content-digest"], content->digest());
      if (!is_blob) {
        // The filler is not JSON, so no media type can be read from it and the default is sent.
        EXPECT_EQ(got.headers["content-type"],
                  c.from_file ? kDefaultManifestMediaType : "application/x-test");
      }
      if (c.from_file) {
        EXPECT_TRUE(got.body == std::string(want.size(), 'F'));
      } else {
        EXPECT_TRUE(got.body == want) << got.body.size() << " of " << want.size();
      }
      // The flag is set only for streamed bodies, so it is checked for blobs alone.
      if (is_blob) {
        EXPECT_EQ(got.from_file, c.from_file);
      }
    }
  }
  // A store without the blobs is forgotten: the next request asks containerd where it is.
  test::TempDir empty;
  use_store(empty.path());
  ASSERT_EQ(fetch("GET", "/v2/" + name + "/blobs/" + blob.digest()).status, 200u);
  // The request above succeeded through the API, yet it also dropped the root that failed it.
  // Kept, that root would send later requests the slow way too.
  EXPECT_FALSE(content_store_roots().get().contains(kRegistryContainerd));
  auto again = fetch("GET", "/v2/" + name + "/blobs/" + blob.digest());
  EXPECT_TRUE(again.from_file);
  EXPECT_TRUE(again.body == content_of(blob.digest()));
}

// A body dropped mid-stream cancels its read: nothing is left waiting on containerd.
TEST_F(RegistryServeTest, DroppedBodyEndsItsRead) {
  const IngestedContent big(std::string(8 * 1024 * 1024 + 17, 'z'));
  test::TempDir empty;
  use_store(empty.path());  // no store file: the body comes through the API
  const std::string name = *staging::lan_repository("docker.io/library/anything");
  // Built by hand because fetch would drain the body, and this test has to stop after one piece.
  http::Request request{"GET", "/v2/" + name + "/blobs/" + big.digest(), {}, ""};
  request.headers.push_back({"authorization", basic("registry:" + grant())});
  auto response = runtime_.block_on(
      serve_lan_registry_request(std::move(request), std::string(kRegistryPeer), context_));
  ASSERT_EQ(response.status, 200u);
  ASSERT_TRUE(response.stream);
  auto first = runtime_.block_on(response.stream->next());
  // The outer value means the read did not fail, the inner one that the stream has not ended.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_GT((*first)->bytes.size(), 0u);
  // Releases the test's only reference to the body while most of the blob may still be unread.
  response.stream.reset();
  // False would mean that a blocking job, such as a read still waiting on containerd, was running
  // after ten seconds.
  EXPECT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zorv::gateway
