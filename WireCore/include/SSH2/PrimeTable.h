#pragma once
// The safe primes for Diffie-Hellman group exchange, read from a file in the moduli format: per line
// "time type tests tries size generator modulus", size being the modulus bits minus one, modulus in hex.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SSH2
{
struct PrimeGroup
{
    std::uint32_t bits = 0;
    std::string generatorHex;
    std::string modulusHex;
};

class PrimeTable
{
public:
    // Reads the file; false when it cannot be read or holds no usable group. warning receives a note about
    // lines that were skipped.
    bool Load(const std::string& path, std::string& warning);
    bool IsEmpty() const { return m_groups.empty(); }
    // RFC 4419 section 3: a group between min and max bits, the nearest to n; chosen at random among equals.
    const PrimeGroup* Choose(std::uint32_t min, std::uint32_t n, std::uint32_t max) const;

private:
    std::vector<PrimeGroup> m_groups;
};
}
