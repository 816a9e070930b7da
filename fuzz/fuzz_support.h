// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

// A folder of this process's own in /dev/shm (memory, so that thousands of
// runs a second do not wear a disk), removed with its files at exit.
const std::string& PrivateFolder();

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A target's own check failed: says what (and a detail when there is one)
// and aborts, which the fuzzer and the replay report with the input.
[[noreturn]] void Fail(const char* what, const std::string& detail = {});
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz_support
