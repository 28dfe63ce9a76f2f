// The preflight's readers: kernel versions, /proc/meminfo, proxy URLs and byte counts.
#include "hostapps/companion_preflight.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorv::hostapps {
namespace {

using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(PreflightReaders, KernelVersions) {
  // Leading text and suffixes around the digits are skipped, so "v6-rc.10" gives 6 and 10. The two
  // parts fail differently: 99999999999 doesn't fit 32 bits, which as a minor version gives 0 but
  // as a major version gives no result at all.
  const std::pair<std::string_view, Version> cases[] = {
      {"6.8.0-45-generic", std::pair{6u, 8u}},
      {" 5.15\n", std::pair{5u, 15u}},
      {"5", std::pair{5u, 0u}},
      {"v6-rc.10", std::pair{6u, 10u}},
      {"6.99999999999", std::pair{6u, 0u}},
      {"99999999999.1", std::nullopt},
      {"linux", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_kernel_version(text), want) << text;
}

TEST(PreflightReaders, MemAvailable) {
  // The label is found on a later line, and the count in kB is returned in bytes: 2048 * 1024 =
  // 2097152.
  EXPECT_EQ(parse_mem_available("MemTotal: 100 kB\nMemAvailable:    2048 kB\n"), 2048u * 1024);
  // 18014398509481984 is 2^54, so times 1024 it is 2^64, one more than the type holds. The result
  // stays at the maximum instead of wrapping to 0.
  EXPECT_EQ(parse_mem_available("MemAvailable: 18014398509481984 kB\n"),
            std::numeric_limits<std::uint64_t>::max());
  // This number is too large for 64 bits even before the multiplication, and ends at the same
  // maximum.
  EXPECT_EQ(parse_mem_available("MemAvailable: 99999999999999999999999 kB\n"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_mem_available("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(parse_mem_available("MemAvailable: kB\n"), std::nullopt);
  // The label must stand at the start of its line; one leading space is enough to miss it.
  EXPECT_EQ(parse_mem_available(" MemAvailable: 1 kB\n"), std::nullopt);
}

TEST(PreflightReaders, ProxyUrls) {
  // Without a port the scheme decides: 443 for https, and for "httpsx" too, 80 for http. The path
  // is dropped. A missing scheme, an empty host, an empty port, a port above 65535 and a bracketed
  // IPv6 address give no result.
  const std::pair<std::string_view, std::optional<ProxyAddress>> cases[] = {
      {"http://proxy:8080/v1", ProxyAddress{"proxy", 8080}},
      {"https://proxy/v1", ProxyAddress{"proxy", 443}},
      {"http://proxy", ProxyAddress{"proxy", 80}},
      {"httpsx://p", ProxyAddress{"p", 443}},
      {"proxy:8080", std::nullopt},
      {"http://:8080/", std::nullopt},
      {"http://p:/", std::nullopt},
      {"http://p:70000", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(split_proxy_url(url), want) << url;
}

TEST(PreflightReaders, Gibibytes) {
  // The unit is 2^30 bytes: 10737418240 / 1073741824 is exactly 10, and 1610612736 gives 1.5. One
  // decimal is printed even for zero.
  EXPECT_EQ(format_gib(10737418240u), "10.0 GiB");
  EXPECT_EQ(format_gib(0), "0.0 GiB");
  EXPECT_EQ(format_gib(1610612736u), "1.5 GiB");
}

}  // namespace
}  // namespace zorv::hostapps
