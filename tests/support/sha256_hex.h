#pragma once
// Test support: the name of a danger mark, the SHA-256 of a path in lowercase hex.
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace vesk_test {

inline std::string sha256_hex(const std::string &text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (unsigned char d : digest) {
    std::snprintf(byte, sizeof byte, "%02x", d);
    hex += byte;
  }
  return hex;
}

}  // namespace vesk_test
