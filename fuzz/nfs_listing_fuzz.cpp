// NFS directory listings from a hostile origin: the input builds a small tree whose directories
// may name one entry twice and mix links and directories of one name (names and link targets come
// from a few choices, so repeats are the rule). An in-process server answers the repository walk's
// READDIRPLUS and READLINK calls from it. Whatever the tree, a walk that succeeds lists each path
// once, and writing its tree with the walk-safe writer (directories, empty files, the links that
// pass the target check) never creates anything outside the written root, leaves no link there
// that resolves outside it, and passes the writer's own check of every link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/link_target.h"
#include "cache/safe_tree.h"
#include "cache/nfs_walk.h"

namespace {

namespace nfs = zorv::cache::nfs;
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::size_t kListingMaxNodes = 40;
const char* const kListingNames[] = {"L", "up", "victim", "a", "w.bin", "L", "up", ".."};
const char* const kListingTargets[] = {"..",   "../..", "../../..", "a",          "L/up",
                                       "/abs", "up/..", "L",        "../../../.."};

struct ListingNode {
  std::string name;
  std::uint8_t kind = 1;  // ftype3: 1 file, 2 directory, 5 link
  std::string target;
  std::vector<std::size_t> children;
};

std::vector<ListingNode> build_listing_tree(const std::uint8_t* data, std::size_t size) {
  std::vector<ListingNode> nodes(1);
  nodes[0].kind = 2;
  std::vector<std::size_t> dirs{0};
  for (std::size_t i = 0; i + 3 <= size && nodes.size() < kListingMaxNodes; i += 3) {
    ListingNode n;
    n.name = kListingNames[data[i + 1] % std::size(kListingNames)];
    const std::uint8_t k = data[i + 2] % 3;
    n.kind = k == 0 ? 1 : (k == 1 ? 2 : 5);
    n.target = kListingTargets[(data[i + 2] / 3) % std::size(kListingTargets)];
    const std::size_t parent = dirs[data[i] % dirs.size()];
    nodes.push_back(n);
    nodes[parent].children.push_back(nodes.size() - 1);
    if (n.kind == 2) dirs.push_back(nodes.size() - 1);
  }
  return nodes;
}

void put32(std::string& out, std::uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void put_opaque(std::string& out, std::string_view b) {
  put32(out, static_cast<std::uint32_t>(b.size()));
  out.append(b);
  out.append((4 - b.size() % 4) % 4, '\0');
}
void put_fattr(std::string& out, std::uint8_t kind, std::uint64_t id) {
  put32(out, kind);
  put32(out, 0644);
  put32(out, 1);
  put32(out, 0);
  put32(out, 0);
  put64(out, 0);  // size
  put64(out, 0);  // used
  put32(out, 0);
  put32(out, 0);
  put64(out, 1);   // fsid
  put64(out, id);  // fileid
  for (int i = 0; i < 6; ++i) put32(out, 0);
}

struct ListingRequestReader {
  const std::uint8_t* p;
  std::size_t left;
  bool ok = true;
  std::uint32_t u32() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    left -= 4;
    return ntohl(v);
  }
  std::string opaque() {
    const std::uint32_t n = u32();
    const std::size_t padded = (static_cast<std::size_t>(n) + 3) & ~std::size_t{3};
    if (!ok || padded > left) {
      ok = false;
      return {};
    }
    std::string out(reinterpret_cast<const char*>(p), n);
    p += padded;
    left -= padded;
    return out;
  }
};

// The reply body (after the accepted-reply header) of one call; the handle of node i is "n<i>".
std::string answer_listing_call(const std::vector<ListingNode>& nodes, std::uint32_t proc,
                                ListingRequestReader& args) {
  const std::string fh = args.opaque();
  std::size_t node = nodes.size();
  if (fh.size() > 1 && fh[0] == 'n') node = static_cast<std::size_t>(std::atoi(fh.c_str() + 1));
  std::string out;
  if (node >= nodes.size()) {
    put32(out, 70);  // NFS3ERR_STALE
    put32(out, 0);
    return out;
  }
  const auto& n = nodes[node];
  if (proc == 5) {  // READLINK
    put32(out, 0);
    put32(out, 0);
    put_opaque(out, n.target);
    return out;
  }
  if (proc == 17) {  // READDIRPLUS, one page
    put32(out, 0);
    put32(out, 0);
    out.append("cookieve");
    std::uint64_t cookie = 0;
    for (const auto child : n.children) {
      const auto& c = nodes[child];
      put32(out, 1);
      put64(out, 100 + child);
      put_opaque(out, c.name);
      put64(out, ++cookie);
      put32(out, 1);
      put_fattr(out, c.kind, 100 + child);
      put32(out, 1);
      put_opaque(out, "n" + std::to_string(child));
    }
    put32(out, 0);
    put32(out, 1);  // eof
    return out;
  }
  put32(out, 10004);  // NFS3ERR_NOTSUPP
  put32(out, 0);
  return out;
}

// Answers every complete request waiting on `server`.
void serve_listing_requests(int server, const std::vector<ListingNode>& nodes, std::string& inbox) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(server, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    inbox.append(buf, static_cast<std::size_t>(n));
  }
  while (inbox.size() >= 4) {
    std::uint32_t mark;
    std::memcpy(&mark, inbox.data(), 4);
    const std::size_t len = ntohl(mark) & 0x7fffffffu;
    if (inbox.size() < 4 + len) break;
    ListingRequestReader r{reinterpret_cast<const std::uint8_t*>(inbox.data()) + 4, len};
    const std::uint32_t xid = r.u32();
    r.u32();  // call
    r.u32();  // rpc version
    r.u32();  // program
    r.u32();  // version
    const std::uint32_t proc = r.u32();
    r.u32();
    r.opaque();  // credential
    r.u32();
    r.opaque();  // verifier
    std::string reply;
    put32(reply, xid);
    put32(reply, 1);  // REPLY
    put32(reply, 0);  // MSG_ACCEPTED
    put32(reply, 0);
    put32(reply, 0);  // null verifier
    put32(reply, 0);  // SUCCESS
    reply += answer_listing_call(nodes, proc, r);
    std::string record;
    put32(record, 0x80000000u | static_cast<std::uint32_t>(reply.size()));
    record += reply;
    (void)::send(server, record.data(), record.size(), MSG_NOSIGNAL);
    inbox.erase(0, 4 + len);
  }
}

asio::awaitable<void> walk_listing(nfs::NfsOriginSession& session,
                                   std::optional<nfs::NfsResult<nfs::NfsRepoTree>>& out) {
  nfs::NfsRepoTree tree;
  auto walk = nfs::nfs_walk_repo_tree(session, nfs::NfsFileHandle{"n0"}, "", tree);
  auto walked = co_await std::move(walk);
  if (!walked) {
    out = std::unexpected(walked.error());
  } else {
    out = std::move(tree);
  }
}

// The fresh directory each run writes into, and a sibling that must stay empty.
struct ListingScratch {
  stdfs::path base;
  ListingScratch() {
    char tmpl[] = "/tmp/zorv-fuzz-listing-XXXXXX";
    base = ::mkdtemp(tmpl);
  }
  ~ListingScratch() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
};

void write_and_check(const nfs::NfsRepoTree& tree) {
  static ListingScratch scratch;
  const auto root = scratch.base / "hub" / "repo";
  const auto beside = scratch.base / "beside";
  std::error_code ec;
  stdfs::remove_all(scratch.base / "hub", ec);
  stdfs::remove_all(beside, ec);
  stdfs::create_directories(root.parent_path());
  stdfs::create_directories(beside);
  auto writer = zorv::cache::TreeWriter::open(root, true);
  if (!writer) std::abort();
  for (const auto& d : tree.directories) {
    if (!writer->make_dirs(d)) std::abort();
  }
  for (const auto& f : tree.files) {
    if (!writer->open_file(f.path, O_WRONLY | O_CREAT)) std::abort();
  }
  for (const auto& [path, target] : tree.links) {
    if (!zorv::cache::check_link_target(path, target)) continue;
    if (!writer->make_link(path, target)) std::abort();
  }
  if (!writer->check_links()) std::abort();
  if (stdfs::directory_iterator(beside) != stdfs::directory_iterator()) std::abort();
  char real_root[PATH_MAX];
  if (!::realpath(root.c_str(), real_root)) std::abort();
  const std::string prefix = std::string(real_root) + "/";
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    char real[PATH_MAX];
    if (!::realpath(it->path().c_str(), real)) continue;  // a dangling link resolves nowhere
    if (std::string(real) != real_root && !std::string(real).starts_with(prefix)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 3 * kListingMaxNodes) return 0;
  const auto nodes = build_listing_tree(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::optional<nfs::NfsResult<nfs::NfsRepoTree>> out;
  {
    asio::io_context io;
    nfs::NfsOriginSession session;
    session.connection.rpc = std::make_unique<nfs::RpcConnection>(io.get_executor(), fds[0]);
    asio::co_spawn(io, walk_listing(session, out), asio::detached);
    std::string inbox;
    for (int round = 0; round < 2000 && !out; ++round) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
      pollfd p{fds[1], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) serve_listing_requests(fds[1], nodes, inbox);
    }
  }
  ::close(fds[1]);
  if (!out) std::abort();  // a walk of a finite tree that never ends
  if (!out->has_value()) {
    if (!out->error().starts_with("nfs origin")) std::abort();
    return 0;
  }
  const auto& tree = **out;
  std::set<std::string> paths;
  for (const auto& d : tree.directories) {
    if (!paths.insert(d).second) std::abort();
  }
  for (const auto& f : tree.files) {
    if (!paths.insert(f.path).second) std::abort();
  }
  for (const auto& l : tree.links) {
    if (!paths.insert(l.first).second) std::abort();
  }
  write_and_check(tree);
  return 0;
}
