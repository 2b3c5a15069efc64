// The values of loadrun's options as a run takes them: times to the millisecond and flood write
// sizes in bytes. Kept apart from main so that the conversions can be tested as they are.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace loadrun {

// Seconds to the millisecond, rounded up: a time given above 0 never becomes 0.
std::chrono::milliseconds milliseconds_of(double seconds);

// A write size for loadflood: a whole number of bytes, with K, M or G (binary), from 1 to 1G;
// nullopt for anything else.
std::optional<unsigned long long> write_size_bytes(const std::string& text);

}  // namespace loadrun
