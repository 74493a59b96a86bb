/*
 * Returns the version and manifest location fixed at build time.
 */
#include "cli/version.h"

namespace corvane::cli {

const char* version() { return CORVANE_VERSION; }
const char* manifest_url() { return CORVANE_MANIFEST_URL; }

}  // namespace corvane::cli
