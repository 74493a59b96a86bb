/*
 * Uses OPENSSL_cleanse; null pointers and zero lengths are skipped.
 */
#include "core/base/secret.h"

#include <openssl/crypto.h>

namespace corvane {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace corvane
