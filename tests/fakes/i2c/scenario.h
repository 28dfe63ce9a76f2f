// The scenario file of the i2c fakes: cards (PCI devices with their id files), buses (i2c
// adapters placed in a fake sysfs tree, their /dev/i2c-N nodes, error injection, latency) and the
// device models on each bus. Read by the trap launcher and by the in-process tests alike; its
// format is described in tests/fakes/i2c/README.md.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus_model.h"

namespace zorv::fakes::i2c {

struct CardSpec {
  std::string pci;
  std::vector<std::string> parents;                           // below /sys/devices
  std::vector<std::pair<std::string, std::string>> id_files;  // name, content
};

struct BusSpec {
  std::optional<std::uint32_t> bus;
  std::string name;                  // the entry in /sys/bus/i2c/devices
  std::vector<std::string> parents;  // below /sys/devices, down to the adapter's parent
  enum class Node { File, Absent, Directory } node = Node::File;
  std::int64_t latency_us = 0;
  std::vector<std::pair<std::uint64_t, int>> fail_transfers;
  std::vector<std::pair<std::uint16_t, int>> fail_addresses;
  boost::json::array devices;
};

struct Scenario {
  std::vector<CardSpec> cards;
  std::vector<BusSpec> buses;

  const BusSpec* find_bus(std::uint32_t bus) const;
};

std::expected<Scenario, std::string> parse_scenario(const boost::json::value& v);
std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& path);

// Creates, below `root`, the sysfs entries of the cards and buses (/sys/devices/...,
// /sys/bus/pci/devices/<pci> and /sys/bus/i2c/devices/<name> as relative links) and each bus's
// /dev/i2c-N node (a regular file, a directory, or nothing).
std::expected<void, std::string> build_fake_tree(const std::filesystem::path& root,
                                                 const Scenario& scenario);

// The bus's device models with its injected errors and latency.
std::expected<std::unique_ptr<BusModel>, std::string> make_bus_model(const BusSpec& spec);

}  // namespace zorv::fakes::i2c
