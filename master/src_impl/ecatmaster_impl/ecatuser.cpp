/* Configured users: masked copies of their credentials. */
#include "src_impl/ecatmaster_impl/ecatuser.h"

#include <string.h>

#include "osal/ecat_osal.h"

namespace {

// A masked copy, or null when the text is too long or memory runs out.
char* MaskedCopy(const char* text) {
  const size_t length = strnlen(text, ECAT_USER_TEXT_MAX + 1);
  if (length > ECAT_USER_TEXT_MAX) return nullptr;
  auto* copy = static_cast<char*>(EcatMalloc(length + 1));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) copy[i] = static_cast<char>(text[i] ^ ECAT_USER_MASK);
  copy[length] = '\0';
  return copy;
}

}  // namespace

extern "C" {

EcatUser* EcatUserCreate(const DescUser* desc) {
  if (desc == nullptr || desc->name == nullptr || desc->password == nullptr) return nullptr;
  auto* user = static_cast<EcatUser*>(EcatMalloc(sizeof(EcatUser)));
  if (user == nullptr) return nullptr;
  memset(user, 0, sizeof *user);
  user->name = MaskedCopy(desc->name);
  user->password = MaskedCopy(desc->password);
  if (user->name == nullptr || user->password == nullptr) {
    EcatUserDestroy(user);
    return nullptr;
  }
  if ((desc->flags & DESC_USER_ROLES) != 0) user->roles = desc->roles;
  user->flags = desc->flags;
  return user;
}

void EcatUserDestroy(EcatUser* user) {
  if (user == nullptr) return;
  EcatFree(user->name);
  EcatFree(user->password);
  EcatFree(user);
}

}  // extern "C"
