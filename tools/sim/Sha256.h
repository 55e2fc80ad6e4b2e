// SHA-256 of the received image, so a test can compare it with the image the tool sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class Sha256 {
public:
    void update(const std::uint8_t* data, std::size_t length);
    std::array<std::uint8_t, 32> finish();

    // Lower-case hex digest of `length` bytes.
    static std::string hex(const std::uint8_t* data, std::size_t length);

private:
    void block(const std::uint8_t* chunk);

    std::array<std::uint32_t, 8> m_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> m_pending{};
    std::size_t m_pendingLength = 0;
    std::uint64_t m_totalLength = 0;
};

} // namespace sim
