#pragma once
// Names of the files a build leaves for the module: the storage image, and in the
// per-script directory the script list and one rule file per script, named by the list.
// The builder writes them under these names and the runtime opens them by the same ones.
#include <cstddef>

// The storage image that mkbin writes (the attach's image B under the installation
// directory).
inline constexpr const char *VESK_STORAGE_IMAGE = ".rules";

// The per-script directory's script list image, and the extension of its rule images.
inline constexpr const char *VESK_SCRIPT_LIST_IMAGE = "autorules.slist";
inline constexpr const char *VESK_SCRIPT_RULES_IMAGE_EXT = ".srule";

// Base name of a script's rule file, as mksbins writes it into the script list: this
// prefix and 64 lowercase hexadecimal digits (a SHA-256), 74 characters.
inline constexpr const char *VESK_SCRIPT_BASE_NAME_PREFIX = "autorules.";
inline constexpr std::size_t VESK_SCRIPT_BASE_NAME_PREFIX_LENGTH = 10;
inline constexpr std::size_t VESK_SCRIPT_BASE_NAME_LENGTH = VESK_SCRIPT_BASE_NAME_PREFIX_LENGTH + 64;
