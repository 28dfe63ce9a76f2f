/*
 * Checks the rules shared by the engine runtimes: which runtime the environment selects, which
 * container names count as managed, how the managed containers are published as a sorted snapshot
 * with a digest, and which address an engine is reached at. The digest is the FNV-1a hash of the
 * snapshot's text, so the hash is pinned by known values of its own.
 */
#include "engine/engine_runtime.h"

#include <gtest/gtest.h>

#include "common/crypto/fnv1a.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using test::ScopedEnv;

TEST(EngineRuntimeKindTest, OnlyExactProcessSelectsTheProcessRuntime) {
  // The value is compared as it stands, without trimming or case folding; whatever isn't exactly
  // "process" selects Docker.
  for (auto [value, kind] :
       std::initializer_list<std::pair<std::optional<std::string>, const char*>>{
           {std::nullopt, "docker"},
           {"process", "process"},
           {"Process", "docker"},
           {" process", "docker"},
           {"process ", "docker"},
           {"", "docker"},
           {"docker", "docker"},
           {"podman", "docker"}}) {
    ScopedEnv e("ZORV_ENGINE_RUNTIME", value);
    EXPECT_EQ(engine_runtime_kind(), kind) << value.value_or("(unset)");
    EXPECT_EQ(process_engine_runtime(), std::string_view(kind) == "process");
  }
}

TEST(ManagedNameTest, Prefixes) {
  struct Case {
    std::string_view name;
    bool managed;     // is_managed_engine_container
    bool has_prefix;  // has_managed_engine_prefix
  };
  // The first check accepts one leading slash, the form in which Docker lists names; the second
  // wants the bare name. So "/infer-llama" passes just the first, and "//infer-llama" neither. The
  // dash belongs to the prefix, which is why "/inferx" fails.
  const Case cases[] = {
      {"/infer-llama", true, false},
      {"infer-llama", true, true},
      {"/recipe-7", true, false},
      {"bench-infer-1", true, true},
      {"/engine-test-x", true, false},
      {"/infer", false, false},
      {"/inferx", false, false},
      {"//infer-llama", false, false},
      {"/Infer-llama", false, false},
      {"/my-infer-llama", false, false},
      {"", false, false},
      {"/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_engine_container(c.name), c.managed) << c.name;
    EXPECT_EQ(has_managed_engine_prefix(c.name), c.has_prefix) << c.name;
  }
}

TEST(Fnv1aTest, KnownVectors) {
  // Hashing nothing returns the algorithm's start value; the empty snapshot below has this same
  // digest.
  EXPECT_EQ(crypto::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(crypto::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(crypto::fnv1a64_hex("foobar"), "85944171f73967e8");
  // Bytes above 0x7f are taken as unsigned.
  EXPECT_EQ(crypto::fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(ContainerSnapshotTest, SortedByIdWithItsDigest) {
  publish_container_snapshot({{"bbb", "recipe-2"}, {"aaa", "infer-1"}});
  auto snapshot = snapshot_managed_containers();
  const std::vector<ManagedContainer> sorted = {{"aaa", "infer-1"}, {"bbb", "recipe-2"}};
  EXPECT_EQ(snapshot.containers, sorted);
  EXPECT_EQ(container_snapshot_text(sorted), "aaa/infer-1\nbbb/recipe-2");
  EXPECT_EQ(snapshot.digest, crypto::fnv1a64_hex("aaa/infer-1\nbbb/recipe-2"));

  // The same containers in another order must give the same digest, so that a change of digest
  // means a change of content.
  publish_container_snapshot({{"aaa", "infer-1"}, {"bbb", "recipe-2"}});
  EXPECT_EQ(snapshot_managed_containers().digest, snapshot.digest);

  // The sort is stable: entries of one id keep the order they came in.
  publish_container_snapshot({{"bbb", "second"}, {"aaa", "infer-1"}, {"bbb", "first"}});
  const std::vector<ManagedContainer> stable = {
      {"aaa", "infer-1"}, {"bbb", "second"}, {"bbb", "first"}};
  EXPECT_EQ(snapshot_managed_containers().containers, stable);

  publish_container_snapshot({});
  // Publishing replaces the former snapshot, so an empty list clears it.
  EXPECT_EQ(snapshot_managed_containers(), (ContainerSnapshot{{}, "cbf29ce484222325"}));
}

TEST(ContainerSnapshotTest, ManagedContainersOfAListing) {
  auto c = [](std::string id, std::vector<std::string> names) {
    docker::ContainerSummary s;
    s.id = std::move(id);
    s.names = std::move(names);
    return s;
  };
  // The first name decides: "5" is left out although its second name would match. All leading
  // slashes are stripped, so "//recipe-b" becomes "recipe-b". Entries without an id or without
  // names are skipped.
  const std::vector<docker::ContainerSummary> listing = {
      c("1", {"/infer-a"}),
      c("2", {"/plain"}),
      c("3", {}),
      c("", {"/infer-no-id"}),
      c("4", {"//recipe-b", "/alias"}),
      c("5", {"/alias", "/infer-second-name"}),
      c("6", {"/"}),
  };
  const std::vector<ManagedContainer> expected = {{"1", "infer-a"}, {"4", "recipe-b"}};
  EXPECT_EQ(managed_containers_of(listing), expected);
}

TEST(DockerEngineHostTest, NetworkThenAnyThenTopLevel) {
  docker::ContainerInspect c;
  EXPECT_EQ(docker_engine_host(c, std::nullopt), "127.0.0.1");
  c.ip_address = "172.17.0.5";
  EXPECT_EQ(docker_engine_host(c, "backend"), "172.17.0.5");
  // A named network wins if it has an address. Otherwise the first entry with one is taken, here
  // "backend", since "aaa" is empty; the top-level address isn't consulted yet.
  c.network_ip_addresses = {{"aaa", ""}, {"backend", "10.9.0.2"}, {"bridge", "172.17.0.5"}};
  EXPECT_EQ(docker_engine_host(c, "backend"), "10.9.0.2");
  EXPECT_EQ(docker_engine_host(c, "missing"), "10.9.0.2");  // first non-empty entry
  EXPECT_EQ(docker_engine_host(c, std::nullopt), "10.9.0.2");
  // Networks none of which has an address: the top-level address, then the loopback.
  c.network_ip_addresses = {{"backend", ""}, {"bridge", ""}};
  EXPECT_EQ(docker_engine_host(c, "backend"), "172.17.0.5");
  EXPECT_EQ(docker_engine_host(c, std::nullopt), "172.17.0.5");
  // With no address left anywhere, the loopback address is the last resort.
  c.ip_address.clear();
  EXPECT_EQ(docker_engine_host(c, "backend"), "127.0.0.1");
}

}  // namespace
}  // namespace zorv
