// Who holds a listener's slots and which connection gives one up when a newcomer needs it. Every
// operation costs logarithmic time in the number of connections, so a full listener makes room as
// fast as clients can connect. Not thread-safe: the listener calls it under its lock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace zorv::http {

enum class AtCapacity {
  // Stop accepting until a connection ends; further clients wait in the listen backlog.
  kWait,
  // Close the connection that has waited longest for a request to make room (wait when every
  // connection is busy): idle clients cannot keep a real one out.
  kCloseOldestIdle,
  // For listeners whose clients show credentials. A connection that has shown none gives way
  // first, even mid-request: the oldest of the source address holding the most such connections,
  // so that an address flooding the listener makes room from its own. Else the peer holding the
  // most connections with credentials gives way (see Admission::choose_victim); else the newcomer
  // is refused (closed before a byte is read).
  kCloseUnprovenFirst,
};

class Admission {
 public:
  using Id = std::uint64_t;
  using Address = boost::asio::ip::address;

  struct Victim {
    Id id;
    Address source;
  };
  // What a newcomer costs: the connection to close for it (none when there is room), or its
  // refusal.
  struct Verdict {
    bool admit = true;
    std::optional<Victim> victim;
  };

  Admission(std::size_t max_connections, AtCapacity rule);

  // A connection without a credential that may hold at most this many slots from one address.
  std::size_t unproven_share() const { return share_; }

  // For a newcomer from `source`, before it is added: marks the connection it replaces as
  // closing. A closing connection holds no slot; it stays known until remove().
  Verdict make_room(const Address& source);
  // Whether a kCloseOldestIdle or kWait listener may accept: room, or a waiting connection that
  // can give way.
  bool may_accept() const;

  Id add(const Address& source);
  void remove(Id id);

  // The connection waits for its next request / has begun one. False when it is closing (chosen
  // to make room, or a drain has begun): it must end.
  bool idle(Id id);
  bool busy(Id id);
  // The connection's client has sent its first bytes: while it has not finished a first request,
  // connections without a credential that are silent give way before it.
  void heard(Id id);
  // A request of the connection has shown a credential of `peer` (empty: one naming no peer, the
  // source address stands for it).
  void prove(Id id, std::string_view peer);
  bool proven(Id id) const;
  bool closing(Id id) const;
  // From now on no connection waits: those waiting are marked closing and returned.
  std::vector<Id> begin_drain();
  bool draining() const { return draining_; }

  // Connections holding slots, and those closing that have not ended yet.
  std::size_t held() const { return conns_.size() - closing_; }
  std::size_t closing_count() const { return closing_; }
  std::size_t known() const { return conns_.size(); }

 private:
  struct Conn {
    Address source;
    std::string peer;  // its peer's key once proven
    bool proven = false;
    bool stirring = false;
    bool busy = false;
    bool closing = false;
    std::uint64_t since = 0;  // when it last began or ended a request
  };
  // The slots taken from one source address.
  struct Source {
    // Without a credential, in accept order: silent or done with a request that proved nothing,
    // and those whose client has begun to speak (a handshake, a first head under way).
    std::set<Id> quiet;
    std::set<Id> stirring;
    std::size_t live = 0;   // every connection from it, closing ones too
    std::string last_peer;  // the peer its last credential named
  };
  struct Peer {
    std::set<std::pair<std::uint64_t, Id>> waiting;  // longest waiting first
    std::set<std::pair<std::uint64_t, Id>> busy;     // earliest begun first
    std::size_t count() const { return waiting.size() + busy.size(); }
  };
  // Most first, then the one whose oldest is oldest.
  using SourceRank = std::tuple<std::size_t, Id, Address>;
  // Most held first; among equals one that has a waiting connection, then the longest waiting.
  using PeerRank = std::tuple<std::size_t, bool, std::uint64_t, std::string>;

  void index(Id id, const Conn& c);
  void unindex(Id id, const Conn& c);
  void rank_source(const Address& a, bool in);
  void rank_peer(const std::string& key, bool in);
  std::optional<Victim> choose_victim(const Address& source);
  Victim close(Id id);
  static std::string peer_key(const Address& source, std::string_view peer);

  const std::size_t max_;
  const AtCapacity rule_;
  const std::size_t share_;
  std::uint64_t next_id_ = 0;
  std::uint64_t clock_ = 0;
  std::size_t closing_ = 0;
  bool draining_ = false;
  std::unordered_map<Id, Conn> conns_;
  std::set<std::pair<std::uint64_t, Id>> waiting_;
  std::map<Address, Source> sources_;
  std::set<SourceRank> quiet_rank_;
  std::set<SourceRank> stirring_rank_;
  std::map<std::string, Peer> peers_;
  std::set<PeerRank> peer_rank_;
};

}  // namespace zorv::http
