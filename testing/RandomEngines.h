// The test programs' random engines are compiled once, with the
// configuration's optimisation, in keepline_test_random: the programs' own
// sources are compiled without it, and drawing their inputs' noise through
// the engines' template code there was an eighth of the sanitizer build's
// test time. Every test source sees these declarations through the test
// programs' precompiled header; the engines' numbers are the standard's.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>

extern template class std::mersenne_twister_engine<std::uint_fast32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff,
                                                    7, 0x9d2c5680, 15, 0xefc60000, 18, 1812433253>;
extern template class std::mersenne_twister_engine<std::uint_fast64_t, 64, 312, 156, 31, 0xb5026f5aa96619e9ULL, 29,
                                                    0x5555555555555555ULL, 17, 0x71d67fffeda60000ULL, 37,
                                                    0xfff7eee000000000ULL, 43, 6364136223846793005ULL>;

static_assert(std::is_same_v<std::mt19937,
                             std::mersenne_twister_engine<std::uint_fast32_t, 32, 624, 397, 31, 0x9908b0df, 11,
                                                          0xffffffff, 7, 0x9d2c5680, 15, 0xefc60000, 18, 1812433253>>);
static_assert(std::is_same_v<std::mt19937_64,
                             std::mersenne_twister_engine<std::uint_fast64_t, 64, 312, 156, 31, 0xb5026f5aa96619e9ULL,
                                                          29, 0x5555555555555555ULL, 17, 0x71d67fffeda60000ULL, 37,
                                                          0xfff7eee000000000ULL, 43, 6364136223846793005ULL>>);
