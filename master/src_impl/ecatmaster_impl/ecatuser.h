/* Configured users of the master (ENI "Users"/"User") and the advisory
 * access lock: a user who gives valid credentials locks the master for
 * himself; while locked, the interface reports the holder, and a user with
 * valid credentials whose role value does not exceed the holder's releases
 * the lock. Nothing else is restricted by it.
 *
 * Credentials. Clients pass names and passwords masked (every byte XOR-ed
 * with the masking byte, INI "users.maskbyte", ECAT_USER_MASK_DEFAULT); the
 * master unmasks them. A name is kept masked with its length (a byte equal
 * to the masking byte does not cut it) and compared with ASCII case folded
 * on the unmasked bytes. A password is kept only as a salted, deliberately
 * slow hash made and checked by libsodium (crypto_pwhash_str and its
 * constant-time verify); neither its clear nor its masked form stays in
 * memory. A user with a password is never matched by name alone. Names and
 * passwords above 255 characters are refused at creation and never match.
 *
 * Users: the loader creates users into the master's list (EcatMasterAddUser,
 * EcatMasterDelUsers own them, under ECAT_MASTER_LOCK_EX, which also guards
 * the holder pointer); lock and unlock take that lock themselves, for short
 * steps only (see EcatUserLock). */
#ifndef ECAT_SRC_IMPL_ECATUSER_H
#define ECAT_SRC_IMPL_ECATUSER_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Longest name or password taken. */
#define ECAT_USER_TEXT_MAX 255u
/* Master diagnostic bit while a user holds the lock. */
#define ECAT_MASTER_DIAG_USER_LOCKED 0x100u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatUser {
  char* name;          /* masked, nameLength bytes and a terminator */
  uint16_t nameLength;
  char* passwordHash;  /* crypto_pwhash_str text; null: the user has no password */
  uint16_t roles;
  uint32_t flags;      /* DESC_USER_* bits given */
} EcatUser;

/* A user from the descriptor (name and password in clear, as the ENI gives
 * them): the masked name, the password's hash (an empty password: none) and
 * the roles when given. Null for a null descriptor, a missing or empty name,
 * a missing password, either longer than 255 characters, or no memory. */
EcatUser* EcatUserCreate(const DescUser* desc);
/* Null is ignored. */
void EcatUserDestroy(EcatUser* user);

/* Lock by name (masked, nameLength bytes; trailing zero bytes do not count)
 * and password (masked; null: by name alone, which matches only users
 * without a password). 0, 0x8200 already locked (also for the holder),
 * 0x8202 no user matches. 0x8015 null master or name.
 *
 * Locking: takes ECAT_MASTER_LOCK_EX itself, and only for short steps: to
 * find the next user whose name matches and copy its hash, then, after the
 * slow hash check made outside every lock, to make the user the holder when
 * neither the user list nor the holder changed meanwhile (a changed list
 * starts over, a few times at most, then 0x8202). The mailbox thread and the
 * worker therefore never wait for a hash. A wrong password costs the same
 * whether the name exists or not: an unknown name is checked against a
 * dummy hash of the same cost. */
uint32_t EcatUserLock(EcatMaster* master, const char* name, uint32_t nameLength, const char* password,
                      uint32_t passwordLength);
/* 0 also without users or holder; the first user whose name and password
 * match releases the lock when its role value is not above the holder's
 * (0), else 0x8201; none matches 0x8202. 0x8015 null master, name or
 * password. Locks as EcatUserLock. */
uint32_t EcatUserUnLock(EcatMaster* master, const char* name, uint32_t nameLength, const char* password,
                        uint32_t passwordLength);
/* The holder's name in masked form: at most *length bytes (the terminator
 * when it fits), *length = bytes copied, 1 when cut, else 0; not locked:
 * *length 0 and 0. 0x8015 null pointers. Under ECAT_MASTER_LOCK_EX. */
uint32_t EcatUserGetCurrentUser(EcatMaster* master, char* buffer, uint32_t* length);

/* The master's forwards of the three (0x8015 for null arguments). */
uint32_t EcatMasterLock(EcatMaster* master, const char* name, uint32_t nameLength, const char* password,
                        uint32_t passwordLength);
uint32_t EcatMasterUnLock(EcatMaster* master, const char* name, uint32_t nameLength, const char* password,
                          uint32_t passwordLength);
uint32_t EcatMasterGetCurrentUser(EcatMaster* master, char* buffer, uint32_t* length);
/* *locked 1 while a user holds the lock; 0x8015 null pointers. */
uint32_t EcatUserIsMasterLocked(EcatMaster* master, uint8_t* locked);
/* ECAT_MASTER_DIAG_USER_LOCKED while locked, else 0: the query bit of the
 * master's diagnostic state. */
uint32_t EcatUserDiagnosticBits(EcatMaster* master);

/* The cost of the hashes made from now on: operations and memory in bytes
 * (libsodium's limits; verification takes what the stored hash says). The
 * defaults fit a small controller. For tests that make many users. */
void EcatUserSetHashCost(uint64_t operations, uint64_t memoryBytes);

#ifdef __cplusplus
}
#endif

#endif
