// The generator's random source: small, fast and the same everywhere, unlike
// the standard distributions, so that the same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace marathon_gen {

class random_source {
public:
    explicit random_source(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [low, high].
    int between(int low, int high) {
        return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1));
    }
    bool chance(double probability) {
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
    }
    // Each of the bits in `candidates` set with the given probability.
    uint32_t bits(uint32_t candidates, double probability) {
        uint32_t chosen = 0;
        for (uint32_t bit = 1; bit != 0 && bit <= candidates; bit <<= 1)
            if ((candidates & bit) && chance(probability)) chosen |= bit;
        return chosen;
    }
    template <typename T>
    const T& pick(const std::vector<T>& choices) {
        return choices[next() % choices.size()];
    }

private:
    uint64_t state_;
};

}  // namespace marathon_gen
