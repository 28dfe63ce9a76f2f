#include "common/http/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zorv::http {
namespace {

// A listener's connections written as steps, one per word group separated by ";":
//   "c .2"       a connection from 127.0.0.2 (named by its position: #0, #1, ...)
//   "p 3 P"      connection #3 shows a credential of peer P ("-": one naming no peer)
//   "b 3"/"i 3"  connection #3 begins a request / waits for the next
//   "h 3"        connection #3's client has sent its first bytes
// then a newcomer from `newcomer` arrives. `closed` is the connection it replaces ("" when there
// is room for it, "refused" when it is turned away).
struct Case {
  const char* name;
  std::size_t max;
  const char* steps;
  const char* newcomer;
  const char* closed;
  AtCapacity rule = AtCapacity::kCloseUnprovenFirst;
};

boost::asio::ip::address loopback(const std::string& tail) {
  return boost::asio::ip::make_address("127.0.0" + tail);
}

std::string run_case(const Case& c) {
  Admission admission(c.max, c.rule);
  std::vector<Admission::Id> ids;
  std::map<Admission::Id, std::size_t> position;
  std::stringstream steps(c.steps);
  std::string step;
  while (std::getline(steps, step, ';')) {
    std::stringstream words(step);
    std::string verb, a, b;
    words >> verb >> a >> b;
    if (verb == "c") {
      const auto id = admission.add(loopback(a));
      position[id] = ids.size();
      ids.push_back(id);
    } else if (verb == "p") {
      admission.prove(ids.at(std::stoul(a)), b == "-" ? "" : b);
    } else if (verb == "b") {
      EXPECT_TRUE(admission.busy(ids.at(std::stoul(a))));
    } else if (verb == "h") {
      admission.heard(ids.at(std::stoul(a)));
    } else if (verb == "i") {
      EXPECT_TRUE(admission.idle(ids.at(std::stoul(a))));
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  const auto verdict = admission.make_room(loopback(c.newcomer));
  if (!verdict.admit) return "refused";
  if (!verdict.victim) return "";
  EXPECT_TRUE(admission.closing(verdict.victim->id));
  EXPECT_EQ(admission.held(), ids.size() - 1);
  return "#" + std::to_string(position.at(verdict.victim->id));
}

class AdmissionCases : public testing::TestWithParam<Case> {};

TEST_P(AdmissionCases, TheNewcomerReplacesTheConnectionTheRulesName) {
  EXPECT_EQ(run_case(GetParam()), GetParam().closed);
}

// Peers P and Q hold grants naming them; the flood shows none.
const Case kAdmissionCases[] = {
    {"room_left", 3, "c .2; c .3", ".4", ""},
    {"flood_address_gives_way_not_the_oldest", 4, "c .3; c .2; c .2; c .2", ".4", "#1"},
    {"ties_go_to_the_oldest_without_credential", 3, "c .2; c .3; c .4", ".5", "#0"},
    {"an_address_past_its_share_makes_room_from_its_own", 8, "c .3; c .2; c .2; c .2; c .2; c .2; c .2",
     ".2", "#1"},
    {"silent_connections_go_before_one_that_has_begun_to_speak", 3, "c .2; h 0; i 0; c .3; c .3",
     ".4", "#1"},
    {"one_that_has_spoken_goes_when_no_silent_one_is_left", 2, "c .2; h 0; c .3; h 1", ".4", "#0"},
    {"a_request_that_proved_nothing_leaves_it_as_quiet_as_the_silent", 2,
     "c .2; h 0; b 0; i 0; c .3; h 1", ".4", "#0"},
    {"request_without_credential_is_cut_before_a_proven_one", 2, "c .2; p 0 P; b 0; c .2; b 1",
     ".3", "#1"},
    {"proven_flood_of_kept_alive_connections_sheds_its_own", 4,
     "c .3; p 0 Q; c .2; p 1 P; c .2; p 2 P; c .2; p 3 P", ".2", "#1"},
    {"longest_waiting_of_the_biggest_peer_not_the_longest_waiting", 4,
     "c .3; p 0 Q; c .2; p 1 P; c .2; p 2 P; c .2; p 3 P", ".4", "#1"},
    {"a_peer_holding_every_slot_mid_transfer_loses_its_latest", 3,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .2; p 2 P; b 2", ".3", "#2"},
    {"a_peer_reopening_does_not_cut_its_own_transfers", 3,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .2; p 2 P; b 2", ".2", "refused"},
    {"a_transfer_is_not_cut_for_a_peer_that_would_hold_as_many", 4,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .3; p 2 Q; b 2; c .3; p 3 Q; b 3", ".3", "refused"},
    {"equal_holders_give_way_to_a_newcomer_holding_none", 4,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .3; p 2 Q; b 2; c .3; p 3 Q; b 3", ".4", "#1"},
    {"among_equal_holders_the_one_with_a_waiting_connection", 4,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .3; p 2 Q; c .3; p 3 Q; b 3", ".2", "#2"},
    {"a_newcomer_trades_its_own_waiting_connection_first", 4,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .2; p 2 P; b 2; c .3; p 3 Q", ".3", "#3"},
    {"one_node_from_several_addresses_is_one_peer", 5,
     "c .2; p 0 P; b 0; c .5; p 1 P; b 1; c .6; p 2 P; b 2; c .3; p 3 Q; b 3; c .3; p 4 Q; b 4",
     ".4", "#2"},
    {"a_credential_naming_no_peer_counts_by_address", 3,
     "c .2; p 0 -; b 0; c .2; p 1 -; b 1; c .3; p 2 -; b 2", ".4", "#1"},
    {"an_address_showing_no_peer_holds_what_it_holds", 3,
     "c .2; p 0 -; b 0; c .2; p 1 -; b 1; c .3; p 2 -; b 2", ".3", "refused"},
    {"the_address_is_taken_for_the_peer_it_showed_last", 3,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .3; p 2 P; b 2", ".3", "refused"},
    {"a_peer_past_half_the_slots_takes_from_its_own_not_from_others", 5,
     "c .2; p 0 P; c .2; p 1 P; c .2; p 2 P; c .4; c .2", ".2", "#0"},
    {"a_peer_past_half_the_slots_mid_transfer_is_refused", 5,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .2; p 2 P; b 2; c .4; c .2", ".2", "refused"},
    {"a_peer_within_half_the_slots_takes_a_floods_slot", 5,
     "c .2; p 0 P; b 0; c .2; p 1 P; b 1; c .4; c .4; c .2", ".2", "#2"},
    {"oldest_idle_rule_closes_the_longest_waiting", 3, "c .2; c .3; c .4; b 0; i 0", ".5", "#1",
     AtCapacity::kCloseOldestIdle},
    {"oldest_idle_rule_never_cuts_a_request", 2, "c .2; c .3; b 0; b 1", ".5", "refused",
     AtCapacity::kCloseOldestIdle},
    {"waiting_rule_makes_no_room", 2, "c .2; c .3", ".5", "", AtCapacity::kWait},
};

INSTANTIATE_TEST_SUITE_P(Rules, AdmissionCases, testing::ValuesIn(kAdmissionCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// What a drain and a closing do to the connections' own calls.
TEST(AdmissionTest, ClosedAndDrainedConnectionsAreToldToEnd) {
  Admission admission(2, AtCapacity::kCloseUnprovenFirst);
  const auto waiting = admission.add(loopback(".2"));
  const auto busy = admission.add(loopback(".3"));
  ASSERT_TRUE(admission.busy(busy));
  const auto verdict = admission.make_room(loopback(".4"));
  ASSERT_TRUE(verdict.victim);
  EXPECT_EQ(verdict.victim->id, waiting);
  EXPECT_FALSE(admission.busy(waiting)) << "its request must not be served";
  EXPECT_EQ(admission.held(), 1u);
  EXPECT_EQ(admission.known(), 2u) << "known until its task has ended";
  admission.remove(waiting);

  const auto fresh = admission.add(loopback(".4"));
  EXPECT_EQ(admission.begin_drain(), std::vector<Admission::Id>{fresh});
  EXPECT_FALSE(admission.idle(busy)) << "the response under way is its last";
  EXPECT_TRUE(admission.closing(busy));
  admission.remove(busy);
  admission.remove(fresh);
  EXPECT_EQ(admission.known(), 0u);
  EXPECT_EQ(admission.closing_count(), 0u);
}

// A peer's connections count for it whatever their state, and leave no trace once they end: a
// later connection from the same address starts afresh.
TEST(AdmissionTest, EndedConnectionsLeaveNoHoldingsBehind) {
  Admission admission(2, AtCapacity::kCloseUnprovenFirst);
  for (int round = 0; round < 3; ++round) {
    const auto a = admission.add(loopback(".2"));
    admission.prove(a, "P");
    ASSERT_TRUE(admission.busy(a));
    const auto b = admission.add(loopback(".2"));
    admission.prove(b, "P");
    ASSERT_TRUE(admission.busy(b));
    // P holds every slot mid-transfer: another address gets one of them, P itself none.
    EXPECT_FALSE(admission.make_room(loopback(".2")).admit);
    EXPECT_TRUE(admission.make_room(loopback(".3")).victim.has_value());
    admission.remove(a);
    admission.remove(b);
    EXPECT_EQ(admission.known(), 0u);
  }
}

}  // namespace
}  // namespace zorv::http
