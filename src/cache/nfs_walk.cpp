/*
 * Reads a model hub over one NFS session: lists directories, follows symbolic links by handle,
 * adds up sizes and builds the origin's list of repositories. The inventory opens the session,
 * lists the hub, and for each candidate folder resolves its revision, checks a private model's
 * manifest against a snapshot walk, and sizes the tree. Walks are coroutines that await one
 * request at a time and recurse per directory, handing down the caller's listing budget. A failed
 * request ends the whole walk through the error value, while something merely absent usually comes
 * back as an empty optional or a skipped entry.
 */
#include "cache/nfs_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "cache/hub_layout.h"
#include "cache/safe_tree.h"
#include "common/json/read.h"
#include "common/text/text.h"

namespace zorv::cache::nfs {

namespace asio = boost::asio;

namespace {

// With an empty prefix the name stands alone, so paths directly under the walk's root get no
// leading "/": ("", "a") gives "a" and ("a", "b") gives "a/b".
std::string join_relative(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Empty components are kept: "../../blobs/x" gives "..", "..", "blobs", "x", while "a//b" gives
// "a", "", "b" and an empty target gives one empty string. The link resolver skips the empty ones.
std::deque<std::string> split_link_target(std::string_view target) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = target.find('/', start);
    out.emplace_back(
        target.substr(start, slash == std::string_view::npos ? target.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Tests against max - b, which cannot wrap, instead of adding first: with a = max - 1 and b = 2
// the test holds and the result stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// Either part may be empty, and at the top of a walk the prefix is: "hub/x" with "" stays "hub/x".
// When both are empty the result is empty, which the name check prints as ".".
std::string walk_label(const std::string& where, const std::string& prefix) {
  if (where.empty()) return prefix;
  return prefix.empty() ? where : where + "/" + prefix;
}

// A directory names each entry once, and each name is one that can be written into the cache: a
// server that repeats a name can make one path a link and a directory at once.
NfsResult<void> check_listed_names(const NfsOriginSession& session, const std::string& label,
                                   const std::vector<NfsEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) {
    if (!is_plain_name(e.name) || e.name.size() > kNfsMaxNameBytes) {
      // The name comes from the server and may be long or hold unprintable bytes, so the message
      // shows at most 256 bytes of it, escaped.
      std::string shown;
      text::append_escaped(shown, text::truncate_utf8(e.name, 256), text::kSafeQuotedText);
      return std::unexpected(fmt::format("nfs origin {}: {}: refusing the entry name \"{}\"",
                                         nfs_origin_label(session.config),
                                         label.empty() ? "." : label, shown));
    }
    names.push_back(e.name);
  }
  if (auto twice = find_repeated_name(names)) {
    return std::unexpected(fmt::format("nfs origin {}: {}", nfs_origin_label(session.config),
                                       repeated_name_text(label, *twice)));
  }
  return {};
}

// The listing of one directory of a walk, its names checked.
asio::awaitable<NfsResult<std::vector<NfsEntry>>> list_walked_dir(NfsOriginSession& session,
                                                                  NfsFileHandle dir,
                                                                  std::string label,
                                                                  NfsListingBudget* budget) {
  auto listing = nfs_readdir_all(session, std::move(dir), label, budget);
  auto entries = co_await std::move(listing);
  if (!entries) co_return entries;
  // The label is passed to the listing above without a move because this check still needs it for
  // its messages.
  if (auto names = check_listed_names(session, label, *entries); !names) {
    co_return std::unexpected(std::move(names.error()));
  }
  co_return entries;
}

}  // namespace

// Lists the directory on top of the stack and appends its files depth first, in the server's
// order. The handles beneath the top are the ancestors that ".." in a link may climb to, so the
// caller's first handle sets the boundary. After a failure, `files` keeps what was appended before
// it.
asio::awaitable<NfsResult<void>> nfs_walk_snapshot_tree(NfsOriginSession& session,
                                                        NfsHandleStack stack, std::string prefix,
                                                        std::vector<NfsSnapshotFile>& files,
                                                        unsigned depth, NfsListingBudget* budget,
                                                        std::string where) {
  // The root is depth 0, so directories down to depth 16 are listed and one at depth 17 fails the
  // whole walk rather than being left out.
  if (depth > kNfsSnapshotMaxDepth) {
    co_return std::unexpected(std::string("nfs origin: snapshot tree too deep"));
  }
  if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty snapshot walk stack"));
  // Lives in this coroutine's frame, which outlasts the recursive calls it awaits, so the pointer
  // handed down stays valid for them.
  NfsListingBudget own;
  if (budget == nullptr) budget = &own;
  const NfsFileHandle dir = stack.back();
  auto listing = list_walked_dir(session, dir, walk_label(where, prefix), budget);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string rel = join_relative(prefix, entry.name);
    if (entry.kind == kNfsDirectory) {
      if (!entry.handle) continue;
      // Each subdirectory gets its own copy, since this level's stack must stay unchanged for
      // resolving the links among the remaining entries.
      NfsHandleStack deeper = stack;
      deeper.push_back(*entry.handle);
      auto sub =
          nfs_walk_snapshot_tree(session, std::move(deeper), rel, files, depth + 1, budget, where);
      auto walked = co_await std::move(sub);
      if (!walked) co_return walked;
    } else if (entry.kind == kNfsRegular) {
      files.push_back({rel, entry.size});
    } else if (entry.kind == kNfsSymlink) {
      // Resolution starts from the link's own name. With the stack {repo, snapshots, revision} and
      // a link to "../../blobs/x", the resolver reads the link, pops twice to reach the
      // repository, then looks up "blobs" and "x" there.
      auto follow = nfs_walk_follow_symlinks(session, stack, dir, {entry.name}, 0);
      auto target = co_await std::move(follow);
      if (!target) {
        co_return std::unexpected(
            fmt::format("{} (symbolic link {})", target.error(), walk_label(where, rel)));
      }
      // The file is recorded under the link's path with the target's size. Dangling links and
      // links to directories are left out, so the walk does not descend through a link.
      if (*target && (*target)->kind == kNfsRegular) files.push_back({rel, (*target)->size});
    }
  }
  co_return NfsResult<void>{};
}

// Resolves `pending` one component at a time, with the stack as the current position. The result
// is an error for a failed request, an escape or too many links; empty for a missing name or a
// path ending on a directory; otherwise the handle, kind and size of the final entry.
asio::awaitable<NfsResult<std::optional<NfsSymlinkTarget>>> nfs_walk_follow_symlinks(
    NfsOriginSession& session, NfsHandleStack stack, NfsFileHandle current,
    std::deque<std::string> pending, unsigned hops) {
  using Out = std::optional<NfsSymlinkTarget>;
  // Hops count the links read so far in this resolution, including links to directories midway
  // along the path. Eight are followed and a ninth fails here, which also ends cycles such as a ->
  // b -> a.
  if (hops > kNfsSymlinkMaxHops) {
    co_return std::unexpected(std::string("nfs origin: symlink chain too deep"));
  }
  // Pushed only when it is not on top already; a duplicate would make the first ".." pop back to
  // the same directory.
  if (stack.empty() || !(stack.back() == current)) stack.push_back(current);
  while (!pending.empty()) {
    const std::string component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // The bottom handle is the root and is not popped. From {repo, snapshots, revision}, two
      // ".." reach the repository and a third is an error, even if later components would lead
      // back in.
      if (stack.size() < 2) {
        co_return std::unexpected(std::string("nfs origin: symlink escapes the repository"));
      }
      stack.pop_back();
      continue;
    }
    if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
    const NfsFileHandle dir = stack.back();
    auto lookup = nfs_lookup(session, dir, component);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return Out{};
    NfsLookupHit hit = std::move(**found);
    // A lookup may come back without attributes, but the kind decides the next step and the size
    // goes into the result, so they are fetched separately.
    if (!hit.attributes) {
      auto getattr = nfs_getattr(session, hit.handle);
      auto attributes = co_await std::move(getattr);
      if (!attributes) co_return std::unexpected(attributes.error());
      hit.attributes = *attributes;
    }
    const std::uint8_t kind = hit.attributes->kind;
    if (kind == kNfsDirectory) {
      stack.push_back(std::move(hit.handle));
      continue;
    }
    if (kind == kNfsSymlink) {
      auto readlink = nfs_readlink(session, hit.handle);
      auto target = co_await std::move(readlink);
      if (!target) co_return std::unexpected(target.error());
      // An absolute path has no starting point here: the stack begins at the caller's root and
      // holds nothing above it.
      if (target->starts_with("/")) {
        co_return std::unexpected(std::string("nfs origin: absolute symlink target refused"));
      }
      std::deque<std::string> next = split_link_target(*target);
      // The target's components go ahead of those still waiting: for "d/f" where d links to
      // "../x", the new list is "..", "x", "f".
      next.insert(next.end(), pending.begin(), pending.end());
      if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
      // The link's own handle was not pushed, so the top is still the directory holding the link,
      // which is what a relative target is resolved against.
      const NfsFileHandle from = stack.back();
      auto resolve = nfs_walk_follow_symlinks(session, stack, from, std::move(next), hops + 1);
      co_return co_await std::move(resolve);
    }
    // Something that is neither directory nor link cannot have components below it, so "file/x"
    // counts as missing.
    if (!pending.empty()) co_return Out{};
    co_return Out{NfsSymlinkTarget{std::move(hit.handle), kind, hit.attributes->size}};
  }
  // The components ran out while standing on a directory, as with a target of "..", so there is no
  // file to report.
  co_return Out{};
}

// Collects directories, regular files and links without following the links; entries of other
// kinds are passed over. An entry of those three kinds without a handle is an error here, so a
// successful walk has not dropped one silently. After a failure, `tree` is left partly filled.
asio::awaitable<NfsResult<void>> nfs_walk_repo_tree(NfsOriginSession& session, NfsFileHandle dir,
                                                    std::string prefix, NfsRepoTree& tree,
                                                    unsigned depth, NfsListingBudget* budget,
                                                    std::string where) {
  if (depth > kNfsRepoTreeMaxDepth) {
    co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
  }
  NfsListingBudget own;
  if (budget == nullptr) budget = &own;
  auto listing = list_walked_dir(session, dir, walk_label(where, prefix), budget);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string rel = join_relative(prefix, entry.name);
    if (entry.kind == kNfsRegular) {
      if (!entry.handle) {
        co_return std::unexpected(std::string("nfs origin: server returned no file handle"));
      }
      tree.files.push_back({rel, *entry.handle, entry.size});
    } else if (entry.kind == kNfsDirectory) {
      if (!entry.handle) {
        co_return std::unexpected(std::string("nfs origin: server returned no dir handle"));
      }
      // Added before descending, so a parent stands ahead of its children and the list can be
      // replayed in order to create the directories.
      tree.directories.push_back(rel);
      auto sub = nfs_walk_repo_tree(session, *entry.handle, rel, tree, depth + 1, budget, where);
      auto walked = co_await std::move(sub);
      if (!walked) co_return walked;
    } else if (entry.kind == kNfsSymlink) {
      if (!entry.handle) {
        co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
      }
      auto readlink = nfs_readlink(session, *entry.handle);
      auto target = co_await std::move(readlink);
      if (!target) co_return std::unexpected(target.error());
      tree.links.emplace_back(rel, std::move(*target));
    }
  }
  co_return NfsResult<void>{};
}

// Adds up the listed sizes without checking names, as no path is built from them except for
// messages. A failed listing anywhere below fails the total.
asio::awaitable<NfsResult<std::uint64_t>> nfs_tree_size(NfsOriginSession& session,
                                                        NfsFileHandle dir, unsigned depth,
                                                        NfsListingBudget* budget,
                                                        std::string where) {
  // Returns before listing, so a level past the limit spends no request and no budget, and does
  // not end the walk as it does in the two tree walks.
  if (depth > kNfsTreeSizeMaxDepth) co_return std::uint64_t{0};
  NfsListingBudget own;
  if (budget == nullptr) budget = &own;
  auto listing = nfs_readdir_all(session, dir, where, budget);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.kind == kNfsDirectory) {
      if (!entry.handle) continue;
      // There is no separate prefix here: `where` itself grows by one name per level.
      auto sub = nfs_tree_size(session, *entry.handle, depth + 1, budget,
                               where.empty() ? entry.name : where + "/" + entry.name);
      auto size = co_await std::move(sub);
      if (!size) co_return size;
      total = saturating_add(total, *size);
    } else {
      // A link adds its own listed size and not its target's, so a blob reached through snapshot
      // links is counted once, where it is stored.
      total = saturating_add(total, entry.size);
    }
  }
  co_return total;
}

bool nfs_manifest_matches_listing(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                  std::string_view revision,
                                  const std::vector<NfsSnapshotFile>& files) {
  if (!check_private_manifest_path(metadata, repo_id, revision)) return false;
  std::map<std::string, std::uint64_t, std::less<>> sizes;
  for (const auto& f : files) sizes.emplace(f.path, f.size);
  return std::all_of(metadata.manifest.files.begin(), metadata.manifest.files.end(),
                     [&](const ManifestFile& m) {
                       const auto it = sizes.find(m.path);
                       return it != sizes.end() && it->second == m.size;
                     });
}

namespace {

// The private-model step of the inventory: the summary, none to leave the repository out, or the
// failure that ends the walk.
asio::awaitable<NfsResult<std::optional<boost::json::value>>> nfs_private_repo_summary(
    NfsOriginSession& session, NfsFileHandle repo, std::string repo_id,
    std::string revision) {
  using Out = std::optional<boost::json::value>;
  const std::string where = std::string(kHubDirName) + "/" + hf_repo_folder_name(repo_id);
  // Covers the repository listing and the snapshot walk below, apart from the budget the inventory
  // uses for sizing the same repository.
  NfsListingBudget budget;
  auto listing = nfs_readdir_all(session, repo, where, &budget);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  const auto doc = std::find_if(entries->begin(), entries->end(), [](const NfsEntry& e) {
    return e.name == kPrivateMetadataName && e.handle.has_value();
  });
  // The listed size is tested before the read, so an oversized document is not fetched. Like a
  // missing one, it leaves the repository out instead of failing the inventory.
  if (doc == entries->end() || doc->kind != kNfsRegular || doc->size > kNfsPrivateMetadataMaxBytes) {
    co_return Out{};
  }
  auto read = nfs_read_exact(session, *doc->handle, 0, doc->size);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto metadata = json::parse_as<PrivateModelMetadata>(*bytes);
  // A document that was read but does not parse drops only this repository, whereas the failed
  // read above ends the whole inventory.
  if (!metadata) co_return Out{};

  auto snapshots_lookup = nfs_lookup_dir(session, repo, "snapshots");
  auto snapshots = co_await std::move(snapshots_lookup);
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Out{};
  auto revision_lookup = nfs_lookup_dir(session, **snapshots, revision);
  auto revision_dir = co_await std::move(revision_lookup);
  if (!revision_dir) co_return std::unexpected(revision_dir.error());
  if (!*revision_dir) co_return Out{};
  std::vector<NfsSnapshotFile> files;
  // The stack starts at the repository, not at the revision, so that links of the form
  // "../../blobs/x" can climb two levels; starting at the revision they would be refused as
  // escaping.
  auto walk = nfs_walk_snapshot_tree(session, {repo, **snapshots, **revision_dir}, "", files, 0,
                                     &budget, where + "/snapshots/" + revision);
  auto walked = co_await std::move(walk);
  if (!walked) co_return std::unexpected(walked.error());
  // A snapshot with a file absent or of another size, such as a partly copied one, keeps the
  // repository out of the list.
  if (!nfs_manifest_matches_listing(*metadata, repo_id, revision, files)) co_return Out{};
  co_return Out{private_metadata_json(*metadata)};
}

// Steps that find nothing skip one repository, while a failed request discards the list built so
// far and returns the error.
asio::awaitable<NfsResult<std::vector<OriginRepoSummary>>> nfs_inventory_in_session(
    NfsOriginSession& session, std::size_t maximum) {
  std::vector<OriginRepoSummary> out;
  auto hub_lookup = nfs_lookup_dir(session, session.working_dir, "hub");
  auto hub = co_await std::move(hub_lookup);
  if (!hub) co_return std::unexpected(hub.error());
  // An origin without a hub directory is an empty inventory, not an error.
  if (!*hub) co_return out;
  auto listing = nfs_readdir_all(session, **hub, std::string(kHubDirName));
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  // Sorted before the limit applies, so which repositories make the cut does not depend on the
  // order the server lists them in.
  std::sort(entries->begin(), entries->end(),
            [](const NfsEntry& a, const NfsEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    // Compares against accepted repositories, so skipped folders do not use up the limit.
    if (out.size() >= maximum) break;
    if (entry.kind != kNfsDirectory || !entry.name.starts_with("models--") || !entry.handle) continue;
    auto repo_id = hub_folder_to_repo_id(entry.name);
    if (!repo_id) continue;
    const NfsFileHandle repo = *entry.handle;
    auto ref = nfs_resolve_repo_ref(session, repo);
    auto revision = co_await std::move(ref);
    if (!revision) co_return std::unexpected(revision.error());
    if (!*revision) continue;
    auto snapshots_lookup = nfs_lookup_dir(session, repo, "snapshots");
    auto snapshots = co_await std::move(snapshots_lookup);
    if (!snapshots) co_return std::unexpected(snapshots.error());
    if (!*snapshots) continue;
    // Each repository's listings get a budget of their own: one walk per repository.
    const std::string where = std::string(kHubDirName) + "/" + entry.name;
    NfsListingBudget budget;
    auto snapshot_listing = nfs_readdir_all(session, **snapshots, where + "/snapshots", &budget);
    auto snapshot_entries = co_await std::move(snapshot_listing);
    if (!snapshot_entries) co_return std::unexpected(snapshot_entries.error());
    if (snapshot_entries->empty()) continue;
    OriginRepoSummary summary;
    if (repo_id->starts_with("zorv/")) {
      auto private_step = nfs_private_repo_summary(session, repo, *repo_id, **revision);
      auto private_summary = co_await std::move(private_step);
      if (!private_summary) co_return std::unexpected(private_summary.error());
      // The outer value was the request's outcome; this inner one is empty when the private
      // model's metadata or files did not check out.
      if (!*private_summary) continue;
      summary.private_metadata = std::move(**private_summary);
    }
    // Sizes the repository from its top, so blobs and all snapshots count, not just the resolved
    // revision. It lists the snapshots directory again, on the same budget as the listing above.
    auto sizing = nfs_tree_size(session, repo, 0, &budget, where);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    // The moves come last because the private step above still reads both the id and the revision.
    summary.repo_id = std::move(*repo_id);
    summary.revision = std::move(**revision);
    summary.size_bytes = *size;
    out.push_back(std::move(summary));
  }
  co_return out;
}

}  // namespace

// The session belongs to this coroutine and serves the whole inventory, one request after another.
asio::awaitable<NfsResult<std::vector<OriginRepoSummary>>> nfs_walk_origin_inventory(
    NfsOriginConfig config, std::size_t maximum) {
  auto opening = nfs_open_origin(std::move(config));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  auto walk = nfs_inventory_in_session(*session, maximum);
  auto listed = co_await std::move(walk);
  if (!listed) co_return listed;  // the session is dropped without UMNT
  // Closed only once the list is complete; nothing the close returns is looked at, so it does not
  // alter the result.
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return listed;
}

}  // namespace zorv::cache::nfs
