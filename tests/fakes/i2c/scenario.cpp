/*
 * Turns a JSON scenario into checked specs, and the specs into a fake sysfs and /dev tree and into
 * bus models. load_scenario() reads the file and hands it to parse_scenario(), which parses the
 * cards before the buses because a bus may refer to a card by its PCI address. The resulting
 * Scenario is plain data from which build_fake_tree() and make_bus_model() work independently of
 * each other. Errors travel as strings in std::expected, and parsing stops at the first one.
 */
#include "scenario.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zorv::fakes::i2c {

namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

// These serve both as the JSON keys of a card and as the names of the files written to its sysfs
// directory.
constexpr std::string_view kIdFileNames[] = {"vendor", "device", "subsystem_vendor",
                                             "subsystem_device"};

// Rejects keys outside the allowed list, so a misspelt optional key fails the scenario instead of
// silently leaving a default in place. A new key has to be added to the caller's list as well as
// to its parser.
std::expected<void, std::string> check_keys(const json::object& o, std::string_view what,
                                            std::initializer_list<std::string_view> allowed) {
  for (const auto& kv : o) {
    if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end()) {
      return std::unexpected("unknown key \"" + std::string(kv.key()) + "\" in " +
                             std::string(what));
    }
  }
  return {};
}

// Reads an optional list of directory names, and a missing key gives an empty list. Each entry
// becomes one path level below sys/devices, so slashes, "." and ".." are refused: they would add
// levels or lead out of the fake tree.
std::expected<std::vector<std::string>, std::string> components(const json::object& o,
                                                                std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected(std::string(key) + " must be a list of names");
  for (const auto& c : v->get_array()) {
    if (!c.is_string() || c.get_string().empty() ||
        c.get_string().find('/') != json::string::npos || c.get_string() == "." ||
        c.get_string() == "..") {
      return std::unexpected(std::string(key) + " must be a list of plain names");
    }
    out.emplace_back(c.get_string());
  }
  return out;
}

// Gives the errno to inject as a positive number. Only symbolic names are accepted, and ENXIO is
// used when the key is missing.
std::expected<int, std::string> errno_field(const json::object& o) {
  const auto* e = o.if_contains("errno");
  if (e == nullptr) return ENXIO;
  if (!e->is_string()) return std::unexpected(std::string("errno must be a name such as ENXIO"));
  auto err = errno_from_name(e->get_string());
  if (!err) return std::unexpected("unknown errno " + std::string(e->get_string()));
  return *err;
}

std::expected<CardSpec, std::string> parse_card(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected(std::string("a card must be an object"));
  if (auto ok = check_keys(
          *o, "card",
          {"pci", "parents", "vendor", "device", "subsystem_vendor", "subsystem_device"});
      !ok) {
    return std::unexpected(ok.error());
  }
  CardSpec card;
  const auto* pci = o->if_contains("pci");
  if (pci == nullptr || !pci->is_string() || pci->get_string().empty() ||
      pci->get_string().find('/') != json::string::npos) {
    return std::unexpected(std::string("a card needs \"pci\", its PCI address"));
  }
  card.pci = std::string(pci->get_string());
  auto parents = components(*o, "parents");
  if (!parents) return std::unexpected(parents.error());
  // An empty list counts as a missing one: either way the card sits directly below the root bridge
  // pci0000:00.
  card.parents = parents->empty() ? std::vector<std::string>{"pci0000:00"} : std::move(*parents);
  for (auto name : kIdFileNames) {
    const auto* id = o->if_contains(name);
    // A null id is treated like a missing one and no file is written for it, so a scenario can
    // describe a card that lacks the file.
    if (id == nullptr || id->is_null()) continue;
    if (id->is_string()) {
      // Written as given, so tests can hold odd contents ("0x", "0X10DE").
      card.id_files.emplace_back(name, std::string(id->get_string()));
      continue;
    }
    auto n = scenario_number(*id, 0xFFFF);
    if (!n) return std::unexpected(std::string(name) + ": " + n.error());
    char text[16];
    // Numbers are written as four padded hex digits and a newline: 4318 becomes "0x10de". The
    // limit of 0xFFFF above keeps the text at 7 characters, well within the buffer.
    std::snprintf(text, sizeof text, "0x%04llx\n", static_cast<unsigned long long>(*n));
    card.id_files.emplace_back(name, text);
  }
  return card;
}

// Turns one entry of "buses" into a BusSpec. The cards must already be parsed, since "card" is
// resolved against them here and the result holds plain path components, not a reference to the
// card.
std::expected<BusSpec, std::string> parse_bus(const json::value& v,
                                              const std::vector<CardSpec>& cards) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected(std::string("a bus must be an object"));
  if (auto ok = check_keys(
          *o, "bus",
          {"bus", "name", "card", "under", "parents", "node", "latency_us", "fail", "devices"});
      !ok) {
    return std::unexpected(ok.error());
  }
  BusSpec bus;
  // The number is optional. A bus without one still gets its sysfs directory and link, but no /dev
  // node.
  if (const auto* n = o->if_contains("bus")) {
    auto number = scenario_number(*n, 0xFFFFFFFF);
    if (!number) return std::unexpected("bus: " + number.error());
    bus.bus = static_cast<std::uint32_t>(*number);
  }
  if (const auto* name = o->if_contains("name")) {
    if (!name->is_string() || name->get_string().empty() ||
        name->get_string().find('/') != json::string::npos) {
      return std::unexpected(std::string("name must be a plain file name"));
    }
    bus.name = std::string(name->get_string());
  } else if (bus.bus) {
    // The default name follows the number, so bus 3 becomes i2c-3. An explicit "name" replaces it
    // in sysfs only, as the /dev node is named after the number.
    bus.name = "i2c-" + std::to_string(*bus.bus);
  } else {
    return std::unexpected(std::string("a bus needs \"bus\" or \"name\""));
  }
  auto under = components(*o, "under");
  if (!under) return std::unexpected(under.error());
  if (const auto* card_pci = o->if_contains("card")) {
    if (!card_pci->is_string()) return std::unexpected(std::string("card must be a PCI address"));
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const CardSpec& c) {
      return c.pci == std::string_view(card_pci->get_string());
    });
    if (card == cards.end()) {
      return std::unexpected("bus " + bus.name + " names an unknown card " +
                             std::string(card_pci->get_string()));
    }
    // A bus on a card lies below the card's own directory. With card 0000:01:00.0 under pci0000:00
    // and "under" set to ["x"], bus 3 ends up in sys/devices/pci0000:00/0000:01:00.0/x/i2c-3. The
    // "parents" key is read only when no card is named.
    bus.parents = card->parents;
    bus.parents.push_back(card->pci);
  } else {
    auto parents = components(*o, "parents");
    if (!parents) return std::unexpected(parents.error());
    bus.parents = std::move(*parents);
  }
  bus.parents.insert(bus.parents.end(), under->begin(), under->end());
  if (const auto* node = o->if_contains("node")) {
    // A value that is not a string becomes an empty view, matches none of the kinds and so ends in
    // the same error as an unknown word.
    const std::string_view kind =
        node->is_string() ? std::string_view(node->get_string()) : std::string_view();
    if (kind == "file") {
      bus.node = BusSpec::Node::File;
    } else if (kind == "absent") {
      bus.node = BusSpec::Node::Absent;
    } else if (kind == "directory") {
      bus.node = BusSpec::Node::Directory;
    } else {
      return std::unexpected(std::string("node must be \"file\", \"absent\" or \"directory\""));
    }
  }
  if (const auto* latency = o->if_contains("latency_us")) {
    // The limit is ten seconds, given in microseconds.
    auto us = scenario_number(*latency, 10'000'000);
    if (!us) return std::unexpected("latency_us: " + us.error());
    bus.latency_us = static_cast<std::int64_t>(*us);
  }
  if (const auto* fail = o->if_contains("fail")) {
    if (!fail->is_array()) return std::unexpected(std::string("fail must be a list"));
    for (const auto& f : fail->get_array()) {
      const auto* fo = f.if_object();
      if (fo == nullptr) return std::unexpected(std::string("a fail entry must be an object"));
      if (auto ok = check_keys(*fo, "fail", {"transfer", "address", "errno"}); !ok) {
        return std::unexpected(ok.error());
      }
      auto err = errno_field(*fo);
      if (!err) return std::unexpected(err.error());
      // An entry is tied either to a transfer's position or to an address. When both keys are
      // present, "transfer" wins and the address is not looked at.
      if (const auto* t = fo->if_contains("transfer")) {
        auto n = scenario_number(*t, UINT64_MAX);
        // Transfers are numbered from 1, so 0 would name none and is refused.
        if (!n || *n == 0) return std::unexpected(std::string("transfer counts from 1"));
        bus.fail_transfers.emplace_back(*n, *err);
      } else if (const auto* a = fo->if_contains("address")) {
        // The limit covers 10-bit addresses, while devices are held to 0x7F. An error can
        // therefore be set for an address at which no device could be attached.
        auto addr = scenario_number(*a, 0x3FF);
        if (!addr) return std::unexpected("address: " + addr.error());
        bus.fail_addresses.emplace_back(static_cast<std::uint16_t>(*addr), *err);
      } else {
        return std::unexpected(std::string("a fail entry needs \"transfer\" or \"address\""));
      }
    }
  }
  if (const auto* devices = o->if_contains("devices")) {
    if (!devices->is_array()) return std::unexpected(std::string("devices must be a list"));
    bus.devices = devices->get_array();
  }
  // Models are checked here so that a bad scenario fails before anything runs.
  if (auto model = make_bus_model(bus); !model) return std::unexpected(model.error());
  return bus;
}

// Replaces the file's previous content, and the directory must already exist. A failed open is
// caught by the same check as a failed write, because it leaves the stream in a failed state.
std::expected<void, std::string> write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) return std::unexpected("cannot write " + path.string());
  return {};
}

// A relative link from `link` to `target`, both below root.
std::expected<void, std::string> relative_link(const stdfs::path& target, const stdfs::path& link) {
  std::error_code ec;
  stdfs::create_directories(link.parent_path(), ec);
  // A link left by an earlier run in the same root would make the creation below fail. remove()
  // takes away the link itself, not the directory it points to.
  stdfs::remove(link, ec);
  // For a card the link in sys/bus/pci/devices reads ../../../devices/pci0000:00/0000:01:00.0.
  // Being relative, it stays inside the fake root, where an absolute /sys path would lead to the
  // real system.
  stdfs::create_directory_symlink(target.lexically_relative(link.parent_path()), link, ec);
  if (ec) return std::unexpected("cannot link " + link.string() + ": " + ec.message());
  return {};
}

// With an empty list the result is sys/devices itself, which is where a bus without card, parents
// or "under" is placed.
stdfs::path under_devices(const stdfs::path& root, const std::vector<std::string>& parents) {
  stdfs::path p = root / "sys" / "devices";
  for (const auto& c : parents) p /= c;
  return p;
}

}  // namespace

// An unset number compares unequal to any value, so unnumbered buses are never found, not even for
// 0. The pointer refers into the vector and is valid only until buses is changed.
const BusSpec* Scenario::find_bus(std::uint32_t bus) const {
  for (const auto& b : buses) {
    if (b.bus == bus) return &b;
  }
  return nullptr;
}

// Both lists are optional, so an empty object gives an empty scenario.
std::expected<Scenario, std::string> parse_scenario(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected(std::string("a scenario must be an object"));
  if (auto ok = check_keys(*o, "scenario", {"cards", "buses"}); !ok) {
    return std::unexpected(ok.error());
  }
  Scenario s;
  if (const auto* cards = o->if_contains("cards")) {
    if (!cards->is_array()) return std::unexpected(std::string("cards must be a list"));
    // Cards come first whatever the order of the keys in the file, because parse_bus() looks them
    // up.
    for (const auto& c : cards->get_array()) {
      auto card = parse_card(c);
      if (!card) return std::unexpected(card.error());
      s.cards.push_back(std::move(*card));
    }
  }
  if (const auto* buses = o->if_contains("buses")) {
    if (!buses->is_array()) return std::unexpected(std::string("buses must be a list"));
    for (const auto& b : buses->get_array()) {
      auto bus = parse_bus(b, s.cards);
      if (!bus) return std::unexpected(bus.error());
      // Only numbered buses can clash here. Numbers must be unique because each one names a /dev
      // node and serves as the key for the bus's model.
      if (bus->bus && s.find_bus(*bus->bus) != nullptr) {
        return std::unexpected("bus " + std::to_string(*bus->bus) + " appears twice");
      }
      s.buses.push_back(std::move(*bus));
    }
  }
  return s;
}

// Reads the whole file before parsing. The path is put in front of syntax errors and of errors in
// the content, as parse_scenario() does not know where its value came from.
std::expected<Scenario, std::string> load_scenario(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read scenario " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  json::error_code ec;
  auto v = json::parse(text.str(), ec);
  if (ec) return std::unexpected("scenario " + path.string() + ": " + ec.message());
  auto s = parse_scenario(v);
  if (!s) return std::unexpected("scenario " + path.string() + ": " + s.error());
  return s;
}

// Can be run again on the same root: directories that exist are kept, id files are rewritten, and
// links and nodes are replaced.
std::expected<void, std::string> build_fake_tree(const stdfs::path& root,
                                                 const Scenario& scenario) {
  std::error_code ec;
  stdfs::create_directories(root / "sys" / "bus" / "i2c" / "devices", ec);
  stdfs::create_directories(root / "sys" / "bus" / "pci" / "devices", ec);
  stdfs::create_directories(root / "dev", ec);
  if (ec) return std::unexpected("cannot create " + root.string() + ": " + ec.message());
  for (const auto& card : scenario.cards) {
    std::vector<std::string> path = card.parents;
    // The card's own directory is its parents plus its PCI address, the same path that parse_bus()
    // builds for buses on that card. The two must agree for the adapter to appear below its card.
    path.push_back(card.pci);
    const auto dir = under_devices(root, path);
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    for (const auto& [name, text] : card.id_files) {
      if (auto ok = write_text(dir / name, text); !ok) return ok;
    }
    auto link = relative_link(dir, root / "sys" / "bus" / "pci" / "devices" / card.pci);
    if (!link) return link;
  }
  for (const auto& bus : scenario.buses) {
    const auto dir = under_devices(root, bus.parents) / bus.name;
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    auto link = relative_link(dir, root / "sys" / "bus" / "i2c" / "devices" / bus.name);
    if (!link) return link;
    if (!bus.bus) continue;
    const auto node = root / "dev" / ("i2c-" + std::to_string(*bus.bus));
    // Clears whatever an earlier run left under this name, be it a file or a directory. For
    // Node::Absent this is the whole job, since neither branch below applies.
    stdfs::remove_all(node, ec);
    if (bus.node == BusSpec::Node::File) {
      if (auto ok = write_text(node, ""); !ok) return ok;
    } else if (bus.node == BusSpec::Node::Directory) {
      stdfs::create_directory(node, ec);
      if (ec) return std::unexpected("cannot create " + node.string() + ": " + ec.message());
    }
  }
  return {};
}

// Builds a new model from the spec's JSON on each call, so two models of one spec share no chip
// state. An unnumbered bus gets number 0.
std::expected<std::unique_ptr<BusModel>, std::string> make_bus_model(const BusSpec& spec) {
  auto model = std::make_unique<BusModel>(spec.bus.value_or(0));
  for (const auto& d : spec.devices) {
    const auto* o = d.if_object();
    if (o == nullptr) return std::unexpected(std::string("a device must be an object"));
    const auto* a = o->if_contains("address");
    // A missing address is turned into an error value here, so that it and an address out of range
    // share the message below.
    auto address = a ? scenario_number(*a, 0x7F) : std::unexpected(std::string("missing"));
    if (!address) return std::unexpected(std::string("a device needs \"address\", 0x00..0x7f"));
    // The model is asked before attaching, so a second device at the same address is an error
    // rather than a replacement of the first.
    if (model->device(static_cast<std::uint16_t>(*address)) != nullptr) {
      return std::unexpected("two devices at " + hex_byte_name(*address, 2));
    }
    auto chip = make_device_model(*o);
    if (!chip) return std::unexpected(hex_byte_name(*address, 2) + ": " + chip.error());
    model->attach(static_cast<std::uint16_t>(*address), std::move(*chip));
  }
  // Injected errors are set apart from the devices, so an entry in fail_addresses needs no device
  // at that address.
  for (auto [n, err] : spec.fail_transfers) model->fail_transfer(n, err);
  for (auto [addr, err] : spec.fail_addresses) model->fail_address(addr, err);
  model->set_latency(std::chrono::microseconds(spec.latency_us));
  return model;
}

}  // namespace zorv::fakes::i2c
