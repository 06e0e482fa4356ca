// The USB identifiers of the maker's devices and of the transceiver's audio codec
// (configuration values: the readiness probe and the spectrum feed compare with them).
#pragma once
#include <cstdint>

constexpr uint16_t kZrvVendorId = 0x1fc9;     // the maker's vendor identifier
constexpr uint16_t kOxaProductId = 0x8a0e;    // the transceiver
constexpr uint16_t kM2ProductId = 0x8a02;     // receiver model M2 (not served)
constexpr uint16_t kM1ProductId = 0x8a01;     // receiver model M1 (not served)
constexpr uint16_t kCodecVendorId = 0x0d8c;   // C-Media
constexpr uint16_t kCodecProductId = 0x01af;
