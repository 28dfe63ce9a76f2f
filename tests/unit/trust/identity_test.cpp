#include "trust/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "common/async/task.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/test_io.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv {
namespace {

namespace pki = zorv::test::pki;
namespace stdfs = std::filesystem;
using async::test_util::run_until;
using test::ScopedEnv;
using test::TempDir;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir` (not recursive).
std::set<std::string> entries(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::size_t generations(const stdfs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : entries(dir)) n += name.starts_with("gen-");
  return n;
}

std::size_t temp_files(const stdfs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    auto name = e.path().filename().string();
    n += name.starts_with(".") && name.ends_with(".tmp");
  }
  return n;
}

// A complete identity made of a fresh key and a certificate for it.
struct Enrollment {
  IdentityFields fields;
  std::string host;
  std::uint16_t port;
  std::string key_pem, cert_pem, ca_pem;
  pki::Key key, ca_key;
  pki::Cert ca;

  static Enrollment make(const std::string& worker_id) {
    Enrollment e;
    e.fields = {worker_id, "org-7", "gpu", "2031-01-02T03:04:05Z", "pin-of-" + worker_id};
    e.host = "ctl.example";
    e.port = 8443;
    e.ca_key = pki::make_key();
    e.ca = pki::self_signed_ca(e.ca_key, "CA for " + worker_id);
    e.key = pki::make_key();
    e.key_pem = e.key.pkcs8_pem();
    e.cert_pem = e.reissue(1);
    e.ca_pem = e.ca.pem();
    return e;
  }

  // A certificate for the same key, as a renewal brings.
  std::string reissue(long serial) const {
    pki::CertOptions options;
    options.common_name = fields.worker_id;
    options.extended_key_usage = "clientAuth";
    options.serial = serial;
    return pki::issue(options, key, &ca, ca_key).pem();
  }

  std::expected<void, StartupError> persist(const stdfs::path& dir) const {
    return persist_identity_files(dir, fields, host, port, key_pem, cert_pem, ca_pem);
  }

  WorkerIdentity expected() const {
    return {{fields.worker_id, fields.org_id, fields.role, fields.not_after, fields.spki_pin,
             fmt::format("wss://{}:{}/ws/worker", host, port)},
            key_pem,
            cert_pem,
            ca_pem};
  }

  // The plain files of the earlier layout.
  void write_previous_layout(const stdfs::path& dir) const {
    stdfs::create_directories(dir);
    auto id = expected();
    std::pair<const char*, std::string> files[] = {
        {"identity.json", write_identity_meta_json(id.meta)},
        {"key.pem", key_pem},
        {"cert.pem", cert_pem},
        {"ca.pem", ca_pem},
    };
    for (const auto& [name, text] : files) {
      ASSERT_TRUE(write_secret_file_atomic(dir / name, text).has_value());
    }
  }
};

std::string error_text(const std::expected<WorkerIdentity, StartupError>& r) {
  return r ? std::string("<loaded>") : r.error().to_string();
}

TEST(IdentityDir, FromEnvironmentOrTheFixedPath) {
  TempDir root;
  ScopedEnv test_root("ZORV_TEST_ROOT", root.path().string());
  {
    ScopedEnv dir("ZORV_IDENTITY_DIR", std::nullopt);
    EXPECT_EQ(identity_dir(), root.path() / "etc/gpu-zorvane/identity");
  }
  {
    ScopedEnv dir("ZORV_IDENTITY_DIR", "/srv/id");
    EXPECT_EQ(identity_dir(), stdfs::path("/srv/id"));
  }
  {
    // Empty counts: the files are then relative to the working directory.
    ScopedEnv dir("ZORV_IDENTITY_DIR", "");
    EXPECT_EQ(identity_dir(), stdfs::path());
  }
}

TEST(IdentityMetaJson, WrittenIndentedInDeclarationOrder) {
  IdentityMeta meta{"w-1", "o-1", "gpu", "2030-01-01T00:00:00Z", "PIN", "wss://h:1/ws/worker"};
  EXPECT_EQ(write_identity_meta_json(meta),
            "{\n"
            "  \"worker_id\": \"w-1\",\n"
            "  \"org_id\": \"o-1\",\n"
            "  \"role\": \"gpu\",\n"
            "  \"not_after\": \"2030-01-01T00:00:00Z\",\n"
            "  \"spki_pin\": \"PIN\",\n"
            "  \"controller_url\": \"wss://h:1/ws/worker\"\n"
            "}");
  EXPECT_EQ(read_identity_meta_json(write_identity_meta_json(meta)), meta);
}

TEST(IdentityMetaJson, ReaderAcceptsAnyOrderAndUnknownKeysButNotGapsOrRepeats) {
  const std::string full =
      R"("controller_url":"u","spki_pin":"p","not_after":"n","role":"r","org_id":"o","worker_id":"w")";
  auto ok = read_identity_meta_json("{" + full + R"(,"extra":[1,{"x":2}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->worker_id, "w");
  EXPECT_EQ(ok->controller_url, "u");

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p"})",
       "missing field `controller_url`"},
      {"{" + full + R"(,"worker_id":"again"})", "duplicate field `worker_id`"},
      {R"({"worker_id":5,"org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
       "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct IdentityMeta with 6 elements"},
      {"\"text\"", "invalid type: string \"text\", expected struct IdentityMeta"},
      {"", "EOF while parsing a value"},
      {"{" + full + "} trailing", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_identity_meta_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix))
        << c.text << " -> " << r.error().message;
  }
}

TEST(IdentityStore, PersistThenLoadRoundTrip) {
  TempDir tmp;
  auto dir = tmp / "etc/nested/identity";  // parents are created
  auto e = Enrollment::make("worker-a");
  auto old_umask = ::umask(0);
  auto persisted = e.persist(dir);
  ::umask(old_umask);
  ASSERT_TRUE(persisted.has_value()) << persisted.error().to_string();

  auto loaded = identity_store(dir);
  ASSERT_TRUE(loaded.has_value()) << error_text(loaded);
  EXPECT_EQ(*loaded, e.expected());
  EXPECT_EQ(loaded->meta.controller_url, "wss://ctl.example:8443/ws/worker");

  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"identity.json", "key.pem", "cert.pem", "ca.pem"}) {
    // The plain names lead to the published files, which are private whatever the umask.
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  EXPECT_EQ(test::read_file(dir / "ca.pem"), e.ca_pem);
  EXPECT_EQ(test::read_file(dir / "identity.json"), write_identity_meta_json(e.expected().meta));
  EXPECT_EQ(generations(dir), 1u);
  EXPECT_EQ(temp_files(dir), 0u);
}

TEST(IdentityStore, ReEnrollmentAndRenewalReplaceTheWholeSet) {
  TempDir tmp;
  auto dir = tmp / "identity";
  auto first = Enrollment::make("worker-a");
  auto second = Enrollment::make("worker-b");
  ASSERT_TRUE(first.persist(dir).has_value());
  ASSERT_TRUE(second.persist(dir).has_value());
  EXPECT_EQ(identity_store(dir), second.expected());
  EXPECT_EQ(generations(dir), 1u);

  // Renewal keeps the key and the other fields.
  auto renewed_cert = second.reissue(2);
  ASSERT_TRUE(persist_renewed_certificate(dir, renewed_cert, "2032-05-06T07:08:09.123Z"));
  auto expected = second.expected();
  expected.cert_pem = renewed_cert;
  expected.meta.not_after = "2032-05-06T07:08:09.123Z";
  EXPECT_EQ(identity_store(dir), expected);
  EXPECT_EQ(test::read_file(dir / "cert.pem"), renewed_cert);
  EXPECT_EQ(generations(dir), 1u);
  EXPECT_EQ(temp_files(dir), 0u);

  // Nothing to renew without an identity.
  TempDir empty;
  auto none = persist_renewed_certificate(empty.path(), renewed_cert, "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<StartupError::NotEnrolled>());
}

TEST(IdentityStore, CommitClearsLeftoversOfInterruptedCommitsOnly) {
  TempDir tmp;
  auto dir = tmp / "identity";
  auto e = Enrollment::make("worker-a");
  ASSERT_TRUE(e.persist(dir));
  const std::string uuid = "0f1e2d3c-4b5a-4697-8877-665544332211";
  stdfs::create_directory(dir / ("gen-" + uuid));
  tmp.write("identity/gen-" + uuid + "/key.pem", "half-written");
  stdfs::create_symlink("gen-" + uuid, dir / (".current." + uuid + ".tmp"));
  stdfs::create_symlink("current/key.pem", dir / (".key.pem." + uuid + ".tmp"));
  // Not ours: kept.
  stdfs::create_directory(dir / "gen-backup");
  tmp.write("identity/data_token", "T");
  tmp.write("identity/.other." + uuid + ".tmp", "x");

  ASSERT_TRUE(e.persist(dir));
  EXPECT_EQ(identity_store(dir), e.expected());
  auto names = entries(dir);
  EXPECT_EQ(generations(dir), 2u);  // the new one and gen-backup
  EXPECT_TRUE(names.contains("gen-backup"));
  EXPECT_TRUE(names.contains("data_token"));
  EXPECT_TRUE(names.contains(".other." + uuid + ".tmp"));
  EXPECT_FALSE(names.contains("gen-" + uuid));
  EXPECT_FALSE(names.contains(".current." + uuid + ".tmp"));
  EXPECT_FALSE(names.contains(".key.pem." + uuid + ".tmp"));
}

TEST(IdentityStore, PreviousLayoutLoadsAndIsConvertedByTheNextWrite) {
  TempDir tmp;
  auto dir = tmp / "identity";
  auto old = Enrollment::make("worker-old");
  old.write_previous_layout(dir);
  EXPECT_EQ(identity_store(dir), old.expected());

  ASSERT_TRUE(persist_renewed_certificate(dir, old.cert_pem, "2040-01-01T00:00:00Z"));
  auto renewed = old.expected();
  renewed.meta.not_after = "2040-01-01T00:00:00Z";
  EXPECT_EQ(identity_store(dir), renewed);
  for (const char* name : {"identity.json", "key.pem", "cert.pem", "ca.pem"}) {
    EXPECT_TRUE(stdfs::is_symlink(dir / name)) << name;
  }

  auto next = Enrollment::make("worker-new");
  ASSERT_TRUE(next.persist(dir).has_value());
  EXPECT_EQ(identity_store(dir), next.expected());
  EXPECT_EQ(test::read_file(dir / "key.pem"), next.key_pem);
}

TEST(IdentityStore, ReadersDuringCommitsSeeWholeIdentities) {
  std::optional<ScopedEnv> tmpfs;
  if (stdfs::is_directory("/dev/shm")) tmpfs.emplace("TMPDIR", "/dev/shm");
  TempDir tmp;
  auto dir = tmp / "identity";
  auto a = Enrollment::make("worker-a");
  auto b = Enrollment::make("worker-b");
  ASSERT_TRUE(a.persist(dir));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE((i % 2 ? a : b).persist(dir));
    }
    done = true;
  });
  std::size_t loads = 0;
  while (!done) {
    auto loaded = identity_store(dir);
    ++loads;
    if (!loaded) {
      ADD_FAILURE() << "load during a commit failed: " << loaded.error().to_string();
      break;
    }
    EXPECT_TRUE(*loaded == a.expected() || *loaded == b.expected());
  }
  writer.join();
  EXPECT_GT(loads, 0u);
}

TEST(IdentityStore, EmptyDirectoryValueMeansTheWorkingDirectory) {
  TempDir tmp;
  auto cwd = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto e = Enrollment::make("worker-cwd");
  auto persisted = e.persist("");
  auto loaded = identity_store("");
  stdfs::current_path(cwd);
  ASSERT_TRUE(persisted.has_value()) << persisted.error().to_string();
  EXPECT_EQ(loaded, e.expected());
  EXPECT_TRUE(stdfs::exists(tmp / "identity.json"));
}

TEST(IdentityStore, LoadFailuresNameTheFile) {
  auto e = Enrollment::make("worker-x");
  auto meta_json = write_identity_meta_json(e.expected().meta);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> setup;  // starts from a complete previous layout
    std::string expected;                           // "" for NotEnrolled, "<loaded>" for success
  };
  auto replace_with = [](const char* name, auto make) {
    return [name, make](const stdfs::path& d) {
      stdfs::remove(d / name);
      make(d / name);
    };
  };
  auto sparse_gib = [](const stdfs::path& p) {
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 30), 0);
  };
  auto cut_in_half = [](const stdfs::path& p) {
    auto text = test::read_file(p);
    std::ofstream(p, std::ios::trunc) << text.substr(0, text.size() / 2);
  };
  std::vector<Case> cases = {
      {"identity.json a FIFO",
       replace_with("identity.json",
                    [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       "identity store: {dir}/identity.json: not a regular file"},
      {"key.pem a link to /dev/zero",
       replace_with("key.pem", [](const auto& p) { stdfs::create_symlink("/dev/zero", p); }),
       "identity store: key.pem: {dir}/key.pem: not a regular file"},
      {"identity.json a sparse GiB", replace_with("identity.json", sparse_gib),
       "identity store: {dir}/identity.json: larger than 65536 bytes"},
      {"cert.pem a sparse GiB", replace_with("cert.pem", sparse_gib),
       "identity store: cert.pem: {dir}/cert.pem: larger than 1048576 bytes"},
      {"cert.pem cut off mid-block", [&](auto& d) { cut_in_half(d / "cert.pem"); },
       "identity store: cert.pem: {dir}/cert.pem: PEM block 1 (CERTIFICATE) has no END line: "
       "the file is cut off"},
      {"ca.pem with a corrupt block",
       [](auto& d) {
         std::ofstream(d / "ca.pem", std::ios::app)
             << "-----BEGIN CERTIFICATE-----\nMII$$$==\n-----END CERTIFICATE-----\n";
       },
       "identity store: ca.pem: {dir}/ca.pem: PEM block 2 (CERTIFICATE) is not valid base64"},
      {"key.pem readable by anyone", [](auto& d) { ::chmod((d / "key.pem").c_str(), 0666); },
       "<loaded>"},
      {"identity.json absent", [](auto& d) { stdfs::remove(d / "identity.json"); }, ""},
      {"directory absent", [](auto& d) { stdfs::remove_all(d); }, ""},
      {"identity.json without controller_url",
       [](auto& d) {
         std::ofstream(d / "identity.json")
             << R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p"})";
       },
       "identity store: identity.json: missing field `controller_url`"},
      {"identity.json with an extra key",
       [&](auto& d) {
         std::ofstream(d / "identity.json")
             << meta_json.substr(0, meta_json.size() - 2) << ",\n  \"later\": true\n}";
       },
       "<loaded>"},
      {"identity.json a directory",
       [](auto& d) {
         stdfs::remove(d / "identity.json");
         stdfs::create_directory(d / "identity.json");
       },
       "identity store: {dir}/identity.json: not a regular file"},
      {"key.pem missing", [](auto& d) { stdfs::remove(d / "key.pem"); },
       "identity store: key.pem: cannot open "},
      {"cert.pem missing", [](auto& d) { stdfs::remove(d / "cert.pem"); },
       "identity store: cert.pem: cannot open "},
      {"ca.pem missing", [](auto& d) { stdfs::remove(d / "ca.pem"); },
       "identity store: ca.pem: cannot open "},
      {"the folder a regular file",
       [](auto& d) {
         stdfs::remove_all(d);
         std::ofstream(d) << "x";
       },
       "identity store: {dir} is a regular file, not the identity folder"},
      {"the folder a FIFO",
       [](auto& d) {
         stdfs::remove_all(d);
         ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0);
       },
       "identity store: {dir} is a FIFO, not the identity folder"},
      {"current points outside",
       [](auto& d) { stdfs::create_directory_symlink("../elsewhere", d / "current"); },
       "identity store: "},
  };
  if (::geteuid() == 0) {
    cases.push_back({"key.pem owned by another user",
                     [](auto& d) { ASSERT_EQ(::chown((d / "key.pem").c_str(), 65534, 65534), 0); },
                     "identity store: key.pem: {dir}/key.pem is owned by uid 65534, expected "
                     "root or uid 0"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = tmp / "identity";
    e.write_previous_layout(dir);
    c.setup(dir);
    std::string want = c.expected;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    // Special and oversized files are refused without waiting or reading them.
    auto started = std::chrono::steady_clock::now();
    auto r = identity_store(dir);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<StartupError::NotEnrolled>()) << error_text(r);
    } else if (want.find(dir.string()) != std::string::npos) {
      EXPECT_EQ(error_text(r), want);
    } else {
      EXPECT_TRUE(error_text(r).starts_with(want)) << error_text(r);
    }
  }
  // The OS's not-found text names the missing file.
  TempDir tmp;
  e.write_previous_layout(tmp / "identity");
  stdfs::remove(tmp / "identity" / "ca.pem");
  EXPECT_EQ(error_text(identity_store(tmp / "identity")),
            "identity store: ca.pem: cannot open " + (tmp / "identity" / "ca.pem").string() +
                ": No such file or directory");
}

// Texts that their users fix without a file name: the log line names the file.
TEST(IdentityStore, KeyAndCertificateProblemsAreLoggedWithThePath) {
  auto e = Enrollment::make("worker-l");
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    mode_t mode;
    std::string message;
  };
  const Case cases[] = {
      {"traditional RSA key", "key.pem", pki::make_key().traditional_pem(), 0600,
       "key.pem holds no PKCS#8 private key"},
      {"a key where the certificate belongs", "cert.pem", e.key_pem, 0600,
       "cert.pem holds no certificate"},
      {"key open to everyone", "key.pem", e.key_pem, 0666,
       "secret file is accessible to other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = tmp / "identity";
    e.write_previous_layout(dir);
    ASSERT_TRUE(write_secret_file_atomic(dir / c.file, c.content));
    ASSERT_EQ(::chmod((dir / c.file).c_str(), c.mode), 0);
    test::LogCapture logs("path");
    ASSERT_TRUE(identity_store(dir).has_value());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kWarn);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].field, (dir / c.file).string());
  }
}

TEST(SecretFile, WrittenPrivateAndWholeOrNotAtAll) {
  TempDir tmp;
  auto path = tmp / "data_token";
  auto old_umask = ::umask(0);
  auto first = write_secret_file_atomic(path, "first");
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_secret_file_atomic(path, "second").has_value());
  EXPECT_EQ(test::read_file(path), "second");

  // A target that cannot be replaced keeps its content and leaves no temp file.
  stdfs::create_directory(tmp / "taken");
  tmp.write("taken/inner", "x");
  auto blocked = write_secret_file_atomic(tmp / "taken", "new");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<StartupError::Io>());
  EXPECT_TRUE(blocked.error().to_string().find((tmp / "taken").string()) != std::string::npos)
      << blocked.error().to_string();
  auto missing_parent = write_secret_file_atomic(tmp / "no/such/dir/f", "x");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_TRUE(missing_parent.error().is<StartupError::Io>());
  EXPECT_EQ(temp_files(tmp.path()), 0u);
  EXPECT_EQ(test::read_file(path), "second");
}

TEST(InstallationId, FreshLowerCaseUuidV4) {
  auto a = installation_id();
  auto b = installation_id();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (std::size_t i = 0; i < a->size(); ++i) {
    char c = (*a)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
    }
  }
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string_view("89ab").find((*a)[19]), std::string_view::npos);
}

TEST(DataGatewayKey, ReadOnlyWhenNotBlank) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool found;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"blank", std::string(" \n\t\r\n"), false},
      {"no-break space only", std::string("\xc2\xa0\n"), false},
      {"not UTF-8", std::string("-----BEGIN \xff"), false},
      {"key", std::string("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n"), true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.content) tmp.write("data_gateway_key.pem", *c.content);
    auto r = data_gateway_key_path(tmp.path());
    EXPECT_EQ(r.has_value(), c.found) << c.name;
    if (c.found && r) {
      EXPECT_EQ(*r, *c.content) << c.name;
    }
  }
}

TEST(DataGatewayKey, SpecialFilesAndForeignOwnersAreRefusedOpenModesWarned) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n";
  TempDir tmp;
  auto path = tmp / "data_gateway_key.pem";
  test::LogCapture logs("path");

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(data_gateway_key_path(tmp.path()));  // returns at once, nothing to wait for
  stdfs::remove(path);

  tmp.write("data_gateway_key.pem", key);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(data_gateway_key_path(tmp.path()), key);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(data_gateway_key_path(tmp.path()));
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), ::geteuid() == 0 ? 3u : 2u);
  for (const auto& line : lines) EXPECT_EQ(line.field, path.string()) << line.message;
  EXPECT_EQ(lines[1].message, "secret file is accessible to other users");
}

// Records log messages and watches the two reload signals.
class GatewayCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_observer(
        [this](const log::Record& r) { messages_.push_back(std::string(r.message)); });
  }
  void TearDown() override { log::set_observer(nullptr); }

  // Starts a task waiting on `signal` (after taking any permit left by earlier tests).
  std::shared_ptr<bool> watch(async::Notify& signal) {
    for (;;) {
      auto woke = start_waiter(signal);
      io_.restart();
      io_.poll();
      if (!*woke) return woke;  // waiting now
    }
  }
  std::shared_ptr<bool> start_waiter(async::Notify& signal) {
    auto woke = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        io_,
        [&signal, woke]() -> boost::asio::awaitable<void> {
          co_await signal.notified();
          *woke = true;
        },
        boost::asio::detached);
    return woke;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  void release_waiters() {
    data_gateway_reload_signal().notify_waiters();
    model_transfer_reload_signal().notify_waiters();
    settle();
  }

  ::zorv::test::TestIo io_;
  std::vector<std::string> messages_;
};

TEST_F(GatewayCredentialsTest, WritesWhatTheAckCarriesAndWakesTheReloads) {
  struct Case {
    const char* name;
    GatewayCredentials creds;
    std::set<std::string> files;
    bool gateway_woken, transfer_woken;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"certificate without token",
       {"CERT", std::nullopt, std::nullopt, std::nullopt},
       {},
       false,
       false,
       {}},
      {"certificate and token",
       {"CERT", "TOKEN", std::nullopt, std::nullopt},
       {"data_gateway_cert.pem", "data_token"},
       true,
       false,
       {"data-gateway credentials updated"}},
      {"metrics token only",
       {std::nullopt, std::nullopt, "M", std::nullopt},
       {"metrics_scrape_token"},
       true,
       false,
       {}},
      {"model-transfer token only",
       {std::nullopt, std::nullopt, std::nullopt, "T"},
       {"model_transfer_token"},
       false,
       true,
       {"model-transfer credentials updated"}},
      {"everything",
       {"CERT", "TOKEN", "M", "T"},
       {"data_gateway_cert.pem", "data_token", "metrics_scrape_token", "model_transfer_token"},
       true,
       true,
       {"data-gateway credentials updated", "model-transfer credentials updated"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto dir = tmp / "identity";
    messages_.clear();
    auto gateway = watch(data_gateway_reload_signal());
    auto transfer = watch(model_transfer_reload_signal());
    persist_gateway_credentials(dir, c.creds);
    settle();
    EXPECT_EQ(*gateway, c.gateway_woken) << c.name;
    EXPECT_EQ(*transfer, c.transfer_woken) << c.name;
    EXPECT_EQ(messages_, c.logs) << c.name;
    std::set<std::string> files;
    if (stdfs::exists(dir)) files = entries(dir);
    EXPECT_EQ(files, c.files) << c.name;
    for (const auto& f : files) EXPECT_EQ(mode_of(dir / f), 0600u) << c.name << " " << f;
    if (c.creds.data_token && files.contains("data_token")) {
      EXPECT_EQ(test::read_file(dir / "data_token"), *c.creds.data_token);
    }
    release_waiters();
  }
}

TEST_F(GatewayCredentialsTest, AFailedGroupIsLoggedAndTheOthersStillWritten) {
  TempDir tmp;
  auto dir = tmp / "identity";
  stdfs::create_directories(dir / "data_token" / "occupied");  // the token cannot be renamed there
  auto gateway = watch(data_gateway_reload_signal());
  persist_gateway_credentials(dir, {"CERT", "TOKEN", "M", std::nullopt});
  settle();
  EXPECT_EQ(messages_, (std::vector<std::string>{
                           "failed to persist data-gateway credentials",
                           "credentials not stored; in force from memory, retrying the write"}));
  EXPECT_EQ(test::read_file(dir / "metrics_scrape_token"), "M");
  EXPECT_TRUE(*gateway);
  // What could not be stored is in force all the same.
  EXPECT_EQ(unstored_credential(dir, "data_token"), "TOKEN");
  EXPECT_EQ(unstored_credential(dir, "data_gateway_cert.pem"), "CERT");
  EXPECT_EQ(unstored_credential(dir, "metrics_scrape_token"), std::nullopt);
  release_waiters();

  // A signal given while nobody waits is kept for the next wait.
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "T2"});
  auto late = start_waiter(model_transfer_reload_signal());
  settle();
  EXPECT_TRUE(*late);
  release_waiters();
}

// A full state folder: what the controller sent is in force from memory at once, the file keeps
// its old text, a newer value takes the waiting one's place, and the retry task stores the value
// with growing waits once there is room. A value written directly ends its wait.
TEST_F(GatewayCredentialsTest, AValueThatCannotBeStoredIsInForceUntilARetryStoresIt) {
  TempDir tmp;
  test::SmallTmpfs disk(tmp / "state");
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const auto dir = disk.path() / "identity";
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "OLD"});
  disk.fill();
  messages_.clear();

  const auto generation = unstored_credentials_generation();
  auto transfer = watch(model_transfer_reload_signal());
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "NEW"});
  settle();
  EXPECT_TRUE(*transfer) << "the listener's token reload is woken for a value in memory too";
  EXPECT_EQ(messages_, (std::vector<std::string>{
                           "failed to persist model-transfer credentials",
                           "credentials not stored; in force from memory, retrying the write"}));
  EXPECT_EQ(unstored_credential(dir, "model_transfer_token"), "NEW");
  EXPECT_EQ(test::read_file(dir / "model_transfer_token"), "OLD");
  EXPECT_NE(unstored_credentials_generation(), generation);
  auto waiting = unstored_credentials(dir);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].file, "model_transfer_token");
  EXPECT_EQ(waiting[0].attempts, 1u);
  EXPECT_NE(waiting[0].error.find("No space left on device"), std::string::npos)
      << waiting[0].error;
  release_waiters();

  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "NEWER"});
  EXPECT_EQ(unstored_credential(dir, "model_transfer_token"), "NEWER");
  ASSERT_EQ(unstored_credentials(dir).size(), 1u);

  time::ManualClock clock;
  auto retry = async::spawn(io_.get_executor(), retry_unstored_credentials(dir), "retry");
  // While the disk stays full every retry fails and counts.
  for (std::uint32_t attempts = 2; attempts <= 4; ++attempts) {
    ASSERT_TRUE(run_until(io_, [&] {
      clock.advance(std::chrono::seconds(1));
      const auto now = unstored_credentials(dir);
      return !now.empty() && now[0].attempts >= attempts;
    }));
  }
  const std::chrono::seconds waits[] = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                        std::chrono::seconds(4),  std::chrono::seconds(32),
                                        std::chrono::seconds(60), std::chrono::seconds(60)};
  const std::uint32_t attempts[] = {1, 2, 3, 6, 7, 100};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(store_retry_delay(attempts[i]), waits[i]) << attempts[i];
  }
  EXPECT_EQ(test::read_file(dir / "model_transfer_token"), "OLD");

  messages_.clear();
  disk.make_room();
  ASSERT_TRUE(run_until(io_, [&] {
    clock.advance(std::chrono::seconds(8));
    return unstored_credentials(dir).empty();
  }));
  EXPECT_EQ(test::read_file(dir / "model_transfer_token"), "NEWER");
  EXPECT_EQ(unstored_credential(dir, "model_transfer_token"), std::nullopt);
  EXPECT_EQ(messages_, std::vector<std::string>{"credentials in force from memory are now stored"});

  disk.fill();
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "X"});
  ASSERT_EQ(unstored_credential(dir, "model_transfer_token"), "X");
  disk.make_room();
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "Y"});
  EXPECT_TRUE(unstored_credentials(dir).empty());
  EXPECT_EQ(test::read_file(dir / "model_transfer_token"), "Y");
  retry.abort();
  ASSERT_TRUE(run_until(io_, [&] { return retry.finished(); }));
  release_waiters();
}

// A renewed certificate held in memory is what identity_store gives for the identity whose key it
// carries, while the files keep the stored one; a certificate for another key is never stored,
// and a new enrollment drops it.
TEST(IdentityStore, AHeldRenewedCertificateIsInForceForItsKeyOnly) {
  TempDir tmp;
  auto dir = tmp / "identity";
  auto e = Enrollment::make("worker-a");
  ASSERT_TRUE(e.persist(dir).has_value());
  const std::string renewed = e.reissue(2);
  hold_renewed_certificate(dir, {e.key_pem, renewed, "2033-01-01T00:00:00Z"});
  auto expected = e.expected();
  expected.cert_pem = renewed;
  expected.meta.not_after = "2033-01-01T00:00:00Z";
  EXPECT_EQ(identity_store(dir), expected);
  EXPECT_EQ(identity_store(tmp / "identity/."), expected) << "the same folder, spelt otherwise";
  EXPECT_EQ(test::read_file(dir / "cert.pem"), e.cert_pem);
  EXPECT_EQ(test::read_file(dir / "identity.json"), write_identity_meta_json(e.expected().meta));

  auto other = Enrollment::make("worker-b");
  auto refused = persist_renewed_certificate(dir, other.reissue(3), "2034-01-01T00:00:00Z");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StartupError::IdentityStore>()) << refused.error().to_string();
  EXPECT_EQ(test::read_file(dir / "cert.pem"), e.cert_pem);

  ASSERT_TRUE(other.persist(dir).has_value());
  EXPECT_FALSE(held_renewed_certificate(dir).has_value());
  EXPECT_EQ(identity_store(dir), other.expected());
  // Held for a key the stored identity does not have: not used.
  hold_renewed_certificate(dir, {e.key_pem, renewed, "2033-01-01T00:00:00Z"});
  EXPECT_EQ(identity_store(dir), other.expected());
  drop_renewed_certificate(dir);
}

// Crash safety: a child process publishes an identity and kills itself after step k; whatever
// it leaves must load as the old identity (or none, for a first enrollment) or the new one.
struct CrashScenario {
  const char* name;
  std::function<void(const stdfs::path&)> before;  // the state the rewrite starts from
  std::optional<WorkerIdentity> old_identity;
  std::function<std::expected<void, StartupError>(const stdfs::path&)> rewrite;
  WorkerIdentity new_identity;
};

// Runs `rewrite` in a child that SIGKILLs itself after `step`; true when the child got there.
bool killed_at(int step, const CrashScenario& s, const stdfs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    identity_testing::set_commit_step_hook([step](int at) {
      if (at == step) ::raise(SIGKILL);
    });
    auto r = s.rewrite(dir);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.name << " step " << step;
  return false;
}

TEST(IdentityCrashSafety, EveryInterruptedRewriteLoadsAsOldOrNew) {
  auto a = Enrollment::make("worker-a");
  auto b = Enrollment::make("worker-b");
  auto renewed_cert = a.reissue(2);
  auto a_renewed = a.expected();
  a_renewed.cert_pem = renewed_cert;
  a_renewed.meta.not_after = "2035-01-01T00:00:00Z";

  const CrashScenario scenarios[] = {
      {"first enrollment", [](auto&) {}, std::nullopt, [&](auto& d) { return b.persist(d); },
       b.expected()},
      {"re-enrollment", [&](auto& d) { ASSERT_TRUE(a.persist(d)); }, a.expected(),
       [&](auto& d) { return b.persist(d); }, b.expected()},
      {"re-enrollment over the previous layout", [&](auto& d) { a.write_previous_layout(d); },
       a.expected(), [&](auto& d) { return b.persist(d); }, b.expected()},
      {"renewal", [&](auto& d) { ASSERT_TRUE(a.persist(d)); }, a.expected(),
       [&](auto& d) {
         return persist_renewed_certificate(d, renewed_cert, "2035-01-01T00:00:00Z");
       },
       a_renewed},
  };
  // A kill loses no page cache, so flushes only cost time here: use tmpfs when there is one.
  std::optional<ScopedEnv> tmpfs;
  if (stdfs::is_directory("/dev/shm")) tmpfs.emplace("TMPDIR", "/dev/shm");
  for (const auto& s : scenarios) {
    int step = 1;
    for (;; ++step) {
      TempDir tmp;
      auto dir = tmp / "identity";
      s.before(dir);
      bool killed = killed_at(step, s, dir);
      auto loaded = identity_store(dir);
      if (loaded) {
        bool is_old = s.old_identity && *loaded == *s.old_identity;
        bool is_new = *loaded == s.new_identity;
        EXPECT_TRUE(is_old || is_new) << s.name << ": mixed identity after step " << step;
        EXPECT_TRUE(pki::key_matches_certificate(loaded->key_pem, loaded->cert_pem))
            << s.name << " step " << step;
        if (!killed) {
          EXPECT_TRUE(is_new) << s.name;
        }
      } else {
        EXPECT_TRUE(!s.old_identity && killed && loaded.error().is<StartupError::NotEnrolled>())
            << s.name << " step " << step << ": " << loaded.error().to_string();
      }
      if (!killed) break;
      // The next write recovers and clears what the crash left.
      ASSERT_TRUE(b.persist(dir)) << s.name << " step " << step;
      EXPECT_EQ(identity_store(dir), b.expected());
      EXPECT_EQ(generations(dir), 1u) << s.name << " step " << step;
      EXPECT_EQ(temp_files(dir), 0u) << s.name << " step " << step;
    }
    EXPECT_GE(step, 13) << s.name << ": fewer steps than expected";
  }
}

}  // namespace
}  // namespace zorv
