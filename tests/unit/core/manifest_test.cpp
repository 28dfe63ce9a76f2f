/*
 * Checks the manifest's path from JSON text or file to a record and back, including the exact
 * wording and place of errors. Text goes through parse_manifest_text and files through
 * deserialize_manifest or parse_node_manifest, the latter adding the path to the error and logging
 * files it cannot use. Writing is held to a fixed form: every key present, in one order, under one
 * spelling. Unknown keys are refused at the top level but ignored inside nested objects, so the
 * tests cover both. The last tests count log lines, which depend on what was read from the same
 * path before.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/json/json.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// image and dataRoot are the two fields without a default; leaving out either is an error.
constexpr const char* kMinimal = R"({"image": "img", "dataRoot": "/data"})";

// Written by hand: every default made explicit, in declaration order, no final newline.
constexpr const char* kMinimalWritten = R"({
  "schemaVersion": 1,
  "image": "img",
  "containerName": "gpu-zorvane",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": "all",
  "restartPolicy": "unless-stopped",
  "dataRoot": "/data",
  "cacheDisks": [],
  "sharedOrigin": null,
  "sharedOriginInventory": true,
  "ports": {},
  "env": {},
  "secretsRef": {},
  "ledBinary": null,
  "peerServe": {
    "enabled": true,
    "aggregateMiBps": 0,
    "maxSessions": 4
  },
  "eviction": {
    "allowUnmanaged": false,
    "freeSpaceFloorGb": null
  },
  "externalRental": false
})";

// Besides ordinary values this holds the cases that reading must settle: unknown nested keys
// (extra, future), a hostPath that an NFS origin does not use, the key A twice in env, and the
// spelling aggregateMibps. 65535 and 4294967295 are the upper ends of their 16-bit and 32-bit
// fields, and zero is the lower end for a port.
constexpr const char* kFull = R"({
  "schemaVersion": 3,
  "image": "registry.local/zorv:1.2",
  "containerName": "zorv",
  "mode": "gateway",
  "cluster": "lab",
  "networkMode": "bridge",
  "gpus": [0, 2],
  "restartPolicy": "always",
  "dataRoot": "/srv/zorv",
  "cacheDisks": [
    {"hostPath": "/mnt/a", "label": "fast", "containerPath": "/models", "budgetGb": 50,
     "readOnly": false, "extra": {"ignored": true}},
    {"hostPath": "/mnt/b", "readOnly": true, "budgetGb": 0.25}
  ],
  "sharedOrigin": {"kind": "nfs", "host": "10.0.0.5", "export": "/exports/models",
                   "subpath": "hf", "nfsPort": 2049, "mountPort": 20048, "uid": 1000,
                   "gid": 4294967295, "hostPath": "/ignored"},
  "sharedOriginInventory": false,
  "ports": {"http": 8080, "api": 65535, "zero": 0},
  "env": {"B": "2", "A": "1\n\"quoted\" é", "A": "last"},
  "secretsRef": {"token": "vault:kv/zorv#token"},
  "ledBinary": "/usr/local/bin/led",
  "peerServe": {"enabled": false, "aggregateMibps": 800, "maxSessions": 9, "future": 1},
  "eviction": {"allowUnmanaged": true, "freeSpaceFloorGb": 1e-7},
  "externalRental": true
})";

TEST(Manifest, MinimalReadsWithDefaultsAndWritesEveryKey) {
  auto m = parse_manifest_text(kMinimal);
  ASSERT_TRUE(m) << m.error().message;
  Manifest expected;
  expected.image = "img";
  expected.data_root = "/data";
  EXPECT_EQ(*m, expected);
  // Ties the reader's defaults to the written form: a changed default must be changed in
  // kMinimalWritten as well.
  EXPECT_EQ(manifest_json_text(*m), kMinimalWritten);

  const char* keys[] = {"schemaVersion", "image",       "containerName", "mode",
                        "cluster",       "networkMode", "gpus",          "restartPolicy",
                        "dataRoot",      "cacheDisks",  "sharedOrigin",  "sharedOriginInventory",
                        "ports",         "env",         "secretsRef",    "ledBinary",
                        "peerServe",     "eviction",    "externalRental"};
  auto v = manifest_to_value(*m);
  // Has to stop the test on failure, because the loop below indexes keys without a bound and would
  // run past its 19 entries.
  ASSERT_EQ(v.size(), 19u);
  std::size_t i = 0;
  for (const auto& kv : v) EXPECT_EQ(kv.key(), keys[i++]);
}

TEST(Manifest, FullManifestRoundTripsByteForByte) {
  test::TempDir dir;
  auto m = parse_manifest_text(kFull);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(
      m->gpus.value,
      (std::variant<std::string, std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 2})));
  ASSERT_EQ(m->cache_disks.size(), 2u);
  // Written as the integer 50 in the text; a floating-point field accepts it.
  EXPECT_EQ(m->cache_disks[0].budget_gb, 50.0);
  // In a map the last of two equal keys wins. A repeated field of the manifest itself is refused
  // instead, as RefusalTexts shows.
  EXPECT_EQ(m->env.at("A"), "last");
  EXPECT_EQ(m->peer_serve.aggregate_mibps, 800u);
  const auto& nfs = std::get<SharedOriginNfs>(m->shared_origin->value);
  EXPECT_EQ(nfs.gid, 4294967295u);
  EXPECT_EQ(nfs.mount_port, 20048);

  auto path = dir / "etc" / "manifest.json";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(write_manifest_json(path, *m));
  std::string first = test::read_file(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so nothing but read and write for
  // the owner may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A whole number in a floating-point field is written with its fraction, so the input 50 comes
  // back as 50.0.
  EXPECT_NE(first.find("\"budgetGb\": 50.0"), std::string::npos) << first;
  EXPECT_NE(first.find("\"aggregateMiBps\": 800"), std::string::npos);
  // The other spelling is accepted when reading but never written back. Unknown nested keys are
  // dropped on reading, so they are gone from the file as well.
  EXPECT_EQ(first.find("aggregateMibps"), std::string::npos);
  EXPECT_EQ(first.find("extra"), std::string::npos);
  EXPECT_EQ(first.find("future"), std::string::npos);
  EXPECT_EQ(first.find("/ignored"), std::string::npos);
  EXPECT_NE(first.find("\"kind\": \"nfs\",\n    \"host\": \"10.0.0.5\""), std::string::npos);
  // Ports are written in name order: api comes first although the input lists http before it.
  EXPECT_NE(first.find("\"api\": 65535,\n    \"http\": 8080"), std::string::npos);
  EXPECT_NE(first.find("\"freeSpaceFloorGb\": 1e-7"), std::string::npos);
  EXPECT_NE(first.find(R"("A": "last")"), std::string::npos);
  EXPECT_NE(first.back(), '\n');

  auto again = deserialize_manifest(path);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *m);
  ASSERT_TRUE(write_manifest_json(path, *again));
  // Reading and writing again must give identical bytes. Otherwise a rewrite that changes nothing
  // would still alter the file.
  EXPECT_EQ(test::read_file(path), first);

  // The in-memory form reads back to the same record.
  auto from_value = manifest_from_value(manifest_to_value(*m));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, *m);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Manifest, AcceptedVariantsAndNulls) {
  struct Case {
    std::string extra;
    std::function<void(const Manifest&)> check;
  };
  // Each case adds fields to a manifest that is otherwise minimal, so whatever its check does not
  // find in the text comes from a default.
  const Case cases[] = {
      {R"("gpus": "none")",
       [](const Manifest& m) { EXPECT_EQ(std::get<std::string>(m.gpus.value), "none"); }},
      {R"("gpus": [])",
       [](const Manifest& m) {
         // An empty list stays a list; it is not turned into "none" or "all".
         EXPECT_TRUE(std::get<std::vector<std::uint32_t>>(m.gpus.value).empty());
       }},
      {R"("sharedOrigin": null, "ledBinary": null)",
       [](const Manifest& m) {
         EXPECT_FALSE(m.shared_origin);
         EXPECT_FALSE(m.led_binary);
       }},
      {R"("sharedOrigin": {"hostPath": "/srv/o", "kind": "path", "host": "x"})",
       [](const Manifest& m) {
         // The kind may follow the fields it governs, and a host given to a path origin is
         // ignored.
         EXPECT_EQ(std::get<SharedOriginPath>(m.shared_origin->value).host_path, "/srv/o");
       }},
      {R"("peerServe": {"aggregateMibps": 5})",
       [](const Manifest& m) {
         // The second spelling alone is fine; only both together count as a duplicate. The two
         // fields left out keep their defaults.
         EXPECT_EQ(m.peer_serve.aggregate_mibps, 5u);
         EXPECT_TRUE(m.peer_serve.enabled);
         EXPECT_EQ(m.peer_serve.max_sessions, 4u);
       }},
      {R"("cacheDisks": [{"hostPath": "/a", "label": null, "budgetGb": null}])",
       [](const Manifest& m) { EXPECT_EQ(m.cache_disks.at(0), CacheDisk{.host_path = "/a"}); }},
      {R"("schemaVersion": 4294967295, "ports": {"p": 65535})",
       [](const Manifest& m) {
         // Both values are the largest their types hold. One more, 4294967296 or 65536, is refused
         // in RefusalTexts.
         EXPECT_EQ(m.schema_version, 4294967295u);
         EXPECT_EQ(m.ports.at("p"), 65535);
       }},
  };
  for (const auto& c : cases) {
    // The fixed part ends in a comma, so a case's extra text must not be empty.
    std::string text = R"({"image": "i", "dataRoot": "d", )" + c.extra + "}";
    auto m = parse_manifest_text(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message;
    c.check(*m);
  }
}

TEST(Manifest, RefusalTexts) {
  const std::string kKeys =
      "`schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, "
      "`restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, "
      "`ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, `externalRental`";
  struct Case {
    std::string text;
    std::string error;  // the text before " at line "
  };
  // Left open after the comma so that a case can add its field and close the object itself. The
  // case that expects the end-of-input error is the one that leaves out the closing brace.
  const std::string base = R"({"image": "i", "dataRoot": "d", )";
  // Two distinctions matter here. null does not mean "use the default" for peerServe, eviction,
  // cacheDisks, ports or gpus, although sharedOrigin and ledBinary accept it. A number of the
  // wrong size is an "invalid value", while one of the wrong kind is an "invalid type": 70000
  // against 80.0 for a port.
  const Case cases[] = {
      {base + R"("bogus": 1})", "unknown field `bogus`, expected one of " + kKeys},
      {base + R"("image": "j"})", "duplicate field `image`"},
      {base + R"("peerServe": {"aggregateMiBps": 1, "aggregateMibps": 2}})",
       "duplicate field `aggregateMiBps`"},
      {base + R"("peerServe": {"maxSessions": 1, "maxSessions": 2}})",
       "duplicate field `maxSessions`"},
      {base + R"("cacheDisks": [{"hostPath": "/a", "readOnly": true, "readOnly": false}]})",
       "duplicate field `readOnly`"},
      {base + R"("sharedOrigin": {"kind": "path", "kind": "nfs", "hostPath": "/x"}})",
       "duplicate field `kind`"},
      {R"({"mode": "worker"})", "missing field `image`"},
      {R"({"image": "i"})", "missing field `dataRoot`"},
      {base + R"("cacheDisks": [{"label": "x"}]})", "missing field `hostPath`"},
      {base + R"("sharedOrigin": {"kind": "nfs", "host": "h"}})", "missing field `export`"},
      {base + R"("sharedOrigin": {"host": "h"}})", "missing field `kind`"},
      {base + R"("sharedOrigin": {"kind": "s3"}})",
       "unknown variant `s3`, expected `path` or `nfs`"},
      {base + R"("gpus": 1})", "data did not match any variant of untagged enum Gpus"},
      {base + R"("gpus": null})", "data did not match any variant of untagged enum Gpus"},
      {base + R"("gpus": [0, "1"]})", "data did not match any variant of untagged enum Gpus"},
      {base + R"("gpus": {}})", "data did not match any variant of untagged enum Gpus"},
      {base + R"("peerServe": null})", "invalid type: null, expected struct PeerServe"},
      {base + R"("eviction": null})", "invalid type: null, expected struct EvictionPolicy"},
      {base + R"("cacheDisks": null})", "invalid type: null, expected a sequence"},
      {base + R"("ports": null})", "invalid type: null, expected a map"},
      {base + R"("env": {"A": 1}})", "invalid type: integer `1`, expected a string"},
      {base + R"("sharedOriginInventory": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"image": null, "dataRoot": "d"})", "invalid type: null, expected a string"},
      {base + R"("ports": {"http": 70000}})", "invalid value: integer `70000`, expected u16"},
      {base + R"("ports": {"http": -1}})", "invalid value: integer `-1`, expected u16"},
      {base + R"("ports": {"http": 80.0}})", "invalid type: floating point `80.0`, expected u16"},
      {base + R"("sharedOrigin": {"kind": "nfs", "host": "h", "export": "/e", "nfsPort": 65536}})",
       "invalid value: integer `65536`, expected u16"},
      {base + R"("schemaVersion": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {base + R"("peerServe": {"maxSessions": -4}})", "invalid value: integer `-4`, expected u32"},
      {"[]", "invalid length 0, expected struct Manifest with 19 elements"},
      {R"([1, "img"])", "invalid length 2, expected struct Manifest with 19 elements"},
      {R"("img")", "invalid type: string \"img\", expected struct Manifest"},
      {base + R"("externalRental": false} {})", "trailing characters"},
      {base + R"("externalRental": false)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest_text(c.text);
    ASSERT_FALSE(m) << c.text;
    // Cuts the message off before its place. Without a place find returns npos and the whole
    // message is compared, so the next check is the one that insists on a place.
    EXPECT_EQ(m.error().message.substr(0, m.error().message.find(" at line ")), c.error)
        << "input: " << c.text;
    // Each input is a single line, so only the column can vary.
    EXPECT_NE(m.error().message.find(" at line 1 column "), std::string::npos) << m.error().message;
  }
}

TEST(Manifest, ErrorsArePlacedWhereTheOffendingTextEnds) {
  auto m =
      parse_manifest_text("{\n  \"image\": \"i\",\n  \"dataRoot\": \"d\",\n  \"surprise\": 1\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().line, 4u);
  EXPECT_EQ(m.error().column, 12u);
  // The third line is a space, the key "b", a colon and a space, which is six characters; the five
  // digits of 99999 then end at column 11.
  auto port = parse_manifest_text(
      "{\"image\": \"i\", \"dataRoot\": \"d\",\n \"ports\": {\"a\": 1,\n \"b\": 99999}}");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message,
            "invalid value: integer `99999`, expected u16 at line 3 column 11");
  auto missing = parse_manifest_text("{\"image\": \"i\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `dataRoot` at line 2 column 1");
}

TEST(Manifest, PositionalArrayFillsTrailingDefaults) {
  // An array fills the fields in declaration order. dataRoot, the last one without a default, is
  // the ninth, so these nine values are enough and the other ten fields take their defaults.
  // Inserting a field among the first nine would shift the meaning of such arrays.
  auto m = parse_manifest_text(R"([7, "img", "c", "m", "cl", "none", [1], "no", "/d"])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->schema_version, 7u);
  EXPECT_EQ(m->image, "img");
  EXPECT_EQ(m->data_root, "/d");
  EXPECT_EQ(m->peer_serve, PeerServe{});
  EXPECT_TRUE(m->shared_origin_inventory);
}

TEST(Manifest, InMemoryReadsHaveNoPlace) {
  auto v = manifest_to_value(*parse_manifest_text(kMinimal));
  // The value form already holds aggregateMiBps, because every key is written even at its default.
  // Adding the second spelling therefore names the field twice.
  v["peerServe"].as_object()["aggregateMibps"] = 3;
  auto m = manifest_from_value(v);
  ASSERT_FALSE(m);
  // The whole message is compared: a value in memory has no line or column to report.
  EXPECT_EQ(m.error(), "duplicate field `aggregateMiBps`");
  // The first fault is removed so that it cannot hide the unknown key added next.
  v.erase("peerServe");
  v["extra"] = 1;
  // rfind with position 0 looks only at the start, so a result of 0 means that the message begins
  // with this text.
  EXPECT_EQ(manifest_from_value(v).error().rfind("unknown field `extra`, expected one of", 0), 0u);
}

TEST(Manifest, FileErrorsKeepTheirKind) {
  test::TempDir dir;
  auto missing = deserialize_manifest(dir / "absent.json");
  ASSERT_FALSE(missing);
  // Callers can tell a missing file from a broken one by this kind, so it must survive the way up
  // through the reader.
  EXPECT_TRUE(missing.error().not_found());
  auto text = parse_node_manifest(dir / "absent.json");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("cannot read manifest: ", 0), 0u) << text.error();
  EXPECT_NE(text.error().find("absent.json"), std::string::npos) << text.error();

  // The text is ten characters long, counting the space at its end, and the error below is placed
  // at column 10, where the input stops.
  auto broken = dir.write("broken.json", "{\"image\": ");
  auto b = deserialize_manifest(broken);
  ASSERT_FALSE(b);
  EXPECT_FALSE(b.error().not_found());
  // Malformed content comes back as the invalid-data kind, so both failures share one error type
  // and still differ in code.
  EXPECT_EQ(b.error().code, fs::Error::invalid_data("").code);
  // The reader's text gains the file's path; a file system error names it already.
  EXPECT_EQ(parse_node_manifest(broken).error(),
            "cannot read manifest: " + broken.string() +
                ": EOF while parsing an object at line 1 column 10");
}

// Callers fall back to no manifest; an unusable file (not a missing one) leaves a line naming it.
TEST(Manifest, UnusableFileIsLoggedWithItsPath) {
  test::TempDir dir;
  auto broken = dir.write("broken.json", "{\"image\": ");
  auto huge = dir / "huge.json";
  {
    std::ofstream(huge).close();
    // Stretches the empty file to 1073741824 bytes without writing any data, far beyond the limit
    // of 1048576. The size alone is enough for a refusal.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
  }
  test::LogCapture logs("path");
  // A missing manifest is still an error to the caller but leaves no log line.
  EXPECT_FALSE(parse_node_manifest(dir / "absent.json"));
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_FALSE(parse_node_manifest(broken));
  auto huge_error = parse_node_manifest(huge);
  ASSERT_FALSE(huge_error);
  // The reason follows the path directly, and the path appears once.
  EXPECT_EQ(huge_error.error(),
            "cannot read manifest: " + huge.string() + ": larger than 1048576 bytes");
  auto lines = logs.lines();
  // Stops the test if a line is missing, since the next two checks index the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field, broken.string());
  EXPECT_EQ(lines[1].field, huge.string());
}

// Every command and background task reads the manifest anew: a broken file is one line for each
// state it is in, not one per reader, and a file broken again after a mend is warned about again.
TEST(Manifest, BrokenFileIsWarnedOncePerChange) {
  test::TempDir dir;
  const auto path = dir / "manifest.json";
  const std::string valid = R"({"image": "i", "dataRoot": "/d"})";
  struct Step {
    const char* what;
    std::optional<std::string> rewrite;  // none: read the file as it is
    std::size_t warnings;                // new lines after reading three times
  };
  // Total warnings after each step are 1, 1, 2, 3, 3 and 4. The fourth step shows that a replaced
  // file counts as a change even with equal content. The last repeats the text of the first and
  // must warn again, so the mend in between has to clear what was remembered.
  const Step steps[] = {
      {"broken", R"({"image": "i",})", 1},
      {"read again", std::nullopt, 0},
      {"broken differently", R"({"image": )", 1},
      {"same bytes, written anew", R"({"image": )", 1},
      {"mended", valid, 0},
      {"broken again", R"({"image": "i",})", 1},
  };
  test::LogCapture logs;
  std::size_t seen = 0;
  for (const auto& step : steps) {
    if (step.rewrite) {
      // A rename, as editors and write_manifest_json do: a new inode even for the same bytes.
      dir.write("manifest.json.new", *step.rewrite);
      // The rename replaces the file in one step, so the path never holds a half-written manifest.
      std::filesystem::rename(dir / "manifest.json.new", path);
    }
    // Three reads stand for several readers of one state; at most the first may add a line.
    for (int i = 0; i < 3; ++i) (void)parse_node_manifest(path);
    // The capture counts from its start, so the lines of this step are the difference from the
    // total seen before.
    const std::size_t now = logs.count("cannot read the node manifest");
    EXPECT_EQ(now - seen, step.warnings) << step.what;
    seen = now;
  }
}

}  // namespace
}  // namespace zorv
