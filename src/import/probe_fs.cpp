#include "import/probe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zorv::model_import {

namespace {

// As the kernel and realpath(3) bound a chain of links.
constexpr int kMaxLinkHops = 40;

FileMeta meta_of(const struct ::stat& st) {
  return FileMeta{st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_dev};
}

std::expected<std::string, Errno> read_link_target(const char* path) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

struct ProbeFs::Node {
  FileMeta meta;
  Errno error = 0;
  bool link_read = false;
  Errno link_error = 0;
  std::string link_target;
  bool resolved = false;
  Errno resolve_error = 0;
  std::string resolved_path;
  FileMeta resolved_meta;
};

struct ProbeFs::Dir {
  Errno error = 0;
  bool error_on_entry = false;
  std::vector<Entry> entries;
  std::vector<Node> nodes;  // parallel to entries
};

ProbeFs::ProbeFs() = default;
ProbeFs::~ProbeFs() = default;

std::string os_error_text(Errno err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool path_text_within(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return false;
  if (path.size() == base.size() || base == "/") return true;
  return path[base.size()] == '/';
}

std::expected<const std::vector<ProbeFs::Entry>*, Errno> ProbeFs::list(const std::string& dir) {
  auto [it, fresh] = dirs_.try_emplace(dir);
  if (fresh) {
    auto d = std::make_unique<Dir>();
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
      d->error = errno;
    } else {
      const int fd = ::dirfd(stream);
      while (true) {
        errno = 0;
        const struct ::dirent* e = ::readdir(stream);
        if (e == nullptr) {
          d->error = errno;
          d->error_on_entry = d->error != 0;
          break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name), {}, 0};
        struct ::stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.meta = meta_of(st);
        } else {
          entry.error = errno;
        }
        d->entries.push_back(std::move(entry));
      }
      ::closedir(stream);
      if (d->error != 0) d->entries.clear();
      std::sort(d->entries.begin(), d->entries.end(),
                [](const Entry& a, const Entry& b) { return a.name < b.name; });
      d->nodes.resize(d->entries.size());
      for (std::size_t i = 0; i < d->entries.size(); ++i) {
        d->nodes[i].meta = d->entries[i].meta;
        d->nodes[i].error = d->entries[i].error;
      }
    }
    it->second = std::move(d);
  }
  if (it->second->error != 0) return std::unexpected(it->second->error);
  return &it->second->entries;
}

bool ProbeFs::failed_on_entry(const std::string& dir) const {
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second->error_on_entry;
}

ProbeFs::Node* ProbeFs::node(const std::string& path) {
  if (path != "/") {
    const std::string parent(parent_path(path));
    if (auto d = dirs_.find(parent); d != dirs_.end() && d->second->error == 0) {
      const std::string_view name = base_name(path);
      const auto& entries = d->second->entries;
      auto pos = std::lower_bound(entries.begin(), entries.end(), name,
                                  [](const Entry& e, std::string_view n) { return e.name < n; });
      if (pos != entries.end() && pos->name == name) {
        return &d->second->nodes[static_cast<std::size_t>(pos - entries.begin())];
      }
    }
  }
  auto [it, fresh] = singles_.try_emplace(path);
  if (fresh) {
    it->second = std::make_unique<Node>();
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      it->second->meta = meta_of(st);
    } else {
      it->second->error = errno;
    }
  }
  return it->second.get();
}

std::expected<FileMeta, Errno> ProbeFs::lstat(const std::string& path) {
  const Node* n = node(path);
  if (n->error != 0) return std::unexpected(n->error);
  return n->meta;
}

std::expected<std::string, Errno> ProbeFs::readlink(const std::string& path) {
  Node* n = node(path);
  if (n->error != 0) return std::unexpected(n->error);
  if (!n->meta.is_symlink()) return std::unexpected(EINVAL);
  if (!n->link_read) {
    auto target = read_link_target(path.c_str());
    n->link_read = true;
    if (target) {
      n->link_target = std::move(*target);
    } else {
      n->link_error = target.error();
    }
  }
  if (n->link_error != 0) return std::unexpected(n->link_error);
  return n->link_target;
}

std::expected<ProbeFs::Resolved, Errno> ProbeFs::resolve(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
  Node* n = node(path);
  if (n->error != 0) return std::unexpected(n->error);
  int links = 0;
  return resolve_node(path, n, links);
}

std::expected<FileMeta, Errno> ProbeFs::stat(const std::string& path) {
  auto r = resolve(path);
  if (!r) return std::unexpected(r.error());
  return r->meta;
}

std::expected<ProbeFs::Resolved, Errno> ProbeFs::resolve_node(const std::string& path, Node* n,
                                                              int& links) {
  if (n->resolved) {
    if (n->resolve_error != 0) return std::unexpected(n->resolve_error);
    return Resolved{n->resolved_path, n->resolved_meta};
  }
  auto remember = [n](std::expected<Resolved, Errno> r) {
    // A loop error depends on how many hops led here; everything else is a property of the path.
    if (!r && r.error() == ELOOP) return r;
    n->resolved = true;
    if (r) {
      n->resolved_path = r->path;
      n->resolved_meta = r->meta;
    } else {
      n->resolve_error = r.error();
    }
    return r;
  };
  if (path == "/") return remember(Resolved{"/", n->meta});

  // The folder the entry sits in, resolved (and remembered) first.
  const std::string parent(parent_path(path));
  Node* parent_node = node(parent);
  if (parent_node->error != 0) return remember(std::unexpected(parent_node->error));
  auto parent_resolved = resolve_node(parent, parent_node, links);
  if (!parent_resolved) {
    if (parent_resolved.error() == ELOOP) return parent_resolved;
    return remember(std::unexpected(parent_resolved.error()));
  }
  if (!parent_resolved->meta.is_dir()) return remember(std::unexpected(ENOTDIR));
  if (!n->meta.is_symlink()) {
    return remember(Resolved{join_path(parent_resolved->path, base_name(path)), n->meta});
  }

  if (++links > kMaxLinkHops) return std::unexpected(ELOOP);
  auto target = readlink(path);
  if (!target) return remember(std::unexpected(target.error()));
  if (target->empty()) return remember(std::unexpected(ENOENT));

  std::string cur = target->front() == '/' ? std::string("/") : parent_resolved->path;
  std::optional<FileMeta> cur_meta;  // known when the last step named an entry
  std::string_view rest(*target);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") {
      if (cur_meta && !cur_meta->is_dir()) return remember(std::unexpected(ENOTDIR));
      continue;
    }
    if (cur_meta && !cur_meta->is_dir()) return remember(std::unexpected(ENOTDIR));
    if (comp == "..") {
      cur = std::string(parent_path(cur));
      cur_meta.reset();
      continue;
    }
    std::string cand = join_path(cur, comp);
    Node* c = node(cand);
    if (c->error != 0) return remember(std::unexpected(c->error));
    if (c->meta.is_symlink()) {
      auto r = resolve_node(cand, c, links);
      if (!r) {
        if (r.error() == ELOOP) return r;
        return remember(std::unexpected(r.error()));
      }
      cur = std::move(r->path);
      cur_meta = r->meta;
    } else {
      cur = std::move(cand);
      cur_meta = c->meta;
    }
  }
  if (!cur_meta) {
    Node* at = node(cur);
    if (at->error != 0) return remember(std::unexpected(at->error));
    cur_meta = at->meta;
  }
  return remember(Resolved{std::move(cur), *cur_meta});
}

}  // namespace zorv::model_import
