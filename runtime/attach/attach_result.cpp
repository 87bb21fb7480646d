// The last attach's outcome in words. Operators read these lines in a log when protection is
// off, so each names the file or directory concerned and what to do is plain from it.
#include "attach_result.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the outcome of the last attach into one line of text. The attach first notes the deciding
// step with its path and errno, then the result it returned. A later request for a result's text
// gets the detailed line only if that result equals the noted one, and a fixed phrase otherwise.
// The note and the text buffer are single static objects, so each new note replaces the one
// before.
struct AttachNote {
  AttachStep step = AttachStep::none;
  int result = -1;
  int error = 0;
  char path[VESK_PATH_SIZE] = {};
};

AttachNote g_note;
// Twice the path size leaves room for the words around a full-length path; the next formatted text
// overwrites this one.
char g_text[2 * VESK_PATH_SIZE];

const char *generic_text(int result) {
  switch (result) {
    case VESK_ATTACH_OK:
      return "attached";
    case VESK_ATTACH_NO_LOCK_FILE:
      return "lock file missing";
    case VESK_ATTACH_NO_STORAGE:
      return "no storage could be attached";
    case VESK_ATTACH_NO_ROOT:
      return "storage refused: no root record";
    case VESK_ATTACH_LOCK_FAILED:
      return "lock refused";
    default:
      return nullptr;
  }
}

}  // namespace

void vesk_note_attach_step(AttachStep step, const char *path, int error) {
  g_note.step = step;
  // Clears the earlier result, so the step must be noted before the result, or the result is lost.
  g_note.result = -1;
  g_note.error = error;
  // Copies the path, cut to fit if too long; null becomes an empty string.
  std::snprintf(g_note.path, sizeof g_note.path, "%s", path != nullptr ? path : "");
}

void vesk_note_attach_result(int result) { g_note.result = result; }

extern "C" const char *vesk_attach_result_text(int result) {
  const char *generic = generic_text(result);
  if (generic == nullptr) {
    std::snprintf(g_text, sizeof g_text, "unknown attach result %d", result);
    return g_text;
  }
  if (g_note.result != result) return generic;
  const char *path = g_note.path;
  const char *dir = vesk_get_install_dir();
  // There is no default case: a new step without its own case would return whatever g_text held
  // before.
  switch (g_note.step) {
    case AttachStep::none:
      return generic;
    case AttachStep::attached_image:
      std::snprintf(g_text, sizeof g_text, "attached %s (image)", path);
      break;
    case AttachStep::attached_dump:
      std::snprintf(g_text, sizeof g_text, "attached %s (memory-map dump)", path);
      break;
    case AttachStep::attached_database:
      std::snprintf(g_text, sizeof g_text, "attached %s (version-2 pattern database)", path);
      break;
    case AttachStep::no_image:
      std::snprintf(g_text, sizeof g_text, "no storage: no .rules under %s (nor sigs/PA_RULES_VERSION/.rules)", dir);
      break;
    case AttachStep::lock_file_missing:
      std::snprintf(g_text, sizeof g_text, "lock file missing: %s (images are restored only under it)", path);
      break;
    case AttachStep::lock_refused:
      // Uses the errno saved with the step, since later calls may have changed the current one.
      std::snprintf(g_text, sizeof g_text, "lock refused: %s: %s", path, std::strerror(g_note.error));
      break;
    case AttachStep::image_refused:
      std::snprintf(g_text, sizeof g_text, "storage refused: %s failed its checks (damaged, truncated or not an image)",
                    path);
      break;
    case AttachStep::no_root:
      std::snprintf(g_text, sizeof g_text, "storage refused: %s holds no root record", path);
      break;
  }
  return g_text;
}
