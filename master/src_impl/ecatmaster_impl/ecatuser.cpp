/* Configured users and the access lock. */
#include "src_impl/ecatmaster_impl/ecatuser.h"

#include <sodium.h>
#include <string.h>

#include <atomic>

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

// A wrong password is as slow for an unknown name as for a known one: it is
// checked against this hash of the current cost (made on first need).
// Guarded by a flag, not an OS lock: the core-only builds take no thread
// services but the OS layer's, and the hash is made once.
std::atomic_flag g_dummyBusy = ATOMIC_FLAG_INIT;
char g_dummy[crypto_pwhash_STRBYTES];
uint64_t g_dummyOperations = 0, g_dummyMemory = 0;

class DummyLock {
 public:
  DummyLock() {
    while (g_dummyBusy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~DummyLock() { g_dummyBusy.clear(std::memory_order_release); }
  DummyLock(const DummyLock&) = delete;
  DummyLock& operator=(const DummyLock&) = delete;
};

void VerifyDummy(const char* clear, uint32_t length) {
  char dummy[crypto_pwhash_STRBYTES];
  {
    DummyLock held;
    if (g_dummy[0] == '\0' || g_dummyOperations != g_operations || g_dummyMemory != g_memory) {
      unsigned char random[16];
      randombytes_buf(random, sizeof random);
      if (crypto_pwhash_str(g_dummy, reinterpret_cast<const char*>(random), sizeof random, g_operations,
                            static_cast<size_t>(g_memory)) != 0)
        g_dummy[0] = '\0';
      g_dummyOperations = g_operations;
      g_dummyMemory = g_memory;
    }
    memcpy(dummy, g_dummy, sizeof dummy);
  }
  if (dummy[0] == '\0') return;
  // Only its time counts: the answer is "no" whatever the check says.
  const int checked = crypto_pwhash_str_verify(dummy, clear, length);
  static_cast<void>(checked);
}

// What a check needs of one user, copied under ECAT_MASTER_LOCK_EX.
struct Candidate {
  uint16_t index = 0;
  bool hasHash = false;
  char hash[crypto_pwhash_STRBYTES] = {};
};

// Under ECAT_MASTER_LOCK_EX: the first user from index `from` on whose name
// matches, copied into *c; false when none.
bool NextByName(const EcatMaster* m, const char* name, uint32_t nameLength, uint32_t from, uint8_t mask,
                Candidate* c) {
  if (nameLength > ECAT_USER_TEXT_MAX + 1) return false;
  for (uint32_t i = from; i < m->userCount; ++i) {
    const EcatUser* user = m->users[i];
    if (user == nullptr || !NameMatches(user, name, nameLength, mask)) continue;
    c->index = static_cast<uint16_t>(i);
    c->hasHash = user->passwordHash != nullptr;
    if (c->hasHash) memcpy(c->hash, user->passwordHash, sizeof c->hash);
    return true;
  }
  return false;
}

// Outside every lock. password null or empty: by name alone, for users
// without a password only. c null: no user has the name (the dummy is
// checked so that the answer takes as long).
bool PasswordMatches(const Candidate* c, const char* given, uint32_t length, uint8_t mask) {
  if (given != nullptr) length = Given(given, length);
  if (given == nullptr || length == 0) return c != nullptr && !c->hasHash;
  if (length > ECAT_USER_TEXT_MAX) return false;
  char clear[ECAT_USER_TEXT_MAX + 1];
  for (uint32_t i = 0; i < length; ++i) clear[i] = static_cast<char>(given[i] ^ mask);
  bool ok = false;
  if (c != nullptr && c->hasHash) {
    ok = crypto_pwhash_str_verify(c->hash, clear, length) == 0;
  } else {
    VerifyDummy(clear, length);
  }
  sodium_memzero(clear, sizeof clear);
  return ok;
}

// How often a check starts over because the user list changed under it.
constexpr int kAttempts = 3;

enum class Step { Done, Again };

// One pass over the users whose name matches: the first whose password
// matches goes to commit (under ECAT_MASTER_LOCK_EX, the list still as
// read); before each user is read, precheck (under the lock) may end the
// pass with its code. *code: the result, 0x8202 when no user matched.
template <class Precheck, class Commit>
Step MatchPass(EcatMaster* m, const char* name, uint32_t nameLength, const char* password, uint32_t passwordLength,
               Precheck precheck, Commit commit, uint32_t* code) {
  const uint8_t mask = Mask(m);
  uint32_t generation = 0;
  uint32_t from = 0;
  bool first = true;
  for (;;) {
    Candidate c;
    bool found = false;
    {
      EcatMasterLockScope held(m->lockEx, ECAT_LOCK_RANK_MASTER_EX);
      if (first) generation = m->userGeneration;
      if (m->userGeneration != generation) return Step::Again;
      if (precheck(code)) return Step::Done;
      found = NextByName(m, name, nameLength, from, mask, &c);
    }
    if (!found) {
      // No user of that name: as long as a wrong password would take.
      if (first) (void)PasswordMatches(nullptr, password, passwordLength, mask);
      *code = ECAT_E_USERNOTFOUND;
      return Step::Done;
    }
    first = false;
    const bool match = PasswordMatches(&c, password, passwordLength, mask);
    if (!match) {
      from = c.index + 1u;
      continue;
    }
    EcatMasterLockScope held(m->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    if (m->userGeneration != generation) return Step::Again;
    *code = commit(m->users[c.index]);
    return Step::Done;
  }
}

template <class Precheck, class Commit>
uint32_t Match(EcatMaster* m, const char* name, uint32_t nameLength, const char* password, uint32_t passwordLength,
               Precheck precheck, Commit commit) {
  uint32_t code = ECAT_E_USERNOTFOUND;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (MatchPass(m, name, nameLength, password, passwordLength, precheck, commit, &code) == Step::Done) return code;
  }
  return ECAT_E_USERNOTFOUND;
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

uint32_t EcatUserLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                      uint32_t passwordLength) {
  if (m == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  auto locked = [&](uint32_t* code) {
    if (m->lockHolder == nullptr) return false;
    *code = ECAT_E_MASTERLOCKED;
    return true;
  };
  auto commit = [&](EcatUser* user) -> uint32_t {
    if (m->lockHolder != nullptr) return ECAT_E_MASTERLOCKED;
    __atomic_store_n(&m->lockHolder, user, __ATOMIC_RELEASE);
    return ECAT_S_NOERROR;
  };
  return Match(m, name, nameLength, password, passwordLength, locked, commit);
}

uint32_t EcatUserUnLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                        uint32_t passwordLength) {
  if (m == nullptr || name == nullptr || password == nullptr) return ECAT_E_INVALIDPOINTER;
  auto unlocked = [&](uint32_t* code) {
    if (m->userCount != 0 && m->lockHolder != nullptr) return false;
    *code = ECAT_S_NOERROR;
    return true;
  };
  auto commit = [&](const EcatUser* user) -> uint32_t {
    const EcatUser* holder = m->lockHolder;
    if (holder == nullptr) return ECAT_S_NOERROR;
    if (user->roles > holder->roles) return ECAT_E_NORIGHTS;
    __atomic_store_n(&m->lockHolder, static_cast<EcatUser*>(nullptr), __ATOMIC_RELEASE);
    return ECAT_S_NOERROR;
  };
  return Match(m, name, nameLength, password, passwordLength, unlocked, commit);
}

uint32_t EcatUserGetCurrentUser(EcatMaster* m, char* buffer, uint32_t* length) {
  if (m == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope held(m->lockEx, ECAT_LOCK_RANK_MASTER_EX);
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

uint32_t EcatMasterLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                        uint32_t passwordLength) {
  return EcatUserLock(m, name, nameLength, password, passwordLength);
}

uint32_t EcatMasterUnLock(EcatMaster* m, const char* name, uint32_t nameLength, const char* password,
                          uint32_t passwordLength) {
  return EcatUserUnLock(m, name, nameLength, password, passwordLength);
}

uint32_t EcatMasterGetCurrentUser(EcatMaster* m, char* buffer, uint32_t* length) {
  return EcatUserGetCurrentUser(m, buffer, length);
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
