// i2c_trap_client: a test program run under i2c_trap, driving the worker's real i2c-dev code.
//
//   i2c_trap_client script NAME BUS   runs a golden script on /dev/i2c-BUS; prints each note as
//                                     "<transfers before it>\t<text>"
//   i2c_trap_client open BUS          prints "ok" or the open error
//   i2c_trap_client write BUS ADDR HEX   one write message; prints "ok" or the error
//   i2c_trap_client read BUS ADDR LEN    one read message; prints the bytes or the error
//   i2c_trap_client discover BDF      discovery of one card; prints the controller or the error
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "golden_scripts.h"
#include "rgb/discover/probe.h"

using namespace zorv;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: i2c_trap_client script NAME BUS | open BUS | write BUS ADDR HEX | "
               "read BUS ADDR LEN | discover BDF\n");
  return 2;
}

std::uint32_t number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "script" && argc == 4) {
    const auto* script = fakes::i2c::find_golden_script(argv[2]);
    if (script == nullptr) return usage();
    const std::uint32_t bus = number(argv[3]);
    fakes::i2c::TransferCounter counter;
    fakes::i2c::ScriptEnv env;
    env.open = [&]() -> std::unique_ptr<rgb::I2cDevice> {
      auto device = rgb::open_i2c_device(bus);
      if (!device) {
        std::printf("0\topen failed: %s\n", device.error().to_string().c_str());
        std::exit(1);
      }
      return counter.wrap(std::move(*device));
    };
    env.sleep = rgb::real_sleep();
    env.note = [&](std::string text) {
      std::printf("%llu\t%s\n", static_cast<unsigned long long>(counter.count()), text.c_str());
    };
    script->run(env);
    return 0;
  }
  if (command == "open" && argc == 3) {
    auto device = rgb::open_i2c_device(number(argv[2]));
    std::printf("%s\n", device ? "ok" : device.error().to_string().c_str());
    return 0;
  }
  if ((command == "write" || command == "read") && argc == 5) {
    auto device = rgb::open_i2c_device(number(argv[2]));
    if (!device) {
      std::printf("%s\n", device.error().to_string().c_str());
      return 0;
    }
    const auto address = static_cast<std::uint8_t>(number(argv[3]));
    if (command == "write") {
      auto ok = (*device)->write(address, bytes_of(argv[4]));
      std::printf("%s\n", ok ? "ok" : ok.error().to_string().c_str());
    } else {
      auto in = (*device)->read(address, number(argv[4]));
      if (!in) {
        std::printf("%s\n", in.error().to_string().c_str());
      } else {
        std::string text = "read";
        for (auto b : *in) text += " " + std::to_string(b);
        std::printf("%s\n", text.c_str());
      }
    }
    return 0;
  }
  if (command == "discover" && argc == 3) {
    auto found = rgb::diagnose_rgb_discovery(argv[2]);
    if (found) {
      std::printf("%s %s\n", std::string(found->controller->name()).c_str(),
                  std::string(rgb::matched_by_name(found->matched_by)).c_str());
    } else {
      std::printf("%s\n", found.error().to_string().c_str());
    }
    return 0;
  }
  return usage();
}
