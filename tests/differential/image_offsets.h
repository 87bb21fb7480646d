#pragma once
// The offset form of a rules image: what two images of the same storage have in common
// wherever their first build buffer lay.
//
// An image holds the first build's bytes as they were in memory, so every stored address
// is that build's own absolute address (and the CRC covers them). The relocation records
// say where those addresses stand and which offset each points to; replacing each stored
// address by its target offset, and leaving the CRC out, gives bytes that depend only on
// the storage. Written from the file format alone, apart from the tool's image code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk_differential {

// The image in offset form: magic, data length and relocation count as stored, every
// relocation record, then the descrambled data with each stored address replaced by its
// 8-byte little-endian target offset. Nullopt when the bytes are not a whole image (a
// short or long file, a record outside the data): such a file is compared byte for byte.
std::optional<std::vector<unsigned char>> offset_form(const std::string &file, unsigned char key);

}  // namespace vesk_differential
