#pragma once
// Putting a checked output in place. Every output is written under its final name +
// VESK_RAW_SUFFIX (a temporary output, temporary_outputs.h), restore-tested, and only then
// published under its final name.
#include <string>
#include <string_view>

inline constexpr std::string_view VESK_RAW_SUFFIX = ".raw";

// The temporary name of an output.
inline std::string vesk_raw_name(std::string_view final_name) {
  return std::string(final_name) + std::string(VESK_RAW_SUFFIX);
}

// Gives the temporary output raw its final mode (0644), flushes it to disk and renames it
// to final_name, which an earlier file of that name gives up in one step, so the name never
// stands empty or unreadable; then raw is no temporary output any more. The directory is
// not flushed: the caller flushes it (vesk_fsync_parent_directory) once the renames that
// must reach the disk before the next are made. A failed flush is reported like a failed
// rename, and the old file stays: the process ends with
// "<number> Can't rename <raw> to <final_name> (Errno:<errno>, <text>)", number being the
// caller's message number, e.g. "[0202]".
void vesk_publish_output(const char *raw, const char *final_name, const char *number);
