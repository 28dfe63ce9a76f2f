// Hub repositories and folders on real files for the import tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto/crypto.h"

namespace zorv::model_import::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// A file of `size` bytes (sparse beyond its first byte), parents created.
inline void make_file(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << (size > 0 ? "x" : "");
  stdfs::resize_file(path, size);
}

// models--<owner>--<name> in `hub` with refs/main and snapshots/<revision>.
class RepoBuilder {
 public:
  RepoBuilder(const stdfs::path& hub, const std::string& repo_id,
              const std::string& revision = kRevision)
      : revision_(revision) {
    std::string folder = "models--" + repo_id;
    for (auto pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/')) {
      folder.replace(pos, 1, "--");
    }
    dir_ = hub / folder;
    stdfs::create_directories(snapshot());
    stdfs::create_directories(dir_ / "refs");
    std::ofstream(dir_ / "refs" / "main") << revision;
  }

  const stdfs::path& dir() const { return dir_; }
  stdfs::path snapshot() const { return dir_ / "snapshots" / revision_; }

  // A blob named after the file and a relative link to it at `rel` in the snapshot.
  RepoBuilder& link(const std::string& rel, std::uint64_t size) {
    const std::string blob = crypto::hex(crypto::sha256(dir_.string() + "/" + rel));
    make_file(dir_ / "blobs" / blob, size);
    const stdfs::path at = snapshot() / rel;
    stdfs::create_directories(at.parent_path());
    const stdfs::path relative(rel);
    stdfs::path up;
    for (auto it = relative.begin(); it != relative.end(); ++it) up /= "..";
    stdfs::create_symlink(up / ".." / "blobs" / blob, at);
    return *this;
  }
  // A regular file at `rel` in the snapshot.
  RepoBuilder& file(const std::string& rel, std::uint64_t size) {
    make_file(snapshot() / rel, size);
    return *this;
  }

 private:
  std::string revision_;
  stdfs::path dir_;
};

}  // namespace zorv::model_import::test
