/* Stand-in for the host framework's services library (libhost_services):
 * the parsing of SDO idents, the texts that name one slave and one CoE
 * object for the fieldbus plug-ins' SDO transfers.
 *
 * Ident format of this stand-in (no spaces, at most 127 characters):
 *   pos:<position>/0x<index>:<subindex>    slave by its position on the bus
 *   addr:<address>/0x<index>:<subindex>    slave by its fixed (station) address
 * <position> and <address> are decimal, 0 to 65535 (an address of 0 names no
 * slave and is refused); <index> is 1 to 4 hexadecimal digits after "0x" (or
 * "0X"); <subindex> 1 or 2 hexadecimal digits. Examples: "pos:2/0x6040:00",
 * "addr:1001/0x6040:0".
 *
 * No state and no lock: callable from any thread. Nothing allocates. */
#ifndef QEL_HOST_SERVICES_QEL_HOST_SERVICES_H
#define QEL_HOST_SERVICES_QEL_HOST_SERVICES_H

#include <stdint.h>

#define QEL_HOST_SERVICES_API __attribute__((visibility("default")))

/* Longest ident, without its terminator. */
#define QEL_SDO_IDENT_MAX 127u

#ifdef __cplusplus
namespace Qel {

/* A parsed ident. */
struct QelSdoConfig {
  uint16_t devicePosition; /* "pos": the position; "addr": 0 */
  uint16_t fixedAddress;   /* "addr": the address; "pos": 0 */
  uint16_t index;
  uint8_t subIndex;
  uint8_t reserved; /* always 0 */
};

/* Parses ident into *config: non-zero on success; 0 for a null argument, a
 * text outside the format above (or longer than QEL_SDO_IDENT_MAX), and
 * then *config is not written. */
QEL_HOST_SERVICES_API int EcatParseSdoIdent(const char* ident, QelSdoConfig* config);

}  // namespace Qel
#endif

#endif
