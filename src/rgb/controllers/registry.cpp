/*
 * Maps controller kinds to probe functions and gets, from a probe that passes, a builder for the
 * matching driver. Probing and construction are split: a probe borrows the device to test it, and
 * the builder later takes ownership of a device and makes the driver. An empty result means a
 * check failed, and no driver can be built from it. The builders capture what they need by value,
 * so they don't depend on the probe's arguments staying alive.
 */
#include "rgb/controllers/registry.h"

#include <algorithm>
#include <array>

#include "rgb/controllers/colorful.h"
#include "rgb/controllers/ene.h"
#include "rgb/controllers/evga.h"
#include "rgb/controllers/galax.h"
#include "rgb/controllers/gigabyte.h"
#include "rgb/controllers/msi.h"
#include "rgb/controllers/pny.h"

namespace zorv::rgb {

namespace {

using ProbeAnswers = bool (*)(I2cDevice& device, std::uint8_t address);

std::optional<DriverBuilder> probe_ene(I2cDevice& device, std::uint8_t address,
                                       const ProbeContext&) {
  if (!EneController::signature_answers(device, address)) return std::nullopt;
  // The layout is read while probing and travels inside the builder, which hands it to the
  // constructor. A chip that passes the signature check but whose layout cannot be read is treated
  // as no match.
  auto layout = EneController::read_layout(device, address);
  if (!layout) return std::nullopt;
  return [address, layout = std::move(*layout)](std::unique_ptr<I2cDevice> d) {
    return std::make_unique<EneController>(std::move(d), address, layout);
  };
}

// Both instantiations run the same check, so a pass cannot tell the generations apart; the table
// row that was tried decides which driver variant is built.
template <bool kSecondGeneration>
std::optional<DriverBuilder> probe_msi(I2cDevice& device, std::uint8_t address,
                                       const ProbeContext&) {
  if (!MsiController::presence_answers(device, address)) return std::nullopt;
  return [address](std::unique_ptr<I2cDevice> d) {
    return std::make_unique<MsiController>(std::move(d), address, kSecondGeneration);
  };
}

// A driver built on the device and the address it answered at, once `kAnswers` passed.
template <class Driver, ProbeAnswers kAnswers>
std::optional<DriverBuilder> probe_at(I2cDevice& device, std::uint8_t address,
                                      const ProbeContext&) {
  if (!kAnswers(device, address)) return std::nullopt;
  return [address](std::unique_ptr<I2cDevice> d) -> std::unique_ptr<RgbController> {
    return std::make_unique<Driver>(std::move(d), address);
  };
}

// The address is used for the check only; this driver is constructed from the device alone, so
// probe_at(), which passes both, does not fit it.
std::optional<DriverBuilder> probe_gp102(I2cDevice& device, std::uint8_t address,
                                         const ProbeContext&) {
  if (!EvgaGp102Controller::signature_answers(device, address)) return std::nullopt;
  return [](std::unique_ptr<I2cDevice> d) -> std::unique_ptr<RgbController> {
    return std::make_unique<EvgaGp102Controller>(std::move(d));
  };
}

std::optional<DriverBuilder> probe_epic_x(I2cDevice& device, std::uint8_t address,
                                          const ProbeContext& context) {
  // The same check serves four other rows of the table, so a pass here doesn't identify this chip
  // by itself.
  if (!register_zero_answers(device, address)) return std::nullopt;
  // Boards whose subsystem device id reads carry the fourth channel.
  const bool four_zones = context.subsystem_device_known;
  return [address, four_zones](std::unique_ptr<I2cDevice> d) -> std::unique_ptr<RgbController> {
    return std::make_unique<PnyEpicXController>(std::move(d), address, four_zones);
  };
}

// The size is fixed by kRgbControllerKindCount: a row too many fails to compile, while a missing
// one leaves a value-initialised row at the end.
constexpr std::array<ControllerProbe, kRgbControllerKindCount> kControllerProbes{{
    {RgbControllerKind::EneGpu, &probe_ene},
    {RgbControllerKind::AuraGpuDirect,
     &probe_at<AuraDirectController, &AuraDirectController::signature_answers>},
    {RgbControllerKind::MsiGpu, &probe_msi<false>},
    {RgbControllerKind::MsiGpuV2, &probe_msi<true>},
    {RgbControllerKind::GigabyteFusionGpu,
     &probe_at<FusionController, &FusionController::signature_answers>},
    {RgbControllerKind::GigabyteFusion2Gpu,
     &probe_at<Fusion2Controller, &Fusion2Controller::signature_answers>},
    {RgbControllerKind::GigabyteFusion2Blackwell,
     &probe_at<Fusion2BlackwellController, &Fusion2BlackwellController::signature_answers>},
    {RgbControllerKind::EvgaGpuV1, &probe_at<EvgaPascalController, &register_zero_answers>},
    {RgbControllerKind::EvgaGpuV2, &probe_at<EvgaTuringController, &register_zero_answers>},
    {RgbControllerKind::EvgaGpuV3, &probe_at<EvgaAmpereController, &evga_ampere_firmware_answers>},
    {RgbControllerKind::EvgaGp102, &probe_gp102},
    {RgbControllerKind::PnyGpu, &probe_at<PnyTuringController, &register_zero_answers>},
    {RgbControllerKind::PnyLovelace, &probe_at<PnyLovelaceController, &register_zero_answers>},
    {RgbControllerKind::PnyArgbEpicX, &probe_epic_x},
    {RgbControllerKind::GalaxV1,
     &probe_at<GalaxV1Controller, &GalaxV1Controller::signature_answers>},
    {RgbControllerKind::GalaxV2,
     &probe_at<GalaxV2Controller, &GalaxV2Controller::signature_answers>},
    {RgbControllerKind::Colorful,
     &probe_at<ColorfulController, &ColorfulController::signature_answers>},
}};

}  // namespace

std::span<const ControllerProbe> controller_probes() { return kControllerProbes; }

// Returns the first row for `kind`, as a pointer into the static table that stays valid and must
// not be deleted, or null when there is none.
const ControllerProbe* find_controller_probe(RgbControllerKind kind) {
  const auto it = std::ranges::find(kControllerProbes, kind, &ControllerProbe::kind);
  return it == kControllerProbes.end() ? nullptr : &*it;
}

}  // namespace zorv::rgb
