#include "common/http/admission.h"

#include <algorithm>
#include <limits>

namespace zorv::http {
namespace {

constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kClosingAtOnce = 4096;

}  // namespace

Admission::Admission(std::size_t max_connections, AtCapacity rule)
    : max_(max_connections),
      rule_(rule),
      // Three quarters of the slots: one address cannot hold them all before it shows a
      // credential, and a peer opening many connections at once is not cut short.
      share_(max_connections == 0 ? kMost
                                  : std::max<std::size_t>(1, max_connections - max_connections / 4)) {}

void Admission::rank_source(const Address& a, bool in) {
  const auto it = sources_.find(a);
  if (it == sources_.end()) return;
  const auto rank = [&](const std::set<Id>& ids, std::set<SourceRank>& ranks) {
    if (ids.empty()) return;
    const SourceRank r{kMost - ids.size(), *ids.begin(), a};
    if (in) {
      ranks.insert(r);
    } else {
      ranks.erase(r);
    }
  };
  rank(it->second.quiet, quiet_rank_);
  rank(it->second.stirring, stirring_rank_);
}

void Admission::rank_peer(const std::string& key, bool in) {
  const auto it = peers_.find(key);
  if (it == peers_.end() || it->second.count() == 0) return;
  const Peer& p = it->second;
  const bool waits = !p.waiting.empty();
  const std::uint64_t oldest = waits ? p.waiting.begin()->first : p.busy.begin()->first;
  const PeerRank rank{kMost - p.count(), !waits, oldest, key};
  if (in) {
    peer_rank_.insert(rank);
  } else {
    peer_rank_.erase(rank);
  }
}

void Admission::index(Id id, const Conn& c) {
  if (c.closing) return;
  if (!c.busy) waiting_.insert({c.since, id});
  if (!c.proven) {
    rank_source(c.source, false);
    Source& from = sources_[c.source];
    (c.stirring ? from.stirring : from.quiet).insert(id);
    rank_source(c.source, true);
    return;
  }
  rank_peer(c.peer, false);
  Peer& p = peers_[c.peer];
  (c.busy ? p.busy : p.waiting).insert({c.since, id});
  rank_peer(c.peer, true);
}

void Admission::unindex(Id id, const Conn& c) {
  if (c.closing) return;
  if (!c.busy) waiting_.erase({c.since, id});
  if (!c.proven) {
    rank_source(c.source, false);
    Source& from = sources_.at(c.source);
    (c.stirring ? from.stirring : from.quiet).erase(id);
    rank_source(c.source, true);
    return;
  }
  rank_peer(c.peer, false);
  const auto it = peers_.find(c.peer);
  (c.busy ? it->second.busy : it->second.waiting).erase({c.since, id});
  if (it->second.count() == 0) {
    peers_.erase(it);
  } else {
    rank_peer(c.peer, true);
  }
}

std::string Admission::peer_key(const Address& source, std::string_view peer) {
  if (peer.empty()) return "address " + source.to_string();
  return "peer " + std::string(peer);
}

Admission::Victim Admission::close(Id id) {
  Conn& c = conns_.at(id);
  unindex(id, c);
  c.closing = true;
  ++closing_;
  return {id, c.source};
}

bool Admission::may_accept() const {
  if (max_ == 0) return true;
  // Closing connections still hold descriptors until their tasks have unwound. Bounded, but by
  // more than a small cap: how many may be unwinding at once sets how fast room is made.
  if (closing_ >= std::max(max_, kClosingAtOnce)) return false;
  if (held() < max_) return true;
  switch (rule_) {
    case AtCapacity::kWait:
      return false;
    case AtCapacity::kCloseOldestIdle:
      return !waiting_.empty();
    case AtCapacity::kCloseUnprovenFirst:
      return true;  // decided once the newcomer's address is known
  }
  return false;
}

Admission::Verdict Admission::make_room(const Address& source) {
  if (max_ == 0 || rule_ == AtCapacity::kWait) return {};
  const auto from = sources_.find(source);
  const bool over_share = rule_ == AtCapacity::kCloseUnprovenFirst && from != sources_.end() &&
                          from->second.quiet.size() + from->second.stirring.size() >= share_;
  // An address over its share makes room from its own, full listener or not.
  if (over_share) {
    const Source& own = from->second;
    return {true, close(own.quiet.empty() ? *own.stirring.begin() : *own.quiet.begin())};
  }
  if (held() < max_) return {};
  if (rule_ == AtCapacity::kCloseOldestIdle) {
    if (waiting_.empty()) return {false, std::nullopt};
    return {true, close(waiting_.begin()->second)};
  }
  const auto victim = choose_victim(source);
  return {victim.has_value(), victim};
}

std::optional<Admission::Victim> Admission::choose_victim(const Address& source) {
  // The newcomer is taken for the peer its address last showed a credential of.
  const auto from = sources_.find(source);
  const std::string newcomer = from != sources_.end() && !from->second.last_peer.empty()
                                   ? from->second.last_peer
                                   : peer_key(source, {});
  const auto own = peers_.find(newcomer);
  const std::size_t holds = own == peers_.end() ? 0 : own->second.count();
  const bool own_waits = own != peers_.end() && !own->second.waiting.empty();
  // A peer holding more than half the slots grows no further at others' cost: it trades one of
  // its own waiting connections for the newcomer, or the newcomer is refused.
  if (holds > max_ / 2) {
    if (own_waits) return close(own->second.waiting.begin()->second);
    return std::nullopt;
  }
  // Silent ones first: a client that has begun to speak is given the time to show a credential.
  if (!quiet_rank_.empty()) {
    return close(*sources_.at(std::get<2>(*quiet_rank_.begin())).quiet.begin());
  }
  if (!stirring_rank_.empty()) {
    return close(*sources_.at(std::get<2>(*stirring_rank_.begin())).stirring.begin());
  }
  if (peer_rank_.empty()) return std::nullopt;
  // Among credentialed peers the one holding the most gives way: its connection waiting longest.
  const Peer& most = peers_.at(std::get<3>(*peer_rank_.begin()));
  if (!most.waiting.empty()) return close(most.waiting.begin()->second);
  // Every connection of the peers holding the most is mid-request.
  if (own_waits) return close(own->second.waiting.begin()->second);
  // A transfer is cut only for a peer that will still hold fewer than its owner: the one begun
  // last, which loses the least.
  if (most.count() > holds + 1) return close(most.busy.rbegin()->second);
  return std::nullopt;
}

Admission::Id Admission::add(const Address& source) {
  const Id id = next_id_++;
  Conn c;
  c.source = source;
  c.since = clock_++;
  ++sources_[source].live;
  index(id, c);
  conns_.emplace(id, std::move(c));
  return id;
}

void Admission::remove(Id id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  unindex(id, it->second);
  if (it->second.closing) --closing_;
  const auto from = sources_.find(it->second.source);
  if (--from->second.live == 0) sources_.erase(from);
  conns_.erase(it);
}

bool Admission::idle(Id id) {
  const auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return false;
  if (draining_) {
    close(id);
    return false;
  }
  unindex(id, it->second);
  // A request has been answered: waiting for the next one, the connection is as quiet as any.
  if (it->second.busy) it->second.stirring = false;
  it->second.busy = false;
  it->second.since = clock_++;
  index(id, it->second);
  return true;
}

void Admission::heard(Id id) {
  const auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing || it->second.proven || it->second.stirring) return;
  unindex(id, it->second);
  it->second.stirring = true;
  index(id, it->second);
}

bool Admission::busy(Id id) {
  const auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return false;
  unindex(id, it->second);
  it->second.busy = true;
  it->second.since = clock_++;
  index(id, it->second);
  return true;
}

void Admission::prove(Id id, std::string_view peer) {
  const auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return;
  Conn& c = it->second;
  std::string key = peer_key(c.source, peer);
  if (!c.proven || c.peer != key) {
    unindex(id, c);
    c.proven = true;
    c.peer = key;
    index(id, c);
  }
  sources_.at(c.source).last_peer = std::move(key);
}

bool Admission::proven(Id id) const {
  const auto it = conns_.find(id);
  return it != conns_.end() && it->second.proven;
}

bool Admission::closing(Id id) const {
  const auto it = conns_.find(id);
  return it == conns_.end() || it->second.closing;
}

std::vector<Admission::Id> Admission::begin_drain() {
  draining_ = true;
  std::vector<Id> closed;
  closed.reserve(waiting_.size());
  for (const auto& [since, id] : waiting_) closed.push_back(id);
  for (const Id id : closed) close(id);
  return closed;
}

}  // namespace zorv::http
