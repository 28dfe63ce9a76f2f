// The pcie module: the kernel's AER counters of every GPU's PCI function (cmd:pcie_aer) and
// in-process copy bandwidth through the CUDA driver (cmd:pcie_bandwidth). No state, no
// background tasks.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/module.h"
#include "gpu/cuda_bw.h"
#include "gpu/pcie.h"

namespace zorv::pcie {

inline constexpr std::uint64_t kUnderLoadVramMib = 1024;

class PcieModule final : public TableModule<PcieModule> {
  boost::asio::awaitable<HandlerResult> aer(Call call);
  boost::asio::awaitable<HandlerResult> bandwidth(Call call);

 public:
  static constexpr std::string_view kName = "pcie";
  static constexpr Command kCommands[] = {{"cmd:pcie_aer", &PcieModule::aer},
                                          {"cmd:pcie_bandwidth", &PcieModule::bandwidth}};

  explicit PcieModule(std::filesystem::path sysfs_root = gpu::kPciDevicesRoot,
                      std::string cuda_library = cuda::kLibraryName)
      : sysfs_root_(std::move(sysfs_root)), cuda_library_(std::move(cuda_library)) {}

  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  std::filesystem::path sysfs_root_;
  std::string cuda_library_;
};

}  // namespace zorv::pcie
