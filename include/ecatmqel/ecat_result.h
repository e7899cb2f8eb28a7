/* Result codes of the EtherCAT master library and their texts.
 *
 * A result is a 16-bit code in a 32-bit integer: 0 success, bit 0x8000 set an
 * error, other non-zero values informational. Callers test (code & 0x8000). */
#ifndef ECATMQEL_ECAT_RESULT_H
#define ECATMQEL_ECAT_RESULT_H

#include <stdint.h>

#define ECAT_API __attribute__((visibility("default")))

#define ECAT_ERROR_BIT 0x8000u
#define ECAT_FAILED(code) (((code) & ECAT_ERROR_BIT) != 0)

/* Success and information. */
#define ECAT_S_NOERROR 0x0000u
#define ECAT_S_MORECALLS 0x0001u
#define ECAT_S_NOMOREITEMS 0x0002u
#define ECAT_S_TIMEOUT 0x0005u
#define ECAT_S_QUEUED 0x0007u
#define ECAT_S_TRYAGAIN 0x0009u

/* General errors. */
#define ECAT_E_NOMEMORY 0x8001u
#define ECAT_E_INVALIDARG 0x8002u
#define ECAT_E_FAIL 0x8003u
#define ECAT_E_NOTIMPL 0x8004u
#define ECAT_E_THREADINIT 0x8030u
#define ECAT_E_INVALIDPOINTER 0x8015u
#define ECAT_E_CALLTIMEOUT 0x8018u
#define ECAT_E_BUFFERSIZE 0x8027u
#define ECAT_E_BUSY 0x803Fu
#define ECAT_E_BADOBJECT 0x8047u
#define ECAT_E_FILEOPEN 0x8050u
#define ECAT_E_ENTRYEMPTY 0x8805u
#define ECAT_E_SYSCALL 0x8806u

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the text of code into text (at most size bytes; zero-filled when the
 * text is shorter, unterminated when it is not) and stores the text's full
 * length. Needs no started library. 0x8015 for a null text or length, 0x8002
 * for size 0. */
ECAT_API uint32_t EcatGetErrorMessage(uint32_t code, char* text, uint32_t size, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
