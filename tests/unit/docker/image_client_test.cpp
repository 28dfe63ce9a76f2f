// The image calls of the Docker client against a scripted daemon: the pull's progress stream is
// read record by record as it arrives, and every way it can end is told apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "docker/client.h"
#include "docker/image_reference.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"

namespace zorv::docker {
namespace {

using test::ScriptedServer;
using test::TempDir;

// Gives each test its own directory, socket path and runtime, so no test sees another's socket
// file. The tests start a ScriptedServer on socket_ before they call client().
class DockerImageClientTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_, since members are initialized in declaration order and this
  // initializer reads dir_.
  std::filesystem::path socket_ = dir_ / "docker.sock";
  async::Runtime runtime_{1};

  // Uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
  // result. The move is needed since *c is not itself a local variable and would otherwise be
  // copied.
  Client client() {
    auto c = Client::connect(socket_);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }
};

// A whole answer with its Content-Length.
std::string daemon_answer(std::string_view status, std::string_view body) {
  // The length is taken from the body, so the framing stays right when a test changes its text; an
  // empty body gives Content-Length: 0.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
      body.size(), body);
}

// Frames data as one HTTP chunk with its size in hex, so 16 bytes are announced as 10. Empty data
// would produce the terminating chunk and end the stream.
std::string pull_chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// Announces no length, so the stream is complete only after the literal zero chunk that the tests
// append. Leaving that chunk out plays a connection lost midway.
constexpr std::string_view kPullStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(DockerImageClientTest, PullFollowsTheStreamRecordByRecord) {
  // Records split across chunks and writes, a blank line, a CRLF, and a last record without a
  // line break before the end of the stream.
  ScriptedServer server(
      socket_,
      {{std::string(kPullStreamHead),
        pull_chunk("{\"status\":\"Pulling from x\",\"id\":\"1.0\"}\n{\"sta"),
        pull_chunk("tus\":\"Downloading\",\"id\":\"ab12\",\"progress\":\"[=>  ] 1MB/9MB\"}\r\n\n"),
        pull_chunk("{\"status\":\"Status: Downloaded newer image for x:1.0\"}"), "0\r\n\r\n"}});
  // Filled through a reference captured by the callback, so it must outlive the pull; block_on
  // returns only once the pull has finished.
  std::vector<PullRecord> seen;
  auto c = client();
  auto pulled = runtime_.block_on(
      c.pull_image("reg.io:5000/a b", "1.0",
                   PullOptions{.registry_auth = "e30=",
                               .on_progress = [&](const PullRecord& r) { seen.push_back(r); }}));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
  // The first chunk holds one full record and the start of the second, which the next chunk
  // completes. The blank line yields no record, and the third is delivered when the stream ends.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (PullRecord{"Pulling from x", "1.0", std::nullopt, std::nullopt}));
  EXPECT_EQ(seen[1], (PullRecord{"Downloading", "ab12", "[=>  ] 1MB/9MB", std::nullopt}));
  EXPECT_EQ(seen[2].status, "Status: Downloaded newer image for x:1.0");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Colon, slash and space in the image name are escaped in the query, so the registry port and
  // the path stay inside fromImage.
  EXPECT_TRUE(requests[0].starts_with(
      "POST /images/create?fromImage=reg.io%3A5000%2Fa%20b&tag=1.0 HTTP/1.1\r\n"))
      << requests[0];
  // The credentials string is sent as given, without being encoded again.
  EXPECT_NE(requests[0].find("\r\nX-Registry-Auth: e30=\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

// Checks that the error kind separates a failure reported inside the stream (kPull), a refusal by
// HTTP status (kStatus), an unreadable record (kDecode), an oversized line (kTooLarge) and a lost
// connection (kConnect).
TEST_F(DockerImageClientTest, PullEndings) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    Error::Kind kind;
    std::string text;  // contained in the error text
    // How many progress callbacks must have run before the failure. In the first case it is 1: the
    // record ahead of the error is reported, the one after it is not.
    std::size_t progress_before = 0;
  };
  // One byte over the cap and without a line break, so the limit has to apply to a line that is
  // still incomplete. The content is only spaces, which shows that blank input counts towards the
  // cap as well.
  const std::string huge(kPullRecordLineCap + 1, ' ');
  const std::vector<Case> cases = {
      {"error record ends the pull at once",
       {std::string(kPullStreamHead),
        pull_chunk("{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"},"
                   "\"error\":\"manifest unknown\"}\n{\"status\":\"after\"}\n"),
        "0\r\n\r\n"},
       Error::Kind::kPull,
       "manifest unknown",
       1},
      {"error without a detail",
       {std::string(kPullStreamHead),
        pull_chunk("{\"error\":\"unauthorized: authentication required\"}\n"), "0\r\n\r\n"},
       Error::Kind::kPull,
       "unauthorized: authentication required"},
      {"error of another shape is still an error",
       {std::string(kPullStreamHead), pull_chunk("{\"error\":{\"code\":1}}\n"), "0\r\n\r\n"},
       Error::Kind::kPull,
       "without a message"},
      {"refused before the stream",
       {daemon_answer("404 Not Found", R"({"message":"pull access denied for x, repo gone"})")},
       Error::Kind::kStatus,
       "pull access denied for x, repo gone"},
      {"a record that is not JSON",
       {std::string(kPullStreamHead), pull_chunk("{\"status\":\"ok\"}\nnot json\n"), "0\r\n\r\n"},
       Error::Kind::kDecode,
       "malformed pull progress record",
       1},
      {"a record line past the cap",
       {std::string(kPullStreamHead), pull_chunk(huge), "0\r\n\r\n"},
       Error::Kind::kTooLarge,
       "pull progress record longer than 65536 bytes"},
      {"connection closed inside the stream",
       {std::string(kPullStreamHead), pull_chunk("{\"status\":\"Pulling\"}\n")},
       Error::Kind::kConnect,
       "POST /images/create",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer list has one entry per request and the inner strings are the pieces of that
    // answer, so this server is scripted for a single pull.
    ScriptedServer server(socket_, {c.answer});
    std::size_t progress = 0;
    auto docker = client();
    auto pulled = runtime_.block_on(docker.pull_image(
        "x", "1", PullOptions{.on_progress = [&](const PullRecord&) { ++progress; }}));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind, c.kind) << pulled.error().message;
    EXPECT_NE(pulled.error().message.find(c.text), std::string::npos) << pulled.error().message;
    EXPECT_EQ(progress, c.progress_before);
    // All cases share one socket path, and a Unix socket cannot be bound where a file already
    // exists. Removing a path that is already gone is not an error here.
    std::filesystem::remove(socket_);
  }
}

TEST_F(DockerImageClientTest, InspectTagRemoveTargets) {
  // Answers are used up in order, so the calls below must keep this sequence: inspect, inspect,
  // tag, remove, remove. The recorded requests are indexed the same way.
  ScriptedServer server(
      socket_, {{daemon_answer("200 OK", R"({"Id":"sha256:ab","Size":1})")},
                {daemon_answer("404 Not Found", R"({"message":"No such image: y:latest"})")},
                {daemon_answer("201 Created", "")},
                {daemon_answer("200 OK", "[]")},
                {daemon_answer("409 Conflict", R"({"message":"in use by"})")}});
  auto c = client();
  // The whole reference, registry port and digest included, travels as one path segment, so its
  // slashes become %2F and its at sign %40.
  auto found = runtime_.block_on(c.inspect_image("127.0.0.1:5000/zorv/ab@sha256:cd"));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->id, "sha256:ab");
  auto missing = runtime_.block_on(c.inspect_image("y"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::kStatus);
  EXPECT_EQ(missing.error().status, 404u);
  // The source image goes into the path and the new name and tag into the query. An empty body
  // with status 201 counts as success.
  ASSERT_TRUE(runtime_.block_on(c.tag_image("[::1]:5000/zorv/ab:1", "docker.io/library/b", "1"))
                  .has_value());
  ASSERT_TRUE(runtime_.block_on(c.remove_image("[::1]:5000/zorv/ab:1")).has_value());
  auto refused = runtime_.block_on(c.remove_image("z"));
  ASSERT_FALSE(refused.has_value());
  // The daemon's own explanation from the JSON body must survive into the error text, not just the
  // status code.
  EXPECT_NE(refused.error().message.find("in use by"), std::string::npos);
  auto requests = server.requests();
  // One request per call, so a refused call is not repeated.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[0].starts_with(
      "GET /images/127.0.0.1%3A5000%2Fzorv%2Fab%40sha256%3Acd/json HTTP/1.1\r\n"))
      << requests[0];
  EXPECT_TRUE(requests[2].starts_with(
      "POST /images/%5B%3A%3A1%5D%3A5000%2Fzorv%2Fab%3A1/tag?repo=docker.io%2Flibrary%2Fb&tag=1 "
      "HTTP/1.1\r\n"))
      << requests[2];
  EXPECT_TRUE(
      requests[3].starts_with("DELETE /images/%5B%3A%3A1%5D%3A5000%2Fzorv%2Fab%3A1 HTTP/1.1\r\n"))
      << requests[3];
}

TEST(PullRecordTest, Decoding) {
  struct Case {
    std::string line;
    std::optional<PullRecord> want;  // none: refused
  };
  // A null or wrongly typed field is treated as absent, so the number 5 gives no id, while an
  // empty progress string is kept. The message in errorDetail wins over error, and an error
  // lacking usable text still becomes one through a fixed sentence. Anything but a complete JSON
  // object is refused.
  const std::vector<Case> cases = {
      {R"({"status":"Extracting","id":"a1","progress":"[==>]","progressDetail":{"current":1}})",
       PullRecord{"Extracting", "a1", "[==>]", std::nullopt}},
      {R"({"status":null,"id":5,"progress":""})",
       PullRecord{std::nullopt, std::nullopt, "", std::nullopt}},
      {R"({"error":"boom","errorDetail":{"message":"detailed boom"}})",
       PullRecord{std::nullopt, std::nullopt, std::nullopt, "detailed boom"}},
      {R"({"errorDetail":{"code":401}})",
       PullRecord{std::nullopt, std::nullopt, std::nullopt,
                  "the daemon reported a pull error without a message"}},
      {R"({"error":""})", PullRecord{std::nullopt, std::nullopt, std::nullopt,
                                     "the daemon reported a pull error without a message"}},
      {R"([1,2])", std::nullopt},
      {R"({"status":"x")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_pull_record(c.line);
    // Refused lines have no record to compare, so the case ends here before got is dereferenced.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.line;
  }
}

TEST(PullRecordTest, SplitterKeepsLinesWhole) {
  PullRecordSplitter splitter(8);
  std::vector<std::string> lines;
  // Copies the line into a string, so the collected list does not depend on how long the view
  // stays valid. Returning true asks for more lines.
  auto take = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  ASSERT_TRUE(splitter.feed("abc", take).has_value());
  ASSERT_TRUE(splitter.feed("de\n\n  \nfghij", take).has_value());
  ASSERT_TRUE(splitter.feed("kl\r\nx", take).has_value());
  // The pieces abc and de join into abcde, the empty and the spaces-only lines are dropped, and
  // fghij plus kl loses its carriage return. The x has no line break yet, so it waits for finish.
  EXPECT_EQ(lines, (std::vector<std::string>{"abcde", "fghijkl"}));
  EXPECT_EQ(splitter.finish(), "x");
  // The first finish hands out the remainder and clears it, so a second one has nothing to return
  // and the splitter can be fed again below.
  EXPECT_EQ(splitter.finish(), std::nullopt);
  // Nine bytes without a break pass the cap of eight, even when they arrive in pieces.
  ASSERT_TRUE(splitter.feed("12345", take).has_value());
  EXPECT_FALSE(splitter.feed("6789", take).has_value());
  // A callback that stops is obeyed.
  lines.clear();
  PullRecordSplitter stopping;
  auto stop = [&](std::string_view l) {
    lines.emplace_back(l);
    return false;
  };
  auto fed = stopping.feed("a\nb\n", stop);
  ASSERT_TRUE(fed.has_value());
  // Stopping is a successful result holding false, separate from the error for an overlong line.
  // The line b was already in the buffer but is not handed out.
  EXPECT_FALSE(*fed);
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

TEST(RegistryAuthHeaderTest, IsPaddedBase64UrlOfTheCredentials) {
  // A password whose encoding needs padding and uses the URL-safe alphabet.
  const std::string header = registry_auth_header("registry", "g?>\"~");
  // The JSON is 43 bytes, one more than a multiple of three, so the encoding needs two padding
  // characters to reach 60. Without padding the length would be 58 and this check would fail.
  EXPECT_EQ(header.size() % 4, 0u);
  EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
  auto decoded = crypto::from_base64url(header);
  ASSERT_TRUE(decoded.has_value());
  // Compares the exact text, so key order, the lack of spaces and the escaped quote in the
  // password are all fixed.
  EXPECT_EQ(*decoded, R"({"username":"registry","password":"g?>\"~"})");
}

// A first part with a dot or named localhost is kept as the registry; otherwise docker.io is put
// in front, plus library when there is no slash. The expected values are the qualified name, the
// tag or digest, and whether it is a digest.
TEST(ImageReferenceTest, ParsesAndQualifiesAsTheDaemonDoes) {
  struct Case {
    std::string text;
    ImageReference want;
  };
  // A colon before the last slash is a port, so reg.io:5000/x gets the tag latest. A digest
  // displaces the tag: in reg.io/x:1@y@sha256:ab the last at sign splits off sha256:ab, then 1@y
  // is dropped as the tag. Without a digest, :x does yield the tag x and an empty name.
  const std::vector<Case> cases = {
      {"busybox", {"docker.io/library/busybox", "latest", false}},
      {"busybox:1.36", {"docker.io/library/busybox", "1.36", false}},
      {"org/x:2", {"docker.io/org/x", "2", false}},
      {"localhost/x", {"localhost/x", "latest", false}},
      {"localhost:5000/x:3", {"localhost:5000/x", "3", false}},
      {"reg.io:5000/x", {"reg.io:5000/x", "latest", false}},
      {"reg.io/a/b:c", {"reg.io/a/b", "c", false}},
      {"busybox@sha256:ab", {"docker.io/library/busybox", "sha256:ab", true}},
      {"reg.io:5000/x:1.2@sha256:ab", {"reg.io:5000/x", "sha256:ab", true}},
      {"reg.io:5000/x@sha256:ab", {"reg.io:5000/x", "sha256:ab", true}},
      // The digest follows the last "@".
      {"a@b@c", {"docker.io/library/a@b", "c", true}},
      {"reg.io/x:1@y@sha256:ab", {"reg.io/x", "sha256:ab", true}},
      // A ":" at the first character of a name without "/" starts no tag.
      {":x@sha256:ab", {"docker.io/library/:x", "sha256:ab", true}},
      {":@sha256:ab", {"docker.io/library/:", "sha256:ab", true}},
      {":x", {"docker.io/library/", "x", false}},
      {"", {"docker.io/library/", "latest", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_reference(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zorv::docker
