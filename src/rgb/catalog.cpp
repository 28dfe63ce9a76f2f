/*
 * Holds the constant board table and hands it out as a span. Rows pair a PCI subsystem vendor and
 * device id with an i2c address and a controller kind. Nothing here searches the table or touches
 * hardware: choosing rows and probing are left to callers of rgb_board_catalog.
 */
#include "rgb/catalog.h"

#include <array>

namespace zorv::rgb {

namespace {

using CatalogKind = RgbControllerKind;

// Within a vendor, exact-board rows come before the rows with device id 0, so a front-to-back scan
// meets the specific match first: for 0x1458 with 0x4044 it reaches address 0x63 before the vendor
// rows at 0x75 and 0x50. Several rows may share a vendor and device id 0, as 0x1043 does at 0x67,
// 0x29 and 0x2A, so those ids alone do not settle the address or kind. Keep the array size equal
// to the number of rows: too many rows fail to compile, while too few leave blank rows at the end.
constexpr std::array<RgbBoardCatalogEntry, 26> kBoardCatalog{{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0, 0x1043, 0x889C, 0x67, CatalogKind::EneGpu, false},
    {"ASUS TUF RTX 4090 Gaming OC", 0, 0x1043, 0x889A, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0, 0x1043, 0x8934, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0, 0x1043, 0x88BF, 0x67, CatalogKind::EneGpu, false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0, 0x1043, 0x8962, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0, 0x1043, 0x89E3, 0x67, CatalogKind::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", 0, 0x1043, 0x89EE, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0, 0x1043, 0x89DE, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0, 0x1043, 0x8A61, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0, 0x1043, 0x87AF, 0x67, CatalogKind::EneGpu, false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0, 0x1043, 0x8874, 0x67, CatalogKind::EneGpu, false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0, 0x1043, 0x896D, 0x67, CatalogKind::EneGpu,
     false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table", 0, 0x1043,
     0, 0x67, CatalogKind::EneGpu, false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 1, 0x1043, 0, 0x29,
     CatalogKind::AuraGpuDirect, false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 1, 0x1043, 0, 0x2A,
     CatalogKind::AuraGpuDirect, false},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 1, 0x1462,
     0, 0x68, CatalogKind::MsiGpu, false},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63", 5, 0x1458, 0x4044,
     0x63, CatalogKind::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 1, 0x1458, 0, 0x75,
     CatalogKind::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 5, 0x1458, 0,
     0x50, CatalogKind::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 1, 0x3842, 0, 0x2D,
     CatalogKind::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 1, 0x3842, 0, 0x49,
     CatalogKind::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 3, 0x196E,
     0, 0x60, CatalogKind::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", 1, 0x196E, 0, 0x49, CatalogKind::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 1, 0x10DE, 0, 0x51,
     CatalogKind::GalaxV2, false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 1, 0x10DE, 0, 0x23,
     CatalogKind::GalaxV1, false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 1, 0x7377, 0, 0x61, CatalogKind::Colorful,
     false},
}};

}  // namespace

// The span points straight at the static table, so it copies nothing and stays valid for the whole
// run.
std::span<const RgbBoardCatalogEntry> rgb_board_catalog() { return kBoardCatalog; }

}  // namespace zorv::rgb
