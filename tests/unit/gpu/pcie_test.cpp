/*
 * Checks how PCI addresses are normalised, how the text of an AER counter file becomes a total
 * with details, and how both feed the per-GPU report and the 32-bit sums. The fixture pairs a fake
 * NVML inventory, which supplies the bus ids, with a temp directory laid out like sysfs, which
 * holds the counter files. A GPU finds its files through the normalised bus id, so the directory
 * names here must be in that form.
 */
#include "gpu/pcie.h"

#include <gtest/gtest.h>

#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

TEST(PciBdf, Normalization) {
  // The domain ends up as four lower-case hex digits: a short one is padded and a long one keeps
  // its last four, so 10000 becomes 0000. Surrounding white space is dropped.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"0:3b:00.0", "0000:3b:00.0"},
      {"10000:3b:00.0", "0000:3b:00.0"},
      {"  0000:AF:00.1\n", "0000:af:00.1"},
      {"3b:00.0", std::nullopt},         // two parts
      {"0000:3b:00.0/x", std::nullopt},  // a character outside the address alphabet
      {"0000:3g:00.0", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_pci_bdf(in), want) << in.value_or("-");
}

TEST(AerCounters, TotalSaturatesInsteadOfWrapping) {
  // Two counters at the 64-bit maximum: a wrapped sum would report a broken link as nearly clean.
  auto counters = parse_aer_counters("A 18446744073709551615\nB 5\nA 0\n");
  // The maximum plus 5 does not fit in 64 bits, so the total stays at the maximum.
  EXPECT_EQ(counters.at("total").as_uint64(), 18446744073709551615u);
  // The later zero for A does not replace its value, because zero counters are left out of the
  // details.
  EXPECT_JSON_EQ(counters.at("details"), R"({"A": 18446744073709551615, "B": 5})");
}

class PcieAer : public ::testing::Test {
 protected:
  // GPU 0 has counters, GPU 1 has no bus id, GPU 2 no device directory, GPU 3 an address that is
  // too long to be a device name, GPU 4 a directory without counter files.
  test::FakeNvml nvml_{R"({"gpus": [
    {"uuid": "GPU-a", "pci_bus_id": "00000000:17:00.0", "memory": {"total": 1073741824, "used": 0, "free": 1073741824}},
    {"uuid": "GPU-b", "memory": {"total": 1073741824, "used": 0, "free": 1073741824}},
    {"uuid": "GPU-c", "pci_bus_id": "00000000:18:00.0", "memory": {"total": 1073741824, "used": 0, "free": 1073741824}},
    {"uuid": "GPU-d", "pci_bus_id": "00000000:19:00.0.0000", "memory": {"total": 1073741824, "used": 0, "free": 1073741824}},
    {"uuid": "GPU-e", "pci_bus_id": "00000000:1a:00.0", "memory": {"total": 1073741824, "used": 0, "free": 1073741824}}]})"};
  test::TempDir sysfs_;

  void SetUp() override {
    sysfs_.write("0000:17:00.0/aer_dev_correctable", "RxErr 2\nBadTLP 0\nTimeout\n");
    // A repeated name adds each value to the total but keeps the last one in the details: 1 + 4 +
    // 3 = 8, with Undefined at 3. The negative value is skipped.
    sysfs_.write("0000:17:00.0/aer_dev_nonfatal", "Undefined 1\nDLP 4\nUndefined 3\nx -1\n");
    std::filesystem::create_directories(sysfs_ / "0000:1a:00.0");
  }
};

TEST_F(PcieAer, EveryElementShape) {
  auto backend = nvml_.load();
  EXPECT_JSON_EQ(pcie_read_aer(*backend, sysfs_.path()), R"({"available": true, "gpus": [
    {"bdf": "0000:17:00.0", "exists": true,
     "correctable": {"available": true, "total": 2, "details": {"RxErr": 2}},
     "nonfatal": {"available": true, "total": 8, "details": {"Undefined": 3, "DLP": 4}},
     "fatal": {"available": false}, "index": 0, "available": true},
    {"index": 1, "available": false},
    {"bdf": "0000:18:00.0", "exists": false, "index": 2, "available": true},
    {"bdf": "0000:19:00.0.0000", "exists": false, "error": "invalid PCI address", "index": 3,
     "available": true},
    {"bdf": "0000:1a:00.0", "exists": true, "correctable": {"available": false},
     "nonfatal": {"available": false}, "fatal": {"available": false}, "index": 4,
     "available": true}]})");
}

TEST_F(PcieAer, InventoryFailureIsAnEmptyList) {
  test::FakeNvml broken(R"({"fail": {"nvmlDeviceGetCount_v2": 999}})");
  auto backend = broken.load();
  // A failed device count still reports available as true; the totals are then absent, not zero.
  EXPECT_JSON_EQ(pcie_read_aer(*backend, sysfs_.path()), R"({"available": true, "gpus": []})");
  EXPECT_EQ(pcie_aer_totals(*backend, {}, sysfs_.path()), std::nullopt);
}

TEST_F(PcieAer, TotalsSumReadableCountersOfTheChosenGpus) {
  sysfs_.write("0000:18:00.0/aer_dev_correctable", "A 4\n");
  auto backend = nvml_.load();
  // GPU 0: correctable 2, nonfatal 8; GPU 2: correctable 4; nobody has a fatal file.
  EXPECT_EQ(pcie_aer_totals(*backend, {}, sysfs_.path()), (AerTotals{6, 8, std::nullopt}));
  const std::uint32_t only_two[] = {2};
  // An index list restricts the sum to those GPUs, while the empty list above takes them all.
  EXPECT_EQ(pcie_aer_totals(*backend, only_two, sysfs_.path()),
            (AerTotals{4, std::nullopt, std::nullopt}));
  const std::uint32_t only_four[] = {4};
  // GPU 4 has a directory but no counter file, so the whole result is absent.
  EXPECT_EQ(pcie_aer_totals(*backend, only_four, sysfs_.path()), std::nullopt);
  // Each sum is clamped to 32 bits.
  sysfs_.write("0000:18:00.0/aer_dev_correctable", "A 18446744073709551615\n");
  EXPECT_EQ(pcie_aer_totals(*backend, {}, sysfs_.path())->correctable, 4294967295u);
}

}  // namespace
}  // namespace zorv::gpu
