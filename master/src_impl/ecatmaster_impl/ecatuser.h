/* A configured user of the master (ENI "Users"/"User"): name and password
 * held only in masked form, and the role value. The master's user list owns
 * them (EcatMasterAddUser, EcatMasterDelUsers); locking and unlocking the
 * master by user come with the access lock. No lock of its own: the list
 * changes while a configuration is loaded or cleared. */
#ifndef ECAT_SRC_IMPL_ECATUSER_H
#define ECAT_SRC_IMPL_ECATUSER_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"

/* Every byte of a stored name and password is XOR-ed with this value;
 * clients that log in pass their credentials masked the same way. No ASCII
 * character masks to the terminator. */
#define ECAT_USER_MASK 0xA5u
/* Longest name or password taken. */
#define ECAT_USER_TEXT_MAX 255u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatUser {
  char* name;     /* masked, terminated */
  char* password; /* masked, terminated */
  uint16_t roles;
  uint32_t flags; /* DESC_USER_* bits given */
} EcatUser;

/* A user with masked copies of the descriptor's name and password and its
 * roles when given. Null for a null descriptor, a missing name or password,
 * either longer than 255 characters, or no memory. */
EcatUser* EcatUserCreate(const DescUser* desc);
/* Null is ignored. */
void EcatUserDestroy(EcatUser* user);

#ifdef __cplusplus
}
#endif

#endif
