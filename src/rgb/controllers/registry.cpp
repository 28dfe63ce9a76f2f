#include "rgb/controllers/registry.h"

#include <algorithm>
#include <array>

#include "rgb/controllers/ene.h"
#include "rgb/controllers/msi.h"

namespace zorv::rgb {

namespace {

std::optional<DriverBuilder> probe_ene(I2cDevice& device, std::uint8_t address,
                                       const ProbeContext&) {
  if (!EneController::signature_answers(device, address)) return std::nullopt;
  auto layout = EneController::read_layout(device, address);
  if (!layout) return std::nullopt;
  return [address, layout = std::move(*layout)](std::unique_ptr<I2cDevice> d) {
    return std::make_unique<EneController>(std::move(d), address, layout);
  };
}

std::optional<DriverBuilder> probe_aura(I2cDevice& device, std::uint8_t address,
                                        const ProbeContext&) {
  if (!AuraDirectController::signature_answers(device, address)) return std::nullopt;
  return [address](std::unique_ptr<I2cDevice> d) {
    return std::make_unique<AuraDirectController>(std::move(d), address);
  };
}

template <bool kSecondGeneration>
std::optional<DriverBuilder> probe_msi(I2cDevice& device, std::uint8_t address,
                                       const ProbeContext&) {
  if (!MsiController::presence_answers(device, address)) return std::nullopt;
  return [address](std::unique_ptr<I2cDevice> d) {
    return std::make_unique<MsiController>(std::move(d), address, kSecondGeneration);
  };
}

constexpr std::array<ControllerProbe, 4> kControllerProbes{{
    {RgbControllerKind::EneGpu, &probe_ene},
    {RgbControllerKind::AuraGpuDirect, &probe_aura},
    {RgbControllerKind::MsiGpu, &probe_msi<false>},
    {RgbControllerKind::MsiGpuV2, &probe_msi<true>},
}};

}  // namespace

std::span<const ControllerProbe> controller_probes() { return kControllerProbes; }

const ControllerProbe* find_controller_probe(RgbControllerKind kind) {
  const auto it = std::ranges::find(kControllerProbes, kind, &ControllerProbe::kind);
  return it == kControllerProbes.end() ? nullptr : &*it;
}

}  // namespace zorv::rgb
