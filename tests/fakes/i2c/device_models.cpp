/*
 * Builds simulated chips from JSON descriptions and answers their bus traffic. make_device_model()
 * finds the factory by model name; the factory refuses unknown keys, parses numbers through
 * scenario_number() and fills the model's start values. After that a chip lives on write() and
 * read(): a write leaves a register pointer, command or pending reply behind, and the next read is
 * answered from it, so the order of messages matters. state() reports what the chip has collected,
 * as JSON. Bad descriptions come back as error text, while a refused message comes back as an
 * errno.
 */
#include "device_models.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

namespace zorv::fakes::i2c {

namespace json = boost::json;

namespace {

// Base addresses in the 16-bit register space: the constructor puts the part name from the first
// one upward and adds the config offsets to the second.
constexpr std::uint16_t kEneNameRegisters = 0x1000;
constexpr std::uint16_t kEneConfigRegisters = 0x1C00;
// Writes here are counted by store() instead of being kept as a value.
constexpr std::uint16_t kEneApplyRegister = 0x80A0;

// Turns a misspelt key into an error instead of a silently missing setting. "address" and "model"
// pass for all models. The error text reads "model" as a string without checking, which relies on
// make_device_model having done so.
std::expected<void, std::string> only_keys(const json::object& spec,
                                           std::initializer_list<std::string_view> allowed) {
  for (const auto& kv : spec) {
    const std::string_view key = kv.key();
    if (key == "address" || key == "model") continue;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected("unknown key \"" + std::string(key) + "\" for model " +
                             std::string(spec.at("model").as_string()));
    }
  }
  return {};
}

// {"0x02": 8, ...} with keys and values bounded.
template <class Key>
std::expected<std::map<Key, std::uint8_t>, std::string> byte_table(const json::object& spec,
                                                                   std::string_view field,
                                                                   std::uint64_t max_key) {
  std::map<Key, std::uint8_t> out;
  const auto* v = spec.if_contains(field);
  // A missing field is an empty table, not an error, so callers need no separate check for
  // optional fields.
  if (v == nullptr) return out;
  const auto* table = v->if_object();
  if (table == nullptr) return std::unexpected(std::string(field) + " must be an object");
  for (const auto& kv : *table) {
    // JSON keys are text, so the key is wrapped in a value to get the same hex and decimal parsing
    // as the numbers. "0x10" and "16" name the same register, and the later entry wins.
    auto key = scenario_number(json::value(kv.key()), max_key);
    if (!key) return std::unexpected(std::string(field) + ": " + key.error());
    auto value = scenario_number(kv.value(), 0xFF);
    if (!value) return std::unexpected(std::string(field) + ": " + value.error());
    out[static_cast<Key>(*key)] = static_cast<std::uint8_t>(*value);
  }
  return out;
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_ene(const json::object& spec) {
  if (auto ok = only_keys(spec, {"part", "config", "signature", "registers"}); !ok) {
    return std::unexpected(ok.error());
  }
  std::string part;
  if (const auto* p = spec.if_contains("part")) {
    if (!p->is_string()) return std::unexpected(std::string("part must be a text"));
    part = std::string(p->get_string());
  }
  // Config keys are offsets, not addresses: with the limit 0x3F they land in 0x1C00 to 0x1C3F.
  auto config = byte_table<std::uint8_t>(spec, "config", 0x3F);
  if (!config) return std::unexpected(config.error());
  auto signature = byte_table<std::uint8_t>(spec, "signature", 0xFF);
  if (!signature) return std::unexpected(signature.error());
  auto registers = byte_table<std::uint16_t>(spec, "registers", 0xFFFF);
  if (!registers) return std::unexpected(registers.error());
  // The constructor lays down name and config first; the single "registers" entries are applied
  // last.
  auto chip = std::make_unique<EneChipModel>(part, *config);
  for (auto [r, v] : *signature) chip->set_signature(r, v);
  for (auto [r, v] : *registers) chip->set_register(r, v);
  return chip;
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_bank(
    const json::object& spec, RegisterBankModel::Options options) {
  auto registers = byte_table<std::uint8_t>(spec, "registers", 0xFF);
  if (!registers) return std::unexpected(registers.error());
  // Runs after the caller has put its defaults into options, so an entry in the description
  // replaces a default at the same register. The value becomes a block of one byte, the form in
  // which the bank also keeps written data.
  for (auto [r, v] : *registers) options.registers[r] = {v};
  return std::make_unique<RegisterBankModel>(std::move(options));
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_aura(const json::object& spec) {
  if (auto ok = only_keys(spec, {"magic", "registers"}); !ok) return std::unexpected(ok.error());
  std::uint64_t magic = 0x1589;
  if (const auto* m = spec.if_contains("magic")) {
    auto v = scenario_number(*m, 0xFFFF);
    if (!v) return std::unexpected("magic: " + v.error());
    magic = *v;
  }
  RegisterBankModel::Options options{.name = "aura"};
  // The 16-bit value is split high byte first: the default 0x1589 puts 0x15 in register 0x20 and
  // 0x89 in 0x21. Entries under "registers" can still replace either half.
  options.registers[0x20] = {static_cast<std::uint8_t>(magic >> 8)};
  options.registers[0x21] = {static_cast<std::uint8_t>(magic)};
  return make_bank(spec, std::move(options));
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_msi(const json::object& spec) {
  if (auto ok = only_keys(spec, {"generation", "registers"}); !ok) {
    return std::unexpected(ok.error());
  }
  const auto* g = spec.if_contains("generation");
  // A missing key is turned into an error value here so that the next check handles missing,
  // malformed and too large alike. The limit 2 does not stop 0, hence the extra test for less than
  // 1.
  auto generation = g ? scenario_number(*g, 2) : std::unexpected(std::string("missing"));
  if (!generation || *generation < 1) {
    return std::unexpected(std::string("msi needs \"generation\": 1 or 2"));
  }
  // The first generation reads back its registers; the second answers reads with zeros. Each
  // change starts with a write of 0 to the generation's strobe register.
  RegisterBankModel::Options options{
      .name = "msi",
      .readable = *generation == 1,
      .strobes = {*generation == 1 ? std::uint8_t{0x26} : std::uint8_t{0x2E}}};
  return make_bank(spec, std::move(options));
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_ack_all(const json::object& spec) {
  if (auto ok = only_keys(spec, {"fill"}); !ok) return std::unexpected(ok.error());
  std::uint64_t fill = 0;
  if (const auto* f = spec.if_contains("fill")) {
    auto v = scenario_number(*f, 0xFF);
    if (!v) return std::unexpected("fill: " + v.error());
    fill = *v;
  }
  // Not readable, so reads return the fill byte whatever was written; the writes are still stored
  // and show up in state().
  return std::make_unique<RegisterBankModel>(RegisterBankModel::Options{
      .name = "ack-all", .readable = false, .fill = static_cast<std::uint8_t>(fill)});
}

std::expected<std::uint8_t, std::string> byte_param(const json::object& spec,
                                                    std::string_view field, std::uint8_t dflt) {
  const auto* v = spec.if_contains(field);
  if (v == nullptr) return dflt;
  auto n = scenario_number(*v, 0xFF);
  if (!n) return std::unexpected(std::string(field) + ": " + n.error());
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::vector<std::uint8_t>, std::string> hex_param(const json::object& spec,
                                                                std::string_view field,
                                                                std::string_view dflt) {
  // The default is hex text as well, so it passes through the same parsing as a given value. Empty
  // text is valid and yields no bytes.
  std::string_view text = dflt;
  if (const auto* v = spec.if_contains(field)) {
    if (!v->is_string()) return std::unexpected(std::string(field) + " must be hex text");
    text = v->get_string();
  }
  std::vector<std::uint8_t> out;
  if (text.size() % 2 != 0) return std::unexpected(std::string(field) + " must be hex text");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto n = scenario_number(json::value("0x" + std::string(text.substr(i, 2))), 0xFF);
    if (!n) return std::unexpected(std::string(field) + " must be hex text");
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// A readable bank whose register 0x00 identifies the chip ("id").
std::expected<std::unique_ptr<DeviceModel>, std::string> make_id_bank(const json::object& spec,
                                                                      std::string_view name,
                                                                      std::uint8_t id_register,
                                                                      std::uint8_t id) {
  if (auto ok = only_keys(spec, {"id", "registers"}); !ok) return std::unexpected(ok.error());
  auto value = byte_param(spec, "id", id);
  if (!value) return std::unexpected(value.error());
  RegisterBankModel::Options options{.name = std::string(name)};
  // Set before make_bank, so a "registers" entry for the same register overrides "id". The
  // register depends on the model: 0x00 for the two galax entries, 0x04 for evga-gp102.
  options.registers[id_register] = {*value};
  return make_bank(spec, std::move(options));
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_plain_bank(const json::object& spec,
                                                                         std::string_view name,
                                                                         bool readable) {
  if (auto ok = only_keys(spec, {"registers"}); !ok) return std::unexpected(ok.error());
  return make_bank(spec, {.name = std::string(name), .readable = readable});
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_evga_turing(
    const json::object& spec) {
  if (auto ok = only_keys(spec, {"registers"}); !ok) return std::unexpected(ok.error());
  auto registers = byte_table<std::uint8_t>(spec, "registers", 0xFF);
  if (!registers) return std::unexpected(registers.error());
  // Writes to ordinary registers are dropped until the four unlock values have been written to
  // 0x0E in this order; 0xE0 or 0xF0 locks the bank again. The start registers are set directly
  // and need no unlocking.
  return std::make_unique<LockedBankModel>(
      LockedBankModel::Options{.name = "evga-turing",
                               .lock_register = 0x0E,
                               .unlock = {0xE5, 0xE9, 0xF5, 0xF9},
                               .lock = {0xE0, 0xF0},
                               .registers = std::move(*registers)});
}

// A packet chip answering one handshake: `reply` (hex) replaces its default answer.
std::expected<std::unique_ptr<DeviceModel>, std::string> make_packet_chip(
    const json::object& spec, std::string_view name, std::vector<std::uint8_t> prefix,
    std::string_view reply) {
  // An empty prefix means the chip has no handshake, so "reply" is refused as an unknown key. No
  // reply entry may be added in that case either: PacketModel would match an empty prefix against
  // any packet.
  auto keys = prefix.empty() ? only_keys(spec, {}) : only_keys(spec, {"reply"});
  if (!keys) return std::unexpected(keys.error());
  PacketModel::Options options{.name = std::string(name)};
  if (!prefix.empty()) {
    auto bytes = hex_param(spec, "reply", reply);
    if (!bytes) return std::unexpected(bytes.error());
    options.replies.push_back({std::move(prefix), std::move(*bytes)});
  }
  return std::make_unique<PacketModel>(std::move(options));
}

std::expected<std::unique_ptr<DeviceModel>, std::string> make_fusion_v1(const json::object& spec) {
  if (auto ok = only_keys(spec, {"version"}); !ok) return std::unexpected(ok.error());
  auto version = byte_param(spec, "version", 0x14);
  if (!version) return std::unexpected(version.error());
  // The handshake byte is echoed, then the firmware version follows.
  return std::make_unique<PacketModel>(
      PacketModel::Options{.name = "fusion-v1", .replies = {{{0xAB}, {0xAB, *version}}}});
}

// The lookup takes the first entry with a matching name, so names must be unique. The array size
// has to follow the number of entries: too small does not compile, and too large leaves blank
// entries at the end.
constexpr std::array<DeviceModelType, 17> kDeviceModelTypes{{
    {"ene", &make_ene},
    {"aura", &make_aura},
    {"msi", &make_msi},
    {"ack-all", &make_ack_all},
    {"fusion-v1", &make_fusion_v1},
    {"fusion2",
     [](const json::object& s) { return make_packet_chip(s, "fusion2", {0xAB}, "ab000000"); }},
    {"fusion2-blackwell",
     [](const json::object& s) {
       return make_packet_chip(s, "fusion2-blackwell", {0x10, 0x01}, "01010100");
     }},
    {"evga-pascal", [](const json::object& s) { return make_plain_bank(s, "evga-pascal", true); }},
    {"evga-turing", &make_evga_turing},
    {"evga-ampere",
     [](const json::object& s) {
       return make_packet_chip(s, "evga-ampere", {0xB1}, "010203040506");
     }},
    {"evga-gp102", [](const json::object& s) { return make_id_bank(s, "evga-gp102", 0x04, 0x91); }},
    {"pny-turing", [](const json::object& s) { return make_plain_bank(s, "pny-turing", false); }},
    {"pny-lovelace",
     [](const json::object& s) { return make_packet_chip(s, "pny-lovelace", {}, ""); }},
    {"pny-epic-x", [](const json::object& s) { return make_packet_chip(s, "pny-epic-x", {}, ""); }},
    {"galax-v1", [](const json::object& s) { return make_id_bank(s, "galax-v1", 0x00, 0x27); }},
    {"galax-v2", [](const json::object& s) { return make_id_bank(s, "galax-v2", 0x00, 0x80); }},
    {"colorful",
     [](const json::object& s) {
       return make_packet_chip(s, "colorful", {0xAA, 0xEF, 0x81}, "aaef8100");
     }},
}};

// Values are written as JSON numbers, unlike the bank models, which dump hex text. The digits set
// the minimum key width, so 4 gives "0x1c00".
json::object register_dump(const auto& registers, int digits) {
  json::object out;
  for (const auto& [r, v] : registers) out[hex_byte_name(r, digits)] = v;
  return out;
}

}  // namespace

// Accepts a non-negative JSON integer or text, decimal or with a 0x prefix; fractions, negative
// numbers and empty text are refused. The prefix alone selects hex: "0x1F" is 31, while "1F" fails
// because F is no decimal digit. The bound max is inclusive.
std::expected<std::uint64_t, std::string> scenario_number(const json::value& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_string()) {
    std::string_view s = v.get_string();
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
      base = 16;
      s.remove_prefix(2);
    }
    if (s.empty()) return std::unexpected("not a number: " + json::serialize(v));
    for (char c : s) {
      // 99 stands for "no digit" and is above both bases, so one comparison refuses foreign
      // characters and hex letters in decimal text.
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      if (d >= base) return std::unexpected("not a number: " + json::serialize(v));
      n = n * base + d;
      // Stopping as soon as the limit is passed keeps long text from wrapping round to a small
      // number. With max 0xFF, "0x1FF" goes 1, 31, 511 and ends as out of range.
      if (n > max) break;
    }
  } else {
    return std::unexpected("not a number: " + json::serialize(v));
  }
  if (n > max) return std::unexpected("out of range: " + json::serialize(v));
  return n;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The width is a minimum, so larger values are not cut: 0x3FF with two digits gives "0x3ff". The
// buffer holds the 16 digits of a full 64-bit value.
std::string hex_byte_name(std::uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

EneChipModel::EneChipModel(std::string_view part,
                           const std::map<std::uint8_t, std::uint8_t>& config) {
  // Takes at most 16 characters. A shorter name leaves the remaining registers unset, and they
  // read as 0.
  for (std::size_t i = 0; i < 16 && i < part.size(); ++i) {
    registers_[static_cast<std::uint16_t>(kEneNameRegisters + i)] =
        static_cast<std::uint8_t>(part[i]);
  }
  for (auto [offset, value] : config) {
    registers_[static_cast<std::uint16_t>(kEneConfigRegisters + offset)] = value;
  }
}

// Looks up without inserting, so reading an unset register does not make it appear in state().
std::uint8_t EneChipModel::reg(std::uint16_t r) const {
  const auto it = registers_.find(r);
  return it == registers_.end() ? 0 : it->second;
}

void EneChipModel::store(std::uint16_t reg, std::uint8_t value) {
  if (reg == kEneApplyRegister) {
    ++applies_;
    return;
  }
  registers_[reg] = value;
}

int EneChipModel::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // Kept for the next read(), and set before the length checks, so even a message refused with EIO
  // changes the command.
  command_ = bytes[0];
  switch (bytes[0]) {
    case 0x00:  // set the register pointer
      if (bytes.size() != 3) return EIO;
      // High byte first: 00 10 02 points at 0x1002. The pointer stays there through the data
      // commands below, so repeated writes hit the same register until it is set again.
      pointer_ = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
      return 0;
    case 0x01:  // one byte at the pointer
      if (bytes.size() != 2) return EIO;
      store(pointer_, bytes[1]);
      return 0;
    case 0x03: {  // a block: count, then the bytes, from the pointer upward
      // The size test comes first because it guards bytes[1] and the unsigned subtraction. 03 02
      // AA BB passes, with four bytes less two equal to the count 2; a count of 0 stores nothing.
      if (bytes.size() < 2 || bytes.size() - 2 != bytes[1]) return EIO;
      for (std::size_t i = 0; i < bytes[1]; ++i) {
        // Goes through store(), so a block that crosses the apply register counts an apply: from
        // 0x809F, the second byte lands on 0x80A0. The cast wraps addresses past 0xFFFF to 0.
        store(static_cast<std::uint16_t>(pointer_ + i), bytes[2 + i]);
      }
      return 0;
    }
    default:  // a read command (0x81, 0xA0..0xAF) answered by the next read
      return bytes.size() == 1 ? 0 : EIO;
  }
}

int EneChipModel::read(std::span<std::uint8_t> out) {
  // Neither pointer nor command moves here, so a longer read repeats the same byte.
  for (auto& b : out) {
    if (command_ == 0x81) {
      b = reg(pointer_);
    } else if (command_ >= 0xA0 && command_ <= 0xAF) {
      const auto it = signature_.find(command_);
      // Without a configured signature, the sum wraps in eight bits and leaves the low digit: 0xA0
      // answers 0x00 and 0xA5 answers 0x05.
      b = it != signature_.end() ? it->second : static_cast<std::uint8_t>(command_ + 0x60);
    } else {
      b = 0;
    }
  }
  return 0;
}

json::object EneChipModel::state() const {
  json::object out;
  out["registers"] = register_dump(registers_, 4);
  out["applies"] = applies_;
  return out;
}

RegisterBankModel::RegisterBankModel(Options options) : options_(std::move(options)) {}

std::uint8_t RegisterBankModel::reg(std::uint8_t r) const {
  const auto it = options_.registers.find(r);
  // A register can hold a whole written block; a byte read sees its first byte, or 0 if nothing is
  // stored.
  return it == options_.registers.end() || it->second.empty() ? 0 : it->second.front();
}

int RegisterBankModel::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // Set before the early return, since a one-byte write is how a master selects the register for
  // the next read.
  pointer_ = bytes[0];
  if (bytes.size() == 1) return 0;
  // A strobe register counts writes of whatever value and stores none of them, so its start value
  // stays as it was.
  if (options_.strobes.contains(bytes[0])) {
    ++strobe_count_;
    return 0;
  }
  // The whole block stays under its first register: 10 0A 0B stores 0A 0B at 0x10 and leaves 0x11
  // alone. The previous block is replaced, not extended.
  options_.registers[bytes[0]].assign(bytes.begin() + 1, bytes.end());
  return 0;
}

int RegisterBankModel::read(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Steps one register per byte and wraps from 0xFF to 0x00. The pointer itself does not move,
    // so the next read starts at the same register.
    out[i] = options_.readable ? reg(static_cast<std::uint8_t>(pointer_ + i)) : options_.fill;
  }
  return 0;
}

json::object RegisterBankModel::state() const {
  json::object regs;
  for (const auto& [r, v] : options_.registers) regs[hex_byte_name(r, 2)] = hex_bytes(v);
  json::object out;
  out["registers"] = std::move(regs);
  if (!options_.strobes.empty()) out["strobes"] = strobe_count_;
  return out;
}

LockedBankModel::LockedBankModel(Options options) : options_(std::move(options)) {}

int LockedBankModel::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  pointer_ = bytes[0];
  if (bytes.size() == 1) return 0;
  if (bytes[0] == options_.lock_register) {
    const std::uint8_t v = bytes[1];
    const auto& run = options_.unlock;
    // unlocked_ counts how many values of the unlock run have matched so far. Lock values are
    // tested first, so they reset it at any stage. The size check then keeps the index inside the
    // run once it is complete.
    if (options_.lock.contains(v)) {
      unlocked_ = 0;
    } else if (unlocked_ < run.size() && v == run[unlocked_]) {
      ++unlocked_;
    } else if (locked()) {
      // A wrong value breaks the run, but may itself start a new one: E5 E9 E5 leaves the count at
      // 1, not 0. Once the bank is unlocked, a value that is not a lock value changes nothing.
      unlocked_ = !run.empty() && v == run[0] ? 1 : 0;
    }
    return 0;
  }
  if (locked()) {
    // The chip still acknowledges the message, so the bus reports success; the count in state() is
    // what reveals the lost write.
    ++dropped_;
    return 0;
  }
  options_.registers[bytes[0]] = bytes[1];
  return 0;
}

int LockedBankModel::read(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Reads ignore the lock. Addresses wrap after 0xFF, and unset registers give 0.
    const auto it = options_.registers.find(static_cast<std::uint8_t>(pointer_ + i));
    out[i] = it == options_.registers.end() ? 0 : it->second;
  }
  return 0;
}

json::object LockedBankModel::state() const {
  json::object regs;
  for (const auto& [r, v] : options_.registers) {
    regs[hex_byte_name(r, 2)] = hex_bytes(std::span(&v, 1));
  }
  json::object out;
  out["registers"] = std::move(regs);
  out["locked"] = locked();
  out["dropped"] = dropped_;
  return out;
}

PacketModel::PacketModel(Options options) : options_(std::move(options)) {}

int PacketModel::write(std::span<const std::uint8_t> bytes) {
  // Recorded before matching, so state() also lists packets that trigger no reply.
  packets_.emplace_back(bytes.begin(), bytes.end());
  for (const auto& reply : options_.replies) {
    // The length test must come first, because std::equal reads as many bytes from the packet as
    // the prefix has. The loop does not stop at a match, so the last matching reply wins. A packet
    // without a match leaves a pending reply and its position untouched.
    if (bytes.size() >= reply.prefix.size() &&
        std::equal(reply.prefix.begin(), reply.prefix.end(), bytes.begin())) {
      pending_ = reply.bytes;
      next_ = 0;
    }
  }
  return 0;
}

int PacketModel::read(std::span<std::uint8_t> out) {
  // The position is kept between reads, so a four-byte reply can be fetched as one byte and then
  // three. Past its end, or before a reply is pending, the fill byte is returned.
  for (auto& b : out) b = next_ < pending_.size() ? pending_[next_++] : options_.fill;
  return 0;
}

json::object PacketModel::state() const {
  json::array packets;
  for (const auto& p : packets_) packets.emplace_back(hex_bytes(p));
  json::object out;
  out["packets"] = std::move(packets);
  return out;
}

std::span<const DeviceModelType> device_model_types() { return kDeviceModelTypes; }

std::expected<std::unique_ptr<DeviceModel>, std::string> make_device_model(
    const json::object& spec) {
  const auto* model = spec.if_contains("model");
  // Factories rely on this check, as only_keys reads "model" as a string without testing it.
  if (model == nullptr || !model->is_string()) {
    return std::unexpected(std::string("a device needs \"model\""));
  }
  const std::string_view name = model->get_string();
  for (const auto& type : kDeviceModelTypes) {
    if (type.name == name) return type.make(spec);
  }
  return std::unexpected("unknown device model \"" + std::string(name) + "\"");
}

}  // namespace zorv::fakes::i2c
