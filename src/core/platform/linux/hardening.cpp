/*
 * Applies both settings in order, throwing at the first failure with any earlier one left in
 * effect.
 */
#include "core/platform/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "core/base/error.h"

namespace corvane::platform {

void harden_process() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw Error::os("making the process non-dumpable", errno);
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) throw Error::os("disabling core files", errno);
}

}  // namespace corvane::platform
