// Shared by the import write-path tests: random files, independent digests and plans of real
// repositories.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "import/plan.h"
#include "import/resumable_copy.h"
#include "support/test_support.h"

namespace zorv::model_import::test {

namespace stdfs = std::filesystem;

// `size` pseudo-random bytes at `path`, parents created.
inline void write_random(const stdfs::path& path, std::size_t size, unsigned seed = 1) {
  stdfs::create_directories(path.parent_path());
  std::mt19937_64 gen(seed + size);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What sha256sum says of a file.
inline std::string sha256sum(const stdfs::path& path) {
  const auto r = zorv::test::run_process({"/usr/bin/sha256sum", path.string()});
  return r.out.substr(0, 64);
}

inline dev_t device_of(const stdfs::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  return st.st_dev;
}

inline ino_t inode_of(const stdfs::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// The plan the probe makes of a repository folder, with the folder's measured size.
inline std::shared_ptr<const RepositoryPlan> plan_repository(const std::string& repo_id,
                                                             const std::string& revision,
                                                             const stdfs::path& folder,
                                                             const stdfs::path& primary) {
  PlanInputs in;
  in.hf_repo = repo_id;
  in.revision = revision;
  in.repository_folder = folder;
  in.source_root = folder;
  in.primary_device = device_of(primary);
  in.repository_size = verify_destination_tree(folder).value();
  auto plan = build_import_plan(in, never_cancelled());
  if (!plan) throw std::runtime_error("plan: " + plan.error().to_string());
  return std::make_shared<const RepositoryPlan>(std::move(*plan));
}

inline std::vector<std::string> all_unit_ids(const RepositoryPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& u : plan.unit_files) ids.push_back(u.id);
  return ids;
}

}  // namespace zorv::model_import::test
