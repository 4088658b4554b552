#include "SSH2/PrimeTable.h"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

namespace SSH2
{
bool PrimeTable::Load(const std::string& path, std::string& warning)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::vector<PrimeGroup> groups;
    std::string line;
    unsigned skipped = 0;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string time, generator, modulus;
        unsigned type = 0, tests = 0, tries = 0, size = 0;
        // Type 2 is a safe prime; tests must include Miller-Rabin (bit 4).
        if (!(fields >> time >> type >> tests >> tries >> size >> generator >> modulus) || type != 2 ||
            (tests & 4) == 0 || size < 1023 || size > 8191 ||
            modulus.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        {
            ++skipped;
            continue;
        }
        groups.push_back({size + 1, generator, modulus});
    }
    if (skipped != 0)
        warning = std::to_string(skipped) + " line(s) of the primes file were not usable and were skipped.";
    if (groups.empty())
        return false;
    m_groups = std::move(groups);
    return true;
}

const PrimeGroup* PrimeTable::Choose(std::uint32_t min, std::uint32_t n, std::uint32_t max) const
{
    const PrimeGroup* best = nullptr;
    std::uint32_t bestDistance = 0;
    unsigned ties = 0;
    for (const PrimeGroup& group : m_groups)
    {
        if (group.bits < min || group.bits > max)
            continue;
        std::uint32_t distance = group.bits > n ? group.bits - n : n - group.bits;
        if (best == nullptr || distance < bestDistance)
        {
            best = &group;
            bestDistance = distance;
            ties = 1;
        }
        else if (distance == bestDistance)
        {
            unsigned char pick = 0;
            RAND_bytes(&pick, 1);
            if (pick % ++ties == 0)
                best = &group;
        }
    }
    return best;
}
}
