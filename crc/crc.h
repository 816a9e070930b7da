// The two checksums the library's files carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc {

// CRC-32 (the reflected 0xEDB88320 polynomial, as zip and PNG use it) of
// len bytes, continuing from the CRC-32 of what came before them (0 for a
// start): Crc32(b, m, Crc32(a, n)) is the checksum of a then b. Eight bytes
// a step: a step of the history of an import of 100,000 patches is 18 MB
// to check when it is written and again when it is read.
uint32_t Crc32(const uint8_t* data, size_t len, uint32_t crc = 0);

// The CRC-32C (Castagnoli) register after len more bytes, without the
// inversions at the start and the end, which the caller makes
// (~Crc32c(~0u, p, n) is the usual checksum of p). In the processor's own
// instruction where it has it: a record's check on every read costs a few
// nanoseconds, not the hundred of a table.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t len);

}  // namespace crc
