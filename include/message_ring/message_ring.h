/* The process-wide ring of coded log messages.
 *
 * Code word: severity in bits 28-30 (lower is more important), category bits
 * 8-27, message number in bits 0-7. Producers compare the severity bits of a
 * message with QelMessageBufferSeverity() before they build it. */
#ifndef QEL_MESSAGE_RING_H
#define QEL_MESSAGE_RING_H

#include <stdint.h>

#define QEL_MESSAGE_RING_API __attribute__((visibility("default")))

#define QEL_MESSAGE_SEVERITY_MASK 0x70000000u
#define QEL_MESSAGE_CATEGORY_MASK 0x0FFFFF00u
#define QEL_MESSAGE_NUMBER_MASK 0x000000FFu

/* Categories of the system's producers. */
#define QEL_MESSAGE_CATEGORY_MOTION 0x100u
#define QEL_MESSAGE_CATEGORY_SERVICE_EM15 0x2000u
#define QEL_MESSAGE_CATEGORY_SERVICE_EM2 0x3000u

#define QEL_MESSAGE_NAME_LENGTH 64
/* Longest payload a message may carry; longer posts are refused so that no
 * reader's record can be overrun. */
#define QEL_MESSAGE_PAYLOAD_MAX 256

/* Post flag: drop the message while one with the same code and name is queued. */
#define QEL_MESSAGE_POST_UNIQUE 0x1u

/* A message as the reader receives it. The name is not null-terminated when
 * all 64 characters are used. */
typedef struct QelMessageRecord {
  char name[QEL_MESSAGE_NAME_LENGTH];
  uint32_t code;
  uint32_t length;
  uint8_t payload[QEL_MESSAGE_PAYLOAD_MAX];
} QelMessageRecord;

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the severity threshold (bits 28-30 kept) and category mask (bits 8-27 kept). */
QEL_MESSAGE_RING_API void QelMessageBufferSetup(uint32_t threshold, uint32_t category_mask);

/* The current severity threshold; a message is kept when
 * (code & QEL_MESSAGE_SEVERITY_MASK) <= threshold. */
QEL_MESSAGE_RING_API uint32_t QelMessageBufferSeverity(void);

/* Queues one message; returns 1 when it was stored, 0 when it was filtered,
 * a duplicate, too long, or found no room in the data area. A null payload
 * stores nothing; a null name stores an empty one. */
QEL_MESSAGE_RING_API int32_t QelMessageBufferPost(const char* name, uint32_t code, const void* payload,
                                                  uint32_t length, uint32_t flags);

/* printf-style text (at most 255 characters and its terminator) posted with an
 * empty name and code + number + 255. Returns the length of the whole text,
 * or 0 when the severity filter refuses the code. */
QEL_MESSAGE_RING_API int32_t QelMessageBufferPrint(uint32_t code, uint32_t number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Takes the oldest message; 1 when one was taken, 0 when none or at the end
 * of a batch (the messages queued when the batch began). */
QEL_MESSAGE_RING_API int32_t QelMessageBufferGet(QelMessageRecord* record);

#ifdef __cplusplus
}
#endif

#endif
