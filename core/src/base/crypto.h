#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

// Lowercase hexadecimal of bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// SHA-256 of a text or bytes, as 64 lowercase hex characters.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (uploads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string finish_hex();
    std::array<std::uint8_t, 32> finish();

private:
    void* ctx_;
};

// Bytes from the system's strong random source.
void random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID in the 36-character lowercase hyphenated form.
std::string uuid_v4();

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view data);

}  // namespace kestrova
