#pragma once
// Records inside a region start at any byte address (chunk headers are 11 bytes and carry
// no padding). Every read or write of a stored field goes through these helpers or through
// a packed record type (VESK_PACKED), never through a plain aligned pointer.
#include <cstdint>
#include <cstring>
#include <type_traits>

#define VESK_PACKED __attribute__((packed))

namespace vesk {

template <class T>
inline T load(const void *p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(void *p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

// Field access at a byte offset from a record's start.
template <class T>
inline T load_at(const void *base, std::size_t off) {
  return load<T>(static_cast<const unsigned char *>(base) + off);
}

template <class T>
inline void store_at(void *base, std::size_t off, T v) {
  store<T>(static_cast<unsigned char *>(base) + off, v);
}

// A field of a packed record, copied out, for whatever takes its argument by reference (an
// assertion, a container's push_back): a reference bound to the field itself is misaligned.
template <class T>
constexpr T by_value(T v) {
  return v;
}

// Element i of an array of pointers that may itself sit at an odd address.
template <class T>
inline T *load_ptr(const void *array, std::size_t i) {
  return load<T *>(static_cast<const unsigned char *>(array) + i * sizeof(void *));
}

template <class T>
inline void store_ptr(void *array, std::size_t i, T *p) {
  store<T *>(static_cast<unsigned char *>(array) + i * sizeof(void *), p);
}

}  // namespace vesk
