/*
 * Feeds literal JSON and byte strings, shaped like Docker daemon answers, to the decoders and
 * stream splitters and compares the results. A decoder returns either the filled struct or an
 * error text, and where the wording matters the tests pin it, including the path to the bad
 * member. The common rule is that null or absent optional members are accepted, while a member of
 * the wrong type fails the whole decode. The two splitters keep state between feed() calls:
 * LogFrameSplitter hands pieces to a callback during feed(), while JsonLineSplitter stores lines
 * until next() or finish() takes them.
 */
#include "docker/types.h"

#include <gtest/gtest.h>

#include "docker/network.h"

namespace zorv::docker {
namespace {

TEST(DecodeContainerListTest, AsTheDaemonWritesIt) {
  // Null lists and maps, absent optional members and unknown members all occur in real answers.
  constexpr std::string_view body = R"([
    {"Id":"4f1c","Names":["/infer-llama"],"Image":"engine:v1","ImageID":"sha256:1",
     "Command":"/bin/sh","Created":1767000000,"State":"running","Status":"Up 2 minutes",
     "Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":18001,"Type":"tcp"},
              {"PrivatePort":9000,"Type":"udp"}],
     "Labels":{"com.gpu-zorvane.engine-metrics.engine":"vllm"},
     "HostConfig":{"NetworkMode":"default"},"Mounts":[]},
    {"Id":"77aa","Names":null,"Image":"x","State":"exited","Ports":null,"Labels":null}
  ])";
  // The first container carries the optional members, while the second has them null or leaves
  // them out.
  auto list = decode_container_list(body);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const ContainerSummary& a = (*list)[0];
  EXPECT_EQ(a.id, "4f1c");
  EXPECT_EQ(a.names, std::vector<std::string>{"/infer-llama"});
  EXPECT_EQ(a.image, "engine:v1");
  EXPECT_EQ(a.image_id, "sha256:1");
  EXPECT_EQ(a.state, "running");
  // The udp port has no IP and no PublicPort, and both must come out as nullopt, so an unpublished
  // port cannot be mistaken for one published on port 0.
  EXPECT_EQ(a.ports, (std::vector<PortSummary>{{"127.0.0.1", 8000, 18001, "tcp"},
                                               {std::nullopt, 9000, std::nullopt, "udp"}}));
  EXPECT_EQ(a.labels.at("com.gpu-zorvane.engine-metrics.engine"), "vllm");
  // Here Names, Ports and Labels are null and ImageID is absent; both ways of saying nothing give
  // an empty value rather than an error.
  const ContainerSummary& b = (*list)[1];
  EXPECT_TRUE(b.names.empty());
  EXPECT_TRUE(b.image_id.empty());
  EXPECT_TRUE(b.ports.empty());
  EXPECT_TRUE(b.labels.empty());
  EXPECT_TRUE(decode_container_list("[]")->empty());
}

// An error text starts with the path of the bad member, with array positions counted from 0. In
// the fifth case the first container is valid and the second has a string for Names, so the text
// begins with "[1].Names".
TEST(DecodeContainerListTest, WrongShapesNameTheMember) {
  struct Case {
    std::string_view body;
    std::string error;
  };
  // Id is the one member reported as missing here. The two port cases fail for different reasons:
  // 70000 is an integer but above 65535, the highest port, whereas "80" is a string and is not
  // converted.
  const Case cases[] = {
      {R"({"Id":"x"})", "expected an array"},
      {R"([1])", "[0]: expected an object"},
      {R"([{"Names":[]}])", "[0].Id: missing"},
      {R"([{"Id":5}])", "[0].Id: expected a string"},
      {R"([{"Id":"a"},{"Id":"b","Names":"/x"}])", "[1].Names: expected an array of strings"},
      {R"([{"Id":"a","Labels":{"k":1}}])", "[0].Labels: expected an object of strings"},
      {R"([{"Id":"a","Ports":[{"PrivatePort":70000}]}])",
       "[0].Ports[0].PrivatePort: not a port number"},
      {R"([{"Id":"a","Ports":[{"PublicPort":"80"}]}])",
       "[0].Ports[0].PublicPort: expected an integer"},
  };
  for (const auto& c : cases) {
    auto r = decode_container_list(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // For text that is cut off and so is not JSON, the test asks only for some message and does not
  // pin its wording.
  auto not_json = decode_container_list("[{\"Id\":");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_FALSE(not_json.error().empty());
}

TEST(DecodeContainerInspectTest, MembersTheWorkerUses) {
  // Image occurs twice with different values, the image ID at the top level and the reference
  // under Config, so the check of config_image shows which one is taken.
  constexpr std::string_view body = R"({
    "Id":"4f1c9e","Name":"/infer-llama","Image":"sha256:1",
    "State":{"Status":"running","Running":true,"Pid":42},
    "Config":{"Image":"engine:v1","Labels":{"a":"1"},"Env":["X=1"]},
    "HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18001"}]}},
    "NetworkSettings":{"IPAddress":"172.17.0.5",
      "Ports":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18001"},{"HostIp":"::1","HostPort":"18001"}],
               "9000/tcp":null},
      "Networks":{"bridge":{"IPAddress":"172.17.0.5"},"backend":{"IPAddress":""},"gone":null}}
  })";
  auto c = decode_container_inspect(body);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->id, "4f1c9e");
  EXPECT_EQ(c->name, "/infer-llama");
  EXPECT_EQ(c->config_image, "engine:v1");
  EXPECT_EQ(c->labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(c->running);
  EXPECT_EQ(c->status, "running");
  EXPECT_EQ(c->ip_address, "172.17.0.5");
  // A network with an empty address stays in the map with "", but the null entry "gone" is left
  // out. A reader of this map therefore has to expect empty addresses.
  EXPECT_EQ(c->network_ip_addresses,
            (std::map<std::string, std::string>{{"backend", ""}, {"bridge", "172.17.0.5"}}));
  // One container port may be bound on several host addresses, here IPv4 and IPv6 loopback; both
  // bindings are kept in the order of the answer, and the host port stays a string.
  EXPECT_EQ(c->ports.at("8000/tcp"),
            (std::vector<PortBinding>{{"127.0.0.1", "18001"}, {"::1", "18001"}}));
  // A port whose bindings are null keeps its key with an empty list. If the key were dropped, at()
  // would throw here.
  EXPECT_TRUE(c->ports.at("9000/tcp").empty());
  EXPECT_TRUE(c->has_config);
  EXPECT_EQ(c->config_env, (std::vector<std::string>{"X=1"}));
  EXPECT_TRUE(c->config_cmd.empty());

  // A null Config counts as no Config at all, which has_config lets a caller tell apart from a
  // Config whose members are empty.
  auto bare = decode_container_inspect(R"({"Id":"x","Config":null,"State":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->running);
  EXPECT_FALSE(bare->has_config);

  // The shell form of Entrypoint is one string; Cmd null is empty.
  auto shell = decode_container_inspect(
      R"({"Id":"x","Config":{"Entrypoint":"/bin/sh -c serve","Cmd":null,"Env":null}})");
  ASSERT_TRUE(shell.has_value());
  // The string becomes a single element and is not split at its spaces, so a caller must not take
  // the first element for a bare program path.
  EXPECT_EQ(shell->config_entrypoint, (std::vector<std::string>{"/bin/sh -c serve"}));
  EXPECT_FALSE(decode_container_inspect(R"({"Id":"x","Config":{"Cmd":[1]}})").has_value());

  // Wrong shapes at several depths each fail the whole decode: an array at the top, no Id, a text
  // for Running, a string in place of a binding list, and an array for Config.
  for (std::string_view bad :
       {R"([])", R"({"Name":"/x"})", R"({"Id":"x","State":{"Running":"yes"}})",
        R"({"Id":"x","NetworkSettings":{"Ports":{"80/tcp":"18001"}}})",
        R"({"Id":"x","Config":[]})"}) {
    EXPECT_FALSE(decode_container_inspect(bad).has_value()) << bad;
  }
}

// Size is a signed 64-bit number. The value -1 passes through unchanged, 18446744073709551615
// (2^64 - 1) does not fit and is held at INT64_MAX, and the fraction 1.5 is refused.
TEST(DecodeImageListTest, TagsDigestsAndSize) {
  auto images = decode_image_list(R"([
    {"Id":"sha256:1","RepoTags":["engine:v1","engine:latest"],
     "RepoDigests":["engine@sha256:abc"],"Size":123456789012,"Created":1700000000},
    {"Id":"sha256:2","RepoTags":null,"RepoDigests":null,"Size":-1},
    {"Id":"sha256:3","Size":18446744073709551615}
  ])");
  ASSERT_TRUE(images.has_value()) << images.error();
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0], (ImageSummary{"sha256:1",
                                        {"engine:v1", "engine:latest"},
                                        {"engine@sha256:abc"},
                                        123456789012,
                                        1700000000}));
  // The creation time is left out of the braces, so it takes its default, and the absent Created
  // must decode to that same value.
  EXPECT_EQ((*images)[1], (ImageSummary{"sha256:2", {}, {}, -1}));
  EXPECT_EQ((*images)[2].size, INT64_MAX);
  EXPECT_FALSE(decode_image_list(R"([{"Id":"x","Size":1.5}])").has_value());
}

// driver_status keeps "not reported" (nullopt) apart from a list of rows, and a caller has to
// check for it before reading rows.
TEST(DecodeSystemInfoTest, DriverStatus) {
  using Rows = std::vector<std::vector<std::string>>;
  auto overlay = decode_system_info(R"({"ID":"x","Driver":"overlay2","DriverStatus":
      [["Backing Filesystem","extfs"],["Supports d_type","true"]],"Containers":3})");
  ASSERT_TRUE(overlay.has_value()) << overlay.error();
  EXPECT_EQ(overlay->driver_status,
            (Rows{{"Backing Filesystem", "extfs"}, {"Supports d_type", "true"}}));
  auto snapshotter = decode_system_info(
      R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})");
  ASSERT_TRUE(snapshotter.has_value()) << snapshotter.error();
  EXPECT_EQ(snapshotter->driver_status, (Rows{{"driver-type", "io.containerd.snapshotter.v1"}}));
  // Null and absent both give nullopt, even when the answer has other members such as Driver.
  EXPECT_EQ(decode_system_info(R"({"DriverStatus":null})")->driver_status, std::nullopt);
  EXPECT_EQ(decode_system_info(R"({"Driver":"vfs"})")->driver_status, std::nullopt);
  // Rows are not required to be pairs: an empty row and a row of one text are kept as they are, so
  // code that reads row[1] must check the size first.
  EXPECT_EQ(decode_system_info(R"({"DriverStatus":[[],["a"]]})")->driver_status, (Rows{{}, {"a"}}));

  // Each wrong shape gets the same text without a position, whether the outer value, a row or a
  // cell is at fault.
  for (std::string_view body : {R"({"DriverStatus":{}})", R"({"DriverStatus":["a","b"]})",
                                R"({"DriverStatus":[["a",1]]})", R"({"DriverStatus":[null]})"}) {
    auto info = decode_system_info(body);
    ASSERT_FALSE(info.has_value()) << body;
    EXPECT_EQ(info.error(), "DriverStatus: expected an array of arrays of strings") << body;
  }
  EXPECT_EQ(decode_system_info("[]").error(), "expected an object");
  EXPECT_FALSE(decode_system_info("{\"DriverStatus\":").has_value());
}

// This decoder gives an optional instead of an error. A body that is not JSON and a message that
// is not a string both yield nullopt, which leaves the caller free to fall back on something else.
TEST(DecodeErrorMessageTest, MessageMember) {
  EXPECT_EQ(decode_error_message(R"({"message":"No such container: x"})"), "No such container: x");
  EXPECT_EQ(decode_error_message("page not found"), std::nullopt);
  EXPECT_EQ(decode_error_message(R"({"message":5})"), std::nullopt);
}

TEST(DecodeContainerInspectTest, StateDevicesAndTty) {
  constexpr std::string_view body = R"({
    "Id":"c1",
    "State":{"Status":"exited","Running":false,"OOMKilled":true,"ExitCode":137,
             "Health":{"Status":"unhealthy","FailingStreak":3}},
    "Config":{"Tty":true},
    "HostConfig":{"DeviceRequests":[
      {"Driver":"","Count":0,"DeviceIDs":["0","1"],"Capabilities":[["gpu"]],"Options":{}},
      {"Driver":"nvidia","DeviceIDs":null}]}
  })";
  // The result is checked before it is dereferenced, and the decoder's error text is printed if
  // the check fails.
  auto c = decode_container_inspect(body);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->has_state);
  EXPECT_FALSE(c->running);
  EXPECT_EQ(c->status, "exited");
  EXPECT_EQ(c->exit_code, 137);
  EXPECT_TRUE(c->oom_killed);
  EXPECT_EQ(c->health_status, "unhealthy");
  EXPECT_TRUE(c->tty);
  // An empty driver name is kept as "", and null DeviceIDs become an empty list, so the second
  // request still appears in the result.
  EXPECT_EQ(c->device_requests, (std::vector<DeviceRequest>{{"", {"0", "1"}}, {"nvidia", {}}}));

  // Absent members read as the daemon means them: no state, no health, no devices, no TTY.
  auto bare = decode_container_inspect(
      R"({"Id":"c2","State":{"Running":true,"Health":null},"HostConfig":{"DeviceRequests":null}})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->has_state);
  // An absent ExitCode reads as 0, the same as a successful exit. The number says something about
  // an ended container only when read together with the running flag.
  EXPECT_EQ(bare->exit_code, 0);
  EXPECT_FALSE(bare->oom_killed);
  EXPECT_EQ(bare->health_status, std::nullopt);
  EXPECT_TRUE(bare->device_requests.empty());
  EXPECT_FALSE(bare->tty);
  // With no State at all has_state is false, whereas the container above, whose State merely lacks
  // members, has it true.
  EXPECT_FALSE(decode_container_inspect(R"({"Id":"c3"})")->has_state);

  // There is no conversion between JSON types: the text "1" is no exit code, the number 1 is no
  // boolean, the number 0 is no device ID, and an object is no list of requests.
  for (std::string_view bad :
       {R"({"Id":"x","State":{"ExitCode":"1"}})", R"({"Id":"x","State":{"OOMKilled":1}})",
        R"({"Id":"x","HostConfig":{"DeviceRequests":[{"DeviceIDs":[0]}]}})",
        R"({"Id":"x","HostConfig":{"DeviceRequests":{}}})"}) {
    EXPECT_FALSE(decode_container_inspect(bad).has_value()) << bad;
  }
}

TEST(DecodeEventTest, EventsAsTheStreamCarriesThem) {
  // The event repeats its action and id in the lower-case members status and id. The decoded
  // values are checked against Action and Actor.
  auto died = decode_event(
      R"({"status":"die","id":"c1","Type":"container","Action":"die",
          "Actor":{"ID":"c1","Attributes":{"exitCode":"137","name":"infer-a"}},
          "scope":"local","time":1767000000,"timeNano":1767000000000000000})");
  ASSERT_TRUE(died.has_value()) << died.error();
  EXPECT_EQ(died->type, "container");
  EXPECT_EQ(died->action, "die");
  ASSERT_TRUE(died->actor.has_value());
  EXPECT_EQ(died->actor->id, "c1");
  EXPECT_EQ(died->actor->attributes,
            (std::map<std::string, std::string>{{"exitCode", "137"}, {"name", "infer-a"}}));

  // Every member may be missing; the watcher decides what it can use.
  EXPECT_EQ(decode_event("{}"), Event{});
  // An empty Actor object gives an actor that is present but has nothing set, which differs from
  // the nullopt of an event without Actor.
  EXPECT_EQ(decode_event(R"({"Action":"start","Actor":{}})"),
            (Event{std::nullopt, "start", EventActor{}}));
  // Null members inside Actor read the same as absent ones.
  EXPECT_EQ(decode_event(R"({"Action":"start","Actor":{"ID":null,"Attributes":null}})"),
            (Event{std::nullopt, "start", EventActor{}}));

  // Tolerance ends at absent or null: a member that is there with the wrong type, at whatever
  // depth shown here, rejects the event.
  for (std::string_view bad : {"[]", "not json", R"({"Action":1})",
                               R"({"Actor":{"Attributes":{"name":5}}})", R"({"Actor":[]})"}) {
    EXPECT_FALSE(decode_event(bad).has_value()) << bad;
  }
}

TEST(DecodeCreateResponseTest, TheNewContainersId) {
  // The decoded value is the bare id, and warnings in the answer do not turn a successful creation
  // into an error.
  EXPECT_EQ(decode_create_response(R"({"Id":"4f1c","Warnings":["x"]})"), "4f1c");
  EXPECT_EQ(decode_create_response(R"({"Warnings":[]})").error(), "Id: missing");
  EXPECT_FALSE(decode_create_response("[]").has_value());
}

TEST(DecodeNetworkInspectTest, GatewaysInConfigOrder) {
  // The body is two raw string literals, which the compiler joins into one JSON text.
  auto bridge = decode_network_inspect(
      R"({"Name":"bridge","Id":"8d3c","IPAM":{"Driver":"default","Config":[{"Subnet":"10.0.0.0/8"},)"
      R"({"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"},{"Gateway":null}]}})");
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  // Each Config entry yields one gateway slot, nullopt where Gateway is absent or null, so a
  // slot's position still matches its entry. Here the only address sits in the second of three
  // slots.
  EXPECT_EQ(
      *bridge,
      (NetworkInspect{"8d3c", "bridge", {std::nullopt, std::string("172.17.0.1"), std::nullopt}}));
  // A null Config gives no slots at all, and the missing Id is no error.
  EXPECT_EQ(decode_network_inspect(R"({"Name":"n","IPAM":{"Config":null}})")->ipam_gateways.size(),
            0u);
  EXPECT_EQ(decode_network_inspect(R"({"IPAM":{"Config":[{"Gateway":7}]}})").error(),
            "IPAM.Config[0].Gateway: expected a string");
  EXPECT_EQ(decode_network_inspect(R"({"IPAM":[]})").error(), "IPAM: expected an object");
}

// A frame as the daemon writes it.
std::string log_frame(std::uint8_t stream, std::string_view payload) {
  // The header is eight bytes: the stream number, three zero bytes, then the payload length with
  // its highest byte first. A payload of 70000 bytes (0x00011170) gets the length bytes 00 01 11
  // 70.
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + std::string(payload);
}

// Collects what the splitter passes to its callback. One payload may arrive in several calls,
// depending on how the input was cut, so tests compare joined() and not got.
struct Pieces {
  std::vector<std::pair<std::uint8_t, std::string>> got;
  // Consecutive pieces of one stream joined, as a reader that appends them would see them.
  std::vector<std::pair<std::uint8_t, std::string>> joined() const {
    std::vector<std::pair<std::uint8_t, std::string>> out;
    for (const auto& [stream, bytes] : got) {
      // Merging looks only at the stream number, so the border between two adjacent frames of one
      // stream disappears as well.
      if (!out.empty() && out.back().first == stream) {
        out.back().second += bytes;
      } else {
        out.emplace_back(stream, bytes);
      }
    }
    return out;
  }
};

TEST(LogFrameSplitterTest, FramesInAnyPiecesOfBytes) {
  const std::string big(70000, 'x');  // length bytes beyond the lowest
  const std::string stream = log_frame(1, "hello\n") + log_frame(2, "oops\n") + log_frame(1, "") +
                             log_frame(1, big) + log_frame(2, "\xff\xfe");
  // Five frames go in but four entries come out: the empty frame is followed by another on stream
  // 1, so it leaves no trace whether or not the callback runs for it.
  const std::vector<std::pair<std::uint8_t, std::string>> expected = {
      {1, "hello\n"}, {2, "oops\n"}, {1, big}, {2, "\xff\xfe"}};
  // The steps cover the whole input in one call, cuts inside headers (1 and 3), pieces as long as
  // a header (8), and a big payload spread over many calls (4097).
  for (std::size_t step :
       {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4097}}) {
    // A splitter remembers its place in the current frame, so each step size starts with a new
    // one.
    LogFrameSplitter splitter(false);
    Pieces pieces;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // substr() shortens the last piece when fewer than step bytes remain.
      splitter.feed(std::string_view(stream).substr(at, step),
                    [&](std::uint8_t s, std::string_view p) { pieces.got.emplace_back(s, p); });
    }
    EXPECT_EQ(pieces.joined(), expected) << "step " << step;
    // After the last complete frame the splitter is between frames, which is how a reader can tell
    // a clean end from a cut one.
    EXPECT_FALSE(splitter.inside_frame());
  }
  LogFrameSplitter cut(false);
  Pieces pieces;
  // The first 11 bytes are the 8-byte header and 3 of the 6 payload bytes. Those three are
  // delivered at once instead of being held until the frame is complete.
  cut.feed(log_frame(1, "abcdef").substr(0, 11),
           [&](std::uint8_t s, std::string_view p) { pieces.got.emplace_back(s, p); });
  EXPECT_TRUE(cut.inside_frame());
  EXPECT_EQ(pieces.joined(), (std::vector<std::pair<std::uint8_t, std::string>>{{1, "abc"}}));
}

// A container with a TTY sends no frame headers. Bytes that look like the start of one must pass
// through untouched, reported as stream 1.
TEST(LogFrameSplitterTest, ATtyStreamIsRawStdout) {
  LogFrameSplitter splitter(true);
  Pieces pieces;
  // The length is given because the text contains zero bytes; without it the string would end
  // after the first byte.
  const std::string bytes("\x01\x00\x00\x00plain text", 14);
  splitter.feed(bytes, [&](std::uint8_t s, std::string_view p) { pieces.got.emplace_back(s, p); });
  EXPECT_EQ(pieces.joined(), (std::vector<std::pair<std::uint8_t, std::string>>{{1, bytes}}));
}

// What next() gives, as a text: the line, "error: <text>", or "none".
std::string next_line(JsonLineSplitter& lines) {
  auto next = lines.next();
  // The outer optional says whether anything is ready, the inner value whether that is a line or
  // an error, so the outer one is tested first.
  if (!next.has_value()) return "none";
  if (!next->has_value()) return "error: " + next->error();
  return **next;
}

TEST(JsonLineSplitterTest, LinesBlanksAndOverlongLines) {
  JsonLineSplitter lines(16);
  // The carriage return is stripped, and the empty line and the line of spaces are passed over
  // without being returned. The unfinished tail is held back until a newline arrives.
  lines.feed("{\"a\":1}\r\n\n  \n{\"b\"");
  EXPECT_EQ(next_line(lines), "{\"a\":1}");
  EXPECT_EQ(next_line(lines), "none");
  lines.feed(":2}\n");
  EXPECT_EQ(next_line(lines), "{\"b\":2}");
  // A line past the cap is reported once, whether it arrives whole or in pieces, and skipped to
  // its end; the next line reads as usual.
  lines.feed(std::string(20, 'x') + "\n{\"c\":3}\n");
  EXPECT_EQ(next_line(lines), "error: event stream line longer than 16 bytes");
  EXPECT_EQ(next_line(lines), "{\"c\":3}");
  lines.feed(std::string(10, 'y'));
  EXPECT_EQ(next_line(lines), "none");
  // Ten bytes are under the cap of 16, but twenty are over it, so the error comes before any
  // newline has been seen.
  lines.feed(std::string(10, 'y'));
  EXPECT_EQ(next_line(lines), "error: event stream line longer than 16 bytes");
  // The rest of a line already reported is dropped silently, until the newline after "yy" in the
  // next feed ends it.
  lines.feed(std::string(40, 'y'));
  EXPECT_EQ(next_line(lines), "none");
  lines.feed("yy\n{\"d\":4}\n{\"e\"");
  EXPECT_EQ(next_line(lines), "{\"d\":4}");
  EXPECT_EQ(next_line(lines), "none");
  // finish() hands over the tail that never got its newline and empties the buffer, so a second
  // call has nothing to give.
  EXPECT_EQ(lines.finish(), "{\"e\"");
  EXPECT_EQ(lines.finish(), std::nullopt);
}

}  // namespace
}  // namespace zorv::docker
