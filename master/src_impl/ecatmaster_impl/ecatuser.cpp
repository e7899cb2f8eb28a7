/* Configured users and the access lock. */
#include "src_impl/ecatmaster_impl/ecatuser.h"

#include <sodium.h>
#include <string.h>

#include "ecatmqel/ecat_ini.h"
#include "osal/ecat_osal.h"

namespace {

// Argon2id at 2 passes over 4 MiB: about 50 ms per check on the controllers'
// ARM cores, and a few MiB of memory.
uint64_t g_operations = 2;
uint64_t g_memory = 4u << 20;

uint8_t Mask(const EcatMaster* master) {
  const EcatIniParams* params = master != nullptr && master->params != nullptr ? master->params : EcatGetINIParamsEx();
  // A record never filled from the INI table holds 0: the default applies.
  return params != nullptr && params->userMaskByte != 0 ? params->userMaskByte
                                                        : static_cast<uint8_t>(ECAT_USER_MASK_DEFAULT);
}

uint8_t Fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// The given length less trailing zero bytes (a terminator counted in it).
uint32_t Given(const char* text, uint32_t length) {
  while (length > 0 && text[length - 1] == '\0') --length;
  return length;
}

bool NameMatches(const EcatUser* user, const char* given, uint32_t length, uint8_t mask) {
  length = Given(given, length);
  if (user->name == nullptr || length != user->nameLength) return false;
  uint8_t differ = 0;
  for (uint32_t i = 0; i < length; ++i) {
    differ |= static_cast<uint8_t>(Fold(static_cast<uint8_t>(user->name[i] ^ mask)) ^
                                   Fold(static_cast<uint8_t>(given[i] ^ mask)));
  }
  return differ == 0;
}

// password null: by name alone, for users without a password only.
bool PasswordMatches(const EcatUser* user, const char* given, uint32_t length, uint8_t mask) {
  if (given != nullptr) length = Given(given, length);
  if (given == nullptr || length == 0) return user->passwordHash == nullptr;
  if (user->passwordHash == nullptr || length > ECAT_USER_TEXT_MAX) return false;
  char clear[ECAT_USER_TEXT_MAX + 1];
  for (uint32_t i = 0; i < length; ++i) clear[i] = static_cast<char>(given[i] ^ mask);
  const bool ok = crypto_pwhash_str_verify(user->passwordHash, clear, length) == 0;
  sodium_memzero(clear, sizeof clear);
  return ok;
}

EcatUser* Find(EcatMaster* m, const char* name, uint32_t nameLength, const char* password, uint32_t passwordLength) {
  if (nameLength > ECAT_USER_TEXT_MAX + 1) return nullptr;
  const uint8_t mask = Mask(m);
  for (uint16_t i = 0; i < m->userCount; ++i) {
    EcatUser* user = m->users[i];
    if (user != nullptr && NameMatches(user, name, nameLength, mask) &&
        PasswordMatches(user, password, passwordLength, mask))
      return user;
  }
  return nullptr;
}

}  // namespace

extern "C" {

EcatUser* EcatUserCreate(const DescUser* desc) {
  if (desc == nullptr || desc->name == nullptr || desc->password == nullptr) return nullptr;
  const size_t nameLength = strnlen(desc->name, ECAT_USER_TEXT_MAX + 1);
  const size_t passwordLength = strnlen(desc->password, ECAT_USER_TEXT_MAX + 1);
  if (nameLength == 0 || nameLength > ECAT_USER_TEXT_MAX || passwordLength > ECAT_USER_TEXT_MAX) return nullptr;
  if (sodium_init() < 0) return nullptr;
  auto* user = static_cast<EcatUser*>(EcatMalloc(sizeof(EcatUser)));
  if (user == nullptr) return nullptr;
  memset(user, 0, sizeof *user);
  user->name = static_cast<char*>(EcatMalloc(nameLength + 1));
  if (passwordLength > 0) user->passwordHash = static_cast<char*>(EcatMalloc(crypto_pwhash_STRBYTES));
  if (user->name == nullptr || (passwordLength > 0 && user->passwordHash == nullptr)) {
    EcatUserDestroy(user);
    return nullptr;
  }
  const uint8_t mask = Mask(nullptr);
  for (size_t i = 0; i < nameLength; ++i) user->name[i] = static_cast<char>(desc->name[i] ^ mask);
  user->name[nameLength] = '\0';
  user->nameLength = static_cast<uint16_t>(nameLength);
  if (passwordLength > 0 && crypto_pwhash_str(user->passwordHash, desc->password, passwordLength, g_operations,
                                              static_cast<size_t>(g_memory)) != 0) {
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
  EcatFree(user->passwordHash);
  EcatFree(user);
}

uint32_t EcatMasterLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                        uint32_t passwordLength) {
  if (m == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  if (m->lockHolder != nullptr) return ECAT_E_MASTERLOCKED;
  EcatUser* user = Find(m, name, nameLength, password, passwordLength);
  if (user == nullptr) return ECAT_E_USERNOTFOUND;
  __atomic_store_n(&m->lockHolder, user, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterUnLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                          uint32_t passwordLength) {
  if (m == nullptr || name == nullptr || password == nullptr) return ECAT_E_INVALIDPOINTER;
  if (m->userCount == 0 || m->lockHolder == nullptr) return ECAT_S_NOERROR;
  const EcatUser* user = Find(m, name, nameLength, password, passwordLength);
  if (user == nullptr) return ECAT_E_USERNOTFOUND;
  if (user->roles > m->lockHolder->roles) return ECAT_E_NORIGHTS;
  __atomic_store_n(&m->lockHolder, static_cast<EcatUser*>(nullptr), __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetCurrentUser(EcatMaster* m, char* buffer, uint32_t* length) {
  if (m == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatUser* holder = m->lockHolder;
  if (holder == nullptr) {
    *length = 0;
    return ECAT_S_NOERROR;
  }
  const uint32_t whole = holder->nameLength + 1u;
  const uint32_t copied = *length < whole ? *length : whole;
  memcpy(buffer, holder->name, copied);
  *length = copied;
  return copied < whole ? ECAT_S_MORECALLS : ECAT_S_NOERROR;
}

uint32_t EcatUserIsMasterLocked(EcatMaster* m, uint8_t* locked) {
  if (m == nullptr || locked == nullptr) return ECAT_E_INVALIDPOINTER;
  *locked = __atomic_load_n(&m->lockHolder, __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatUserDiagnosticBits(EcatMaster* m) {
  return m != nullptr && __atomic_load_n(&m->lockHolder, __ATOMIC_ACQUIRE) != nullptr ? ECAT_MASTER_DIAG_USER_LOCKED
                                                                                      : 0u;
}

void EcatUserSetHashCost(uint64_t operations, uint64_t memoryBytes) {
  g_operations = operations;
  g_memory = memoryBytes;
}

}  // extern "C"
