/*
 * Tests how a peer transfer builds its URLs, words and tags its errors, and checks a file's
 * digest. The URL and error tests work on in-memory values only, while the integrity test writes a
 * real file into a temporary directory and hashes it through a DownloadTarget. Most checks are
 * table-driven, so a new case is usually one more row.
 */
#include "staging/peer_file.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

using Kind = PlannedFileError::Kind;

TEST(PeerFileUrlTest, ComponentsArePercentEncoded) {
  struct Case {
    std::string_view base;
    std::string_view rel;
    std::string_view url;
  };
  // Slashes in the relative path stay as separators, while even '-' and '.' are escaped. A literal
  // '%' becomes %25, so "%2F" is sent as "%252F" and cannot decode into an extra slash. However
  // many slashes end the base, exactly one joins it to the path.
  const Case cases[] = {
      {"http://10.0.0.2:7000/files/", "a b/model-1.safetensors",
       "http://10.0.0.2:7000/files/a%20b/model%2D1%2Esafetensors"},
      {"http://h/files///", "x", "http://h/files/x"},
      {"http://h", "d\xc3\xa9j\xc3\xa0/%2F", "http://h/d%C3%A9j%C3%A0/%252F"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_file_url(c.base, c.rel), c.url) << c.rel;
}

TEST(PlannedFileErrorTest, AllSourcesFailedListsEveryFailureWithTheCommonTag) {
  auto all = PlannedFileError::of(Kind::kAllSourcesFailed, "model.safetensors");
  all.failures.push_back({"peer", true, PlannedFileError::of(Kind::kIntegrityFailed, "sha256 mismatch")});
  all.failures.push_back({"origin", false, PlannedFileError::of(Kind::kOriginUnavailable)});
  all.failures.push_back({"upstream", false, PlannedFileError::of(Kind::kCancelled)});
  EXPECT_EQ(all.display(),
            "all assigned sources failed for model.safetensors (peer integrity check: sha256 "
            "mismatch; origin: shared origin is unavailable; upstream: Model transfer cancelled by "
            "the operator)");
  EXPECT_EQ(all.tag(), ErrorReportTag::kModelTransfer);  // tags differ

  struct Case {
    std::vector<PlannedFileError> errors;
    std::optional<ErrorReportTag> tag;
  };
  PlannedFileError nfs = PlannedFileError::of(Kind::kOriginCopy, "nfs origin: gone");
  nfs.copy_tag = ErrorReportTag::kStorageOrigin;
  // A tag shared by the failures is passed up. Cancellation does not break agreement: next to a
  // grant failure the result is still kWorkerLink. With only a cancellation, or no failures at
  // all, the tag falls back to kModelTransfer.
  const Case cases[] = {
      {{PlannedFileError::of(Kind::kOriginUnavailable), nfs}, ErrorReportTag::kStorageOrigin},
      {{PlannedFileError::of(Kind::kCancelled), PlannedFileError::of(Kind::kGrantFailed, "x")},
       ErrorReportTag::kWorkerLink},
      {{PlannedFileError::of(Kind::kCancelled)}, ErrorReportTag::kModelTransfer},
      {{}, ErrorReportTag::kModelTransfer},
  };
  for (const auto& c : cases) {
    auto e = PlannedFileError::of(Kind::kAllSourcesFailed, "f");
    for (const auto& f : c.errors) e.failures.push_back({"peer", false, f});
    EXPECT_EQ(e.tag(), c.tag) << e.display();
  }
  EXPECT_EQ(PlannedFileError::of(Kind::kClientFailure, "no TLS").display(),
            "build peer transfer client: no TLS");
  EXPECT_EQ(PlannedFileError::of(Kind::kHashTaskFailed, "boom").tag(), ErrorReportTag::kUnhandled);
}

// Uses the file's own parent directory as the root that the target must lie below.
DownloadTarget in_dir(const std::filesystem::path& file) {
  auto t = DownloadTarget::below(file.parent_path(), file);
  EXPECT_TRUE(t) << t.error().message;
  return std::move(*t);
}

TEST(VerifyFileIntegrityTest, DigestsAndMismatches) {
  ::zorv::test::TempDir dir;
  const auto path = dir.write("f", "hello\n");
  using A = ModelFileIntegrity::Algorithm;
  struct Case {
    A algorithm;
    std::string digest;
    std::optional<std::string> failure;
  };
  // The uppercase SHA-256 row must pass, so digest comparison ignores hex case.
  const Case cases[] = {
      // `git hash-object` of the same bytes.
      {A::kGitBlobSha1, "ce013625030ba8dba906f756967f9e9ca394464a", std::nullopt},
      {A::kSha256, "5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03", std::nullopt},
      {A::kSha256, std::string(64, '0'), "sha256 mismatch"},
      {A::kGitBlobSha1, std::string(40, '0'), "git blob sha1 mismatch"},
  };
  for (const auto& c : cases) {
    // 6 is the byte length of "hello\n"; git hashes a "blob 6" header and a NUL before the
    // content, so a wrong size would change that digest.
    auto verdict = verify_file_integrity(in_dir(path), {c.algorithm, c.digest}, 6, nullptr, "f");
    if (c.failure) {
      // Stops the test here on an unexpected success, since error() may be read only when the
      // verdict holds an error.
      ASSERT_FALSE(verdict) << c.digest;
      EXPECT_EQ(verdict.error(), *c.failure);
    } else {
      EXPECT_TRUE(verdict) << c.digest << ": " << verdict.error();
    }
  }
  // A file that can't be opened is reported as an open error, not as a digest mismatch.
  auto missing = verify_file_integrity(in_dir(dir / "none"), {A::kSha256, ""}, 0, nullptr, "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open for hashing: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(": No such file or directory")) << missing.error();
}

}  // namespace
}  // namespace zorv::staging
