/*
 * Derives key bytes from a passphrase and a salt with bcrypt_pbkdf, the scheme of encrypted
 * OpenSSH private keys. BcryptPbkdf hashes passphrase and salt with SHA-512, runs BcryptHash once
 * per round for each 32-byte block, and spreads the blocks over the key. BcryptHash keys its own
 * copy of the Blowfish state through Expand and encrypts a fixed text with it. The starting state
 * is computed from pi on first use and then shared read-only by all calls.
 */
#include "BcryptPbkdf.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace SSH2
{
namespace
{
// The layout matters: the 1042 words of pi fill p first and then the boxes in order.
struct BlowfishState
{
    std::uint32_t p[18];
    std::uint32_t s[4][256];
};

// Blowfish starts from the fractional part of pi: 1042 words, P first, then the four S-boxes. They are computed
// once with Machin's formula, pi = 16 atan(1/5) - 4 atan(1/239), in fixed point with guard bits.
bool ComputePiState(BlowfishState& state)
{
    constexpr int kWords = 18 + 4 * 256;
    constexpr int kBits = kWords * 32;
    // Each division rounds down. For x = 5 a term shrinks 25-fold per step, which makes roughly
    // 7,200 terms, and their summed error stays far below 64 bits.
    constexpr int kGuard = 64;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* pi = BN_new();
    BIGNUM* term = BN_new();
    BIGNUM* part = BN_new();
    BIGNUM* sum = BN_new();
    bool ok = ctx != nullptr && pi != nullptr && term != nullptr && part != nullptr && sum != nullptr;
    // Leaves factor times atan(1/x) in sum. Each step hangs on ok, so after a first failure the
    // remaining ones do nothing.
    auto arctan = [&](BN_ULONG x, BN_ULONG factor) {
        // sum_k (-1)^k / ((2k+1) x^(2k+1)), scaled by 2^(kBits+kGuard).
        if (ok)
            BN_zero(sum);
        // BN_div_word answers the remainder, or all ones on error; a remainder of these small
        // divisors cannot have that value.
        ok = ok && BN_set_word(term, 1) == 1 && BN_lshift(term, term, kBits + kGuard) == 1 &&
             BN_div_word(term, x) != static_cast<BN_ULONG>(-1);
        // term carries 1/x^(2k+1) and part the same divided by 2k+1: for x = 5 first 1/5, then
        // 1/125 and 1/375. Integer division brings term to zero in the end, which stops the loop.
        for (BN_ULONG k = 0; ok && !BN_is_zero(term); ++k)
        {
            ok = BN_copy(part, term) != nullptr && BN_div_word(part, 2 * k + 1) != static_cast<BN_ULONG>(-1) &&
                 ((k % 2 == 0) ? BN_add(sum, sum, part) : BN_sub(sum, sum, part)) == 1 &&
                 BN_div_word(term, x * x) != static_cast<BN_ULONG>(-1);
        }
        ok = ok && BN_mul_word(sum, factor) == 1;
    };
    if (ok)
        BN_zero(pi);
    arctan(5, 16);
    ok = ok && BN_add(pi, pi, sum) == 1;
    arctan(239, 4);
    ok = ok && BN_sub(pi, pi, sum) == 1;
    // Drop the integer part 3 and the guard bits.
    BIGNUM* three = BN_new();
    ok = ok && three != nullptr && BN_set_word(three, 3) == 1 && BN_lshift(three, three, kBits + kGuard) == 1 &&
         BN_sub(pi, pi, three) == 1 && BN_rshift(pi, pi, kGuard) == 1;
    std::vector<std::uint8_t> bytes(kWords * 4);
    // Padding to the full 4168 bytes keeps word 0 at byte 0 whatever the size of the number.
    ok = ok && BN_bn2binpad(pi, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    BN_free(three);
    BN_free(sum);
    BN_free(part);
    BN_free(term);
    BN_free(pi);
    BN_CTX_free(ctx);
    if (!ok)
        return false;
    std::uint32_t* words = &state.p[0];
    for (int i = 0; i < kWords; ++i)
    {
        std::uint32_t word = (std::uint32_t(bytes[4 * i]) << 24) | (std::uint32_t(bytes[4 * i + 1]) << 16) |
                             (std::uint32_t(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
        // Word 18 lands in s[0][0]; word 1041 gives 1023, hence s[3][255].
        if (i < 18)
            words[i] = word;
        else
            state.s[(i - 18) / 256][(i - 18) % 256] = word;
    }
    // The first and last words of the well-known initial state prove the digits.
    return state.p[0] == 0x243F6A88 && state.s[3][255] == 0x3AC372E6;
}

const BlowfishState* InitialState()
{
    static BlowfishState state;
    static bool ok = false;
    static std::once_flag once;
    // Concurrent first callers wait here for the one computation. A failure is remembered as well,
    // and later calls get null without another try.
    std::call_once(once, [] { ok = ComputePiState(state); });
    return ok ? &state : nullptr;
}

// Each byte of x picks a word from its own box. The sums wrap at 32 bits, and the order add, xor,
// add is part of the cipher.
inline std::uint32_t F(const BlowfishState& c, std::uint32_t x)
{
    return ((c.s[0][x >> 24] + c.s[1][(x >> 16) & 0xFF]) ^ c.s[2][(x >> 8) & 0xFF]) + c.s[3][x & 0xFF];
}

void Encipher(const BlowfishState& c, std::uint32_t& left, std::uint32_t& right)
{
    std::uint32_t l = left ^ c.p[0];
    std::uint32_t r = right;
    // Does two rounds per pass with the halves trading roles instead of being swapped; passes use
    // p[1] to p[16]. The crossed assignment after the loop makes up for the missing swap.
    for (int i = 1; i <= 16; i += 2)
    {
        r ^= F(c, l) ^ c.p[i];
        l ^= F(c, r) ^ c.p[i + 1];
    }
    left = r ^ c.p[17];
    right = l;
}

// Reads four bytes big-endian and wraps round at the end: from bytes a b c come abca, then bcab.
// The position carries over between calls, and length must not be 0.
std::uint32_t StreamWord(const std::uint8_t* data, std::size_t length, std::size_t& at)
{
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
    {
        word = (word << 8) | data[at];
        at = (at + 1) % length;
    }
    return word;
}

// The expensive key schedule; with data null it is the plain ("expand0") form.
void Expand(BlowfishState& c, const std::uint8_t* data, std::size_t dataLength, const std::uint8_t* key,
            std::size_t keyLength)
{
    std::size_t at = 0;
    // The 18 words take 72 bytes, so a 64-byte key starts again from its beginning at word 16.
    for (std::uint32_t& word : c.p)
        word ^= StreamWord(key, keyLength, at);
    at = 0;
    std::uint32_t left = 0, right = 0;
    // left and right carry over from one call to the next, and each result is stored in the state
    // that the next Encipher uses. The order of the fills below is therefore part of the
    // algorithm.
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
        if (data != nullptr)
        {
            left ^= StreamWord(data, dataLength, at);
            right ^= StreamWord(data, dataLength, at);
        }
        Encipher(c, left, right);
        a = left;
        b = right;
    };
    for (int i = 0; i < 18; i += 2)
        next(c.p[i], c.p[i + 1]);
    for (auto& box : c.s)
        for (int k = 0; k < 256; k += 2)
            next(box[k], box[k + 1]);
}

void BcryptHash(const BlowfishState& initial, const std::uint8_t* sha2pass, const std::uint8_t* sha2salt,
                std::uint8_t* out)
{
    static const char kCipherText[] = "OxychromaticBlowfishSwatDynamite";
    // Works on a copy, as the initial state is shared by all callers.
    BlowfishState state = initial;
    Expand(state, sha2salt, 64, sha2pass, 64);
    // 64 repetitions, each with the salt before the password; the other order would give a
    // different key.
    for (int i = 0; i < 64; ++i)
    {
        Expand(state, nullptr, 0, sha2salt, 64);
        Expand(state, nullptr, 0, sha2pass, 64);
    }
    std::uint32_t data[8];
    std::size_t at = 0;
    // Reads exactly the 32 characters as eight words; the terminating zero is left out.
    for (std::uint32_t& word : data)
        word = StreamWord(reinterpret_cast<const std::uint8_t*>(kCipherText), 32, at);
    for (int i = 0; i < 64; ++i)
        for (int block = 0; block < 8; block += 2)
            Encipher(state, data[block], data[block + 1]);
    // The words were read big-endian but are written with the low byte first, as bcrypt_pbkdf
    // defines it; other implementations agree only with this order.
    for (int i = 0; i < 8; ++i)
    {
        out[4 * i + 3] = static_cast<std::uint8_t>(data[i] >> 24);
        out[4 * i + 2] = static_cast<std::uint8_t>(data[i] >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(data[i] >> 8);
        out[4 * i] = static_cast<std::uint8_t>(data[i]);
    }
    // OPENSSL_cleanse is used since a compiler may drop a memset on memory about to go out of
    // scope.
    OPENSSL_cleanse(&state, sizeof state);
    OPENSSL_cleanse(data, sizeof data);
}

bool Sha512(const std::uint8_t* data, std::size_t length, std::uint8_t* out)
{
    unsigned int written = 0;
    return EVP_Digest(data, length, out, &written, EVP_sha512(), nullptr) == 1 && written == 64;
}
}

bool BcryptPbkdf(std::string_view passphrase, const std::uint8_t* salt, std::size_t saltLength, unsigned rounds,
                 std::uint8_t* key, std::size_t keyLength)
{
    const BlowfishState* initial = InitialState();
    // Key and salt may each be 1 to 1024 bytes long. A refusal here leaves key untouched; after a
    // later failure it may be partly written, so a caller must discard it on false.
    if (initial == nullptr || rounds < 1 || keyLength == 0 || keyLength > 32 * 32 || saltLength == 0 ||
        saltLength > 1024)
        return false;
    // stride is the number of 32-byte blocks needed and amount the bytes taken from each, both
    // rounded up: 48 key bytes give stride 2 and amount 24.
    std::size_t stride = (keyLength + 31) / 32;
    std::size_t amount = (keyLength + stride - 1) / stride;
    std::uint8_t sha2pass[64], sha2salt[64], block[32], result[32];
    std::vector<std::uint8_t> countSalt(salt, salt + saltLength);
    countSalt.resize(saltLength + 4);
    bool ok = Sha512(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size(), sha2pass);
    std::size_t remaining = keyLength;
    for (std::uint32_t count = 1; ok && remaining > 0; ++count)
    {
        // The block number, counted from 1, follows the salt big-endian, so each block starts from
        // a different hash.
        countSalt[saltLength] = static_cast<std::uint8_t>(count >> 24);
        countSalt[saltLength + 1] = static_cast<std::uint8_t>(count >> 16);
        countSalt[saltLength + 2] = static_cast<std::uint8_t>(count >> 8);
        countSalt[saltLength + 3] = static_cast<std::uint8_t>(count);
        ok = Sha512(countSalt.data(), countSalt.size(), sha2salt);
        BcryptHash(*initial, sha2pass, sha2salt, block);
        std::memcpy(result, block, sizeof result);
        // The first round is done above, so this runs rounds - 1 times. Each round takes the hash
        // of the previous block as its salt, and the results are xored together.
        for (unsigned round = 1; ok && round < rounds; ++round)
        {
            ok = Sha512(block, sizeof block, sha2salt);
            BcryptHash(*initial, sha2pass, sha2salt, block);
            for (std::size_t i = 0; i < sizeof result; ++i)
                result[i] ^= block[i];
        }
        std::size_t taken = std::min(amount, remaining);
        std::size_t i = 0;
        for (; i < taken; ++i)
        {
            // Interleaves the blocks: with stride 2 the first fills bytes 0, 2, 4 and the second
            // 1, 3, 5.
            std::size_t destination = i * stride + (count - 1);
            if (destination >= keyLength)
                break;
            key[destination] = result[i];
        }
        // Subtracts what was really stored, not taken. For 97 bytes stride is 4 and amount 25: the
        // first block stores 25 and the next two stop at 24, which leaves 24 for the fourth.
        remaining -= i;
    }
    OPENSSL_cleanse(sha2pass, sizeof sha2pass);
    OPENSSL_cleanse(sha2salt, sizeof sha2salt);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(result, sizeof result);
    return ok;
}
}
