#pragma once
// Secrets in memory. A buffer that held a key is overwritten before it is
// released, through a wipe the optimiser may not drop as a dead store.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::platform::secret {

// Overwrites the bytes with zeros (explicit_bzero).
void secure_wipe(std::span<std::uint8_t> buffer) noexcept;
void secure_wipe(std::span<char> buffer) noexcept;
// The whole allocation of the string (its capacity, not only its length:
// a moved-from or shortened string still holds old bytes), then empties it.
void secure_wipe(std::string& text) noexcept;
void secure_wipe(std::vector<std::string>& texts) noexcept;
// The allocation of the vector, then empties it.
void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept;

}  // namespace vorn::platform::secret
